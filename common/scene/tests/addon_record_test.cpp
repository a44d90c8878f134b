// The device add-on record: which byte strings are valid records, and the records
// the writers build.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <pexar/scene/addon_record.hpp>

namespace pexar::scene {
namespace {

// Builds a valid USB record through the writer (action 1, permission 0, ids 0x1234 and 0x5678,
// serial "SN1"), then copies its bytes into a vector that each case can resize or overwrite.
std::vector<std::uint8_t> valid_usb() {
  const auto r = new_pvid_addon_record(1, 0, 0x1234, 0x5678, "SN1");
  return std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end());
}

// Stores v little-endian at off..off+3, least significant byte first: -1 gives ff ff ff ff and
// 0x7f gives 7f 00 00 00. There is no bounds check, so off + 4 must not pass the vector's size;
// the largest offset used, 284, ends exactly at 288.
void put_i32(std::vector<std::uint8_t>& b, std::size_t off, std::int32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

struct RecordCase {
  const char* what;
  // Because 0 means no resize, the "empty" case shrinks the record to 1 byte instead.
  std::size_t size;                 // 0: keep 288
  std::vector<std::pair<std::size_t, std::int32_t>> fields;  // offset, value
  bool valid;
};

// The table maps out the checked layout. Action is at 0, where 1 and 2 pass; sub kind is at 4;
// kind is at 8, with 1 for USB and 2 for a network card; permission is at 12. Two reserved words
// sit at 16 and 20, and only the first must be zero. The ids are at 24 and 28, and the name starts
// at 32.
TEST(AddonRecordTest, ParseAcceptsOnlyValidRecords) {
  const std::vector<RecordCase> cases = {
      {"a valid USB record", 0, {}, true},
      {"287 bytes", 287, {}, false},
      {"289 bytes", 289, {}, false},
      {"empty", 1, {}, false},
      {"first reserved word nonzero", 0, {{16, 1}}, false},
      {"second reserved word nonzero (not examined)", 0, {{20, 0x7f}}, true},
      {"action 0", 0, {{0, 0}}, false},
      {"action 3", 0, {{0, 3}}, false},
      {"action remove", 0, {{0, 2}}, true},
      {"kind 0", 0, {{8, 0}}, false},
      {"kind 3", 0, {{8, 3}}, false},
      {"permission 1", 0, {{12, 1}}, false},
      {"permission 4", 0, {{12, 4}}, false},
      {"permission -1", 0, {{12, -1}}, true},
      {"permission 5", 0, {{12, 5}}, true},
      {"USB with sub kind 1", 0, {{4, 1}}, false},
      {"network card with sub kind 0", 0, {{8, 2}, {4, 0}}, false},
      {"network card with sub kind 3", 0, {{8, 2}, {4, 3}}, false},
      {"wireless card", 0, {{8, 2}, {4, 1}, {12, -1}}, true},
      {"wired card", 0, {{8, 2}, {4, 2}, {12, -1}}, true},
      {"ids and name unexamined", 0, {{24, -1}, {28, -1}, {32, -1}, {284, -1}}, true},
  };
  for (const auto& c : cases) {
    auto bytes = valid_usb();
    // Growing the record to 289 appends one zero byte, so only the length makes that case fail.
    if (c.size) bytes.resize(c.size);
    for (auto [off, v] : c.fields) put_i32(bytes, off, v);
    auto parsed = parse_addon_record(bytes);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.what;
    if (parsed) {
      // A record that parses carries the input bytes unchanged.
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), parsed->bytes.begin())) << c.what;
    }
  }
}

TEST(AddonRecordTest, PvidRecordFields) {
  // The 300-byte serial overflows the name area, bytes 32 to 287, which holds 255 characters plus
  // a terminating NUL.
  auto r = new_pvid_addon_record(2, -1, 0x0781, 0x5567, std::string(300, 'x'));
  EXPECT_EQ(r.action(), 2);
  EXPECT_EQ(r.sub_kind(), 0);
  EXPECT_EQ(r.kind(), 1);
  EXPECT_EQ(r.permission(), -1);
  EXPECT_EQ(r.u32(16), 0u);
  EXPECT_EQ(r.u32(20), 0u);
  EXPECT_EQ(r.first_id(), 0x0781u);
  EXPECT_EQ(r.second_id(), 0x5567u);
  EXPECT_EQ(r.name(), std::string(255, 'x'));  // cut to 255 bytes, the last byte stays NUL
  EXPECT_EQ(r.bytes[24], 0x81);                 // little-endian
  EXPECT_EQ(r.bytes[25], 0x07);

  // With no serial the whole name area stays zero, and the parser accepts this record's permission
  // of 5.
  auto no_serial = new_pvid_addon_record(1, 5, 1, 2, std::nullopt);
  for (std::size_t i = 32; i < kAddonRecordSize; ++i) ASSERT_EQ(no_serial.bytes[i], 0) << i;
  EXPECT_TRUE(parse_addon_record(no_serial.bytes).has_value());
}

TEST(AddonRecordTest, NetcardRecordFields) {
  // The wireless type writes sub kind 1 and the plain netcard type writes sub kind 2. Either way
  // the record gets kind 2, permission -1 and zero ids.
  auto r = new_netcard_addon_record(1, NetcardType::WirelessCard, "wlan0");
  EXPECT_EQ(r.action(), 1);
  EXPECT_EQ(r.sub_kind(), 1);
  EXPECT_EQ(r.kind(), 2);
  EXPECT_EQ(r.permission(), -1);
  EXPECT_EQ(r.first_id(), 0u);
  EXPECT_EQ(r.second_id(), 0u);
  EXPECT_EQ(r.name(), "wlan0");
  EXPECT_TRUE(parse_addon_record(r.bytes).has_value());
  EXPECT_EQ(new_netcard_addon_record(2, NetcardType::Netcard, "eth0").sub_kind(), 2);
}

}  // namespace
}  // namespace pexar::scene
