// What the client writes into and reads out of byte arrays, and how it reads
// a status reply, without a bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pexar/bus/payloads.hpp>
#include <pexar/client/client.hpp>
#include <pexar/error/codes.hpp>

#include "support/chain.hpp"

using namespace pexar;
using namespace pexar::client;
using pexar::client::testing::reply_failure;
using pexar::client::testing::texts;

namespace {

// Writes the value as eight bytes, least significant first; for example, 3 becomes 03 followed by
// seven zero bytes.
bus::Bytes le64(std::uint64_t v) {
  bus::Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
// Same as le64 but four bytes, which is the width the replies use for the variant tag and the
// failure code.
bus::Bytes le32(std::uint32_t v) {
  bus::Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
bus::Bytes str(std::string_view s) { return bus::Bytes(s.begin(), s.end()); }
// Joins the parts in the order given, so each expected buffer can be built field by field.
bus::Bytes cat(std::initializer_list<bus::Bytes> parts) {
  bus::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ClientPayloads, MatchTheByteVectorsOfTheProtocol) {
  // An empty list encodes as a zero 64-bit count with nothing after it.
  EXPECT_EQ(bus::encode_dyn_vars({}), bus::Bytes(8, 0));
  EXPECT_EQ(bus::encode_section_changes({}), bus::Bytes(8, 0));

  // Layout as the bytes show it: a count of 1, then length 2 and its two bytes, then length 6 and
  // its six bytes, then one flag byte, so 8+8+2+8+6+1 = 33.
  const bus::Bytes one_dyn_var = {0x01, 0, 0, 0, 0, 0, 0, 0,  0x02, 0, 0, 0, 0, 0, 0, 0, 0x73, 0x6d,
                                  0x06, 0, 0, 0, 0, 0, 0, 0,  0x64, 0x65, 0x76, 0x63, 0x74, 0x6c, 0x01};
  EXPECT_EQ(one_dyn_var.size(), 33u);
  EXPECT_EQ(bus::encode_dyn_vars({{"sm", "devctl", true}}), one_dyn_var);

  // Only the trailing flag byte differs between true and false.
  bus::Bytes off = one_dyn_var;
  off.back() = 0x00;
  EXPECT_EQ(bus::encode_dyn_vars({{"sm", "devctl", false}}), off);

  // A section change is a count, then two length-prefixed strings with no flag: 8+8+2+8+9 = 35
  // bytes.
  const bus::Bytes one_section = cat({{0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x73, 0x6d,
                                       0x09, 0, 0, 0, 0, 0, 0, 0},
                                      str("sm_devctl")});
  EXPECT_EQ(one_section.size(), 35u);
  EXPECT_EQ(bus::encode_section_changes({{"sm", "sm_devctl"}}), one_section);

  // Lengths count bytes: "aé" is two characters and three bytes.
  EXPECT_EQ(bus::encode_section_changes({{"a\xC3\xA9", ""}}),
            cat({le64(1), le64(3), str("a\xC3\xA9"), le64(0)}));
}

// A reply is a 32-bit tag: tag 0 carries a 64-bit length and the data, and tag 1 carries a 32-bit
// code, a 64-bit length and a message.
TEST(ClientLoadJsonReply, DataFailureAndMalformedReplies) {
  const std::string path = "/etc/pexar-scene/policy_caller.json";
  struct Case {
    const char* what;
    bus::Bytes reply;
    // Expected: the data, or the chain of the failure.
    std::optional<std::string> data;
    std::vector<std::string> chain;
    // Expected root_cause_code: 0 for data, -100 for a failure the service reported, and 1 for a
    // reply that cannot be parsed.
    int code;
  };
  const std::string refused = "unauthed caller: failed to query sender info";
  // The code in the failure variant (3 or 1) does not show up in the chain text, and both cases
  // give -100.
  const Case cases[] = {
      {"file", cat({le32(0), le64(2), str("{}")}), "{}", {}, 0},
      {"empty file", cat({le32(0), le64(0)}), "", {}, 0},
      {"bytes after the data are ignored", cat({le32(0), le64(2), str("{}"), str("trailing")}), "{}", {}, 0},
      {"failure variant, code 3",
       cat({le32(1), le32(3), le64(refused.size()), str(refused)}),
       std::nullopt,
       {"when loading policy", "failed to load json from " + path + ": " + refused},
       -100},
      {"failure variant, code 1", cat({le32(1), le32(1), le64(2), str("io")}), std::nullopt,
       {"when loading policy", "failed to load json from " + path + ": io"}, -100},
      {"three bytes", {0, 0, 0}, std::nullopt, {"failed to deserialize dbus reply"}, 1},
      {"variant 2", cat({le32(2), le64(0)}), std::nullopt, {"failed to deserialize dbus reply"}, 1},
      {"length beyond the end", cat({le32(0), le64(100), str("{}")}), std::nullopt,
       {"failed to deserialize dbus reply"}, 1},
      {"length 2^64-1", cat({le32(0), le64(~0ull)}), std::nullopt, {"failed to deserialize dbus reply"}, 1},
      {"failure without its length", cat({le32(1), le32(3), bus::Bytes(7, 0)}), std::nullopt,
       {"failed to deserialize dbus reply"}, 1},
      {"message not UTF-8", cat({le32(1), le32(1), le64(2), bus::Bytes{0xC3, 0x28}}), std::nullopt,
       {"failed to deserialize dbus reply"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_load_json_reply(path, c.reply);
    if (c.data) {
      ASSERT_TRUE(got.has_value()) << got.error().short_form();
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.data);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    auto chain = texts(got.error());
    // A malformed reply keeps the decoder's own text below the context.
    if (c.code == 1) {
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], c.chain[0]);
      EXPECT_EQ(got.error().root().kind, ErrorLayerKind::Foreign);
    } else {
      EXPECT_EQ(chain, c.chain);
      // A reported failure always ends in LoadJsonFailed, and its text puts the path before the
      // service's message.
      EXPECT_TRUE(got.error().root_is(SceneErrorKind::LoadJsonFailed));
    }
    EXPECT_EQ(root_cause_code(got.error()), c.code);
  }
}

TEST(ClientStatusReply, EveryCodeHasItsText) {
  // Codes with no name of their own fall back to "unknown err code" plus the signed decimal value,
  // which covers gaps such as 3 and 7 as well as negative codes down to INT32_MIN.
  const std::pair<std::int32_t, const char*> table[] = {
      {1, "io error"},
      {2, "sync command error"},
      {3, "unknown err code 3"},
      {4, "invalid parameter"},
      {5, "invalid dyn var data"},
      {6, "invalid section changes data"},
      {7, "unknown err code 7"},
      {-1, "unknown err code -1"},
      {INT32_MIN, "unknown err code -2147483648"},
  };
  // Zero is the only status this test checks as success.
  EXPECT_TRUE(map_status_reply(0, "when saving json").has_value());
  for (const auto& [code, text] : table) {
    SCOPED_TRACE(code);
    EXPECT_EQ(reply_code_text(code), text);
    auto r = map_status_reply(code, "when saving json");
    ASSERT_FALSE(r.has_value());
    // Each failure chain starts with the caller's context and ends with the code's text, and every
    // nonzero code maps to DBusReplyFailure with root cause -100.
    EXPECT_EQ(texts(r.error()), reply_failure("when saving json", text));
    EXPECT_TRUE(r.error().root_is(SceneErrorKind::DBusReplyFailure));
    EXPECT_EQ(root_cause_code(r.error()), -100);
  }
}
