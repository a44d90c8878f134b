/*
 * Checks the exact byte layouts of the bus payload codecs and that their decoders refuse malformed
 * input. The expected bytes follow a fixed layout. A list is an 8-byte little-endian count
 * followed by its elements, and a text is an 8-byte little-endian length followed by its bytes. A
 * flag is one byte, 0 or 1, and a load-json reply starts with a 4-byte variant index. The helpers
 * le64, cat and str build the expected bytes by hand, so each test compares against a layout
 * written apart from the encoders.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexar/bus/payloads.hpp"

using namespace pexar::bus;

namespace {

// Lowest byte first: le64(0x0102030405) gives 05 04 03 02 01 00 00 00, the same bytes the data
// header check at the end expects.
Bytes le64(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the text's bytes as they are, with no length prefix, so non-ASCII text goes in as its
// UTF-8 bytes.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// The second input has four junk bytes after a zero count; both decoders must still return an
// empty list, so nothing after the counted elements may be read.
TEST(ChangeLists, EmptyListIsEightZeroBytesAndTrailingBytesAreIgnored) {
  EXPECT_EQ(encode_dyn_vars({}), Bytes(8, 0));
  for (const Bytes& in : {Bytes(8, 0), cat({Bytes(8, 0), str("junk")})}) {
    auto dv = decode_dyn_vars(in);
    ASSERT_TRUE(dv.has_value()) << dv.error().message;
    EXPECT_TRUE(dv->empty());
    auto sc = decode_section_changes(in);
    ASSERT_TRUE(sc.has_value());
    EXPECT_TRUE(sc->empty());
  }
}

TEST(ChangeLists, SectionChangedLayoutIsExact) {
  Bytes got = encode_section_changes({{"a", "xyz"}});
  // 8 for the count, 8 for a length, 1 for "a", 8 for a length and 3 for "xyz" make the 28 bytes
  // checked below.
  Bytes want = cat({le64(1), le64(1), str("a"), le64(3), str("xyz")});
  EXPECT_EQ(got.size(), 28u);
  EXPECT_EQ(got, want);
  auto back = decode_section_changes(got);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<SectionChanged>{{"a", "xyz"}}));
}

TEST(ChangeLists, DynVarRoundTripWithUnicode) {
  // Fields are scene, name and value, in the order the log form names them; the empty name and
  // false value give the smallest element.
  std::vector<DynVar> vars = {{"wyb", "exectl", true}, {"场景", "", false}};
  Bytes bytes = encode_dyn_vars(vars);
  // The two-character scene is 6 bytes of UTF-8, so its length field is 6; true and false are
  // written as the bytes 1 and 0.
  EXPECT_EQ(bytes, cat({le64(2), le64(3), str("wyb"), le64(6), str("exectl"), Bytes{1}, le64(6),
                        str("场景"), le64(0), Bytes{0}}));
  auto back = decode_dyn_vars(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, vars);
}

TEST(ChangeLists, MalformedInputFailsWithAReason) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason_part;
  };
  const Bytes one = cat({le64(1), str("s"), le64(1), str("n"), Bytes{1}});
  // The two count-2 cases differ in what follows the count. 38 bytes still run out partway through
  // the list. 19 bytes must be refused as unable to hold two elements. Counts of 2^40 and 2^64-1
  // must get that same refusal.
  const Case cases[] = {
      {"no bytes", {}, "unexpected end"},
      {"short count", Bytes(7, 0), "unexpected end"},
      {"count 2, one element", cat({le64(2), le64(20), str("twenty-byte-scene-xx"), le64(1), str("n"), Bytes{1}}),
       "unexpected end"},
      {"count 2, one short element", cat({le64(2), le64(1), str("s"), le64(1), str("n"), Bytes{1}}),
       "cannot fit"},
      {"count 2^40", cat({le64(1ull << 40), le64(0), le64(0), Bytes{0}}), "cannot fit"},
      {"count 2^64-1", cat({le64(~0ull), Bytes(40, 0)}), "cannot fit"},
      {"value byte 2", cat({le64(1), le64(1), str("s"), le64(1), str("n"), Bytes{2}}), "byte 2"},
      {"scene not UTF-8", cat({le64(1), le64(2), Bytes{0xC3, 0x28}, le64(0), Bytes{0}}), "UTF-8"},
      {"text length beyond the end", cat({le64(1), le64(1000), str("s"), le64(0), Bytes{0}}), "unexpected end"},
      {"text length 2^63", cat({le64(1), le64(1ull << 63), Bytes(9, 0)}), "unexpected end"},
  };
  // Each case must fail with a message containing its reason text, which pins down the check that
  // rejects it.
  for (const auto& c : cases) {
    auto r = decode_dyn_vars(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().message.find(c.reason_part), std::string::npos) << c.what << ": " << r.error().message;
  }
  // Every strict prefix of a valid encoding fails, for both lists.
  for (std::size_t n = 0; n < one.size(); ++n)
    EXPECT_FALSE(decode_dyn_vars(ByteView(one.data(), n)).has_value()) << n;
  Bytes sections = encode_section_changes({{"ab", "cd"}, {"e", ""}});
  for (std::size_t n = 0; n < sections.size(); ++n)
    EXPECT_FALSE(decode_section_changes(ByteView(sections.data(), n)).has_value()) << n;
  // A count of 2^40 with only 16 bytes after it, and a scene made of the byte 0xFF, which is never
  // valid UTF-8.
  EXPECT_FALSE(decode_section_changes(cat({le64(1ull << 40), Bytes(16, 0)})).has_value());
  EXPECT_FALSE(decode_section_changes(cat({le64(1), le64(1), Bytes{0xFF}, le64(0)})).has_value());
}

TEST(LoadJsonReplyCodec, ExactLayouts) {
  // An empty data reply is variant index 0 in 4 bytes plus a zero 8-byte length, 12 zero bytes in
  // all.
  EXPECT_EQ(encode_load_json_reply(LoadJsonData{}), Bytes(12, 0));
  Bytes failure = encode_load_json_reply(LoadJsonFailure{4, "path not in allowed directory"});
  // 4 for the variant index 1, 4 for the code 4, 8 for the length and 29 for the text: 45.
  ASSERT_EQ(failure.size(), 45u);
  EXPECT_EQ(failure, cat({Bytes{1, 0, 0, 0}, Bytes{4, 0, 0, 0}, le64(29), str("path not in allowed directory")}));
  Bytes data = encode_load_json_reply(LoadJsonData{str("{}")});
  EXPECT_EQ(data, cat({Bytes{0, 0, 0, 0}, le64(2), str("{}")}));

  for (const LoadJsonReply& r : {LoadJsonReply{LoadJsonData{str("{\"a\":1}")}},
                                 LoadJsonReply{LoadJsonFailure{3, "no sm permission"}}}) {
    auto back = decode_load_json_reply(encode_load_json_reply(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, r);
  }
}

TEST(LoadJsonReplyCodec, MalformedInputFails) {
  Bytes failure = encode_load_json_reply(LoadJsonFailure{1, "io"});
  for (std::size_t n = 0; n < failure.size(); ++n)
    EXPECT_FALSE(decode_load_json_reply(ByteView(failure.data(), n)).has_value()) << n;
  // Variant 2 does not exist, a data length of 2^40 has one byte behind it, and a failure text of
  // the single byte 0x80 is not UTF-8.
  EXPECT_FALSE(decode_load_json_reply(cat({Bytes{2, 0, 0, 0}, le64(0)})).has_value());
  EXPECT_FALSE(decode_load_json_reply(cat({Bytes{0, 0, 0, 0}, le64(1ull << 40), str("x")})).has_value());
  EXPECT_FALSE(decode_load_json_reply(cat({Bytes{1, 0, 0, 0}, Bytes{1, 0, 0, 0}, le64(1), Bytes{0x80}})).has_value());
}

// The data of a reply read in place is a view of the reply's own bytes, and the
// header written for a file of N bytes is variant 0 and N.
TEST(LoadJsonReplyCodec, DataIsReadInPlaceAndItsHeaderIsTwelveBytes) {
  // 12 header bytes, 7 bytes of JSON, then 4 trailing bytes that the view must leave out.
  const Bytes reply = cat({Bytes{0, 0, 0, 0}, le64(7), str("{\"a\":1}"), str("tail")});
  auto read = read_load_json_reply(reply);
  ASSERT_TRUE(read.has_value());
  const auto* content = std::get_if<ByteView>(&*read);
  ASSERT_NE(content, nullptr);
  // The view must point into reply itself, 12 bytes in, rather than into a copy.
  EXPECT_EQ(content->data(), reply.data() + 12);
  EXPECT_EQ(Bytes(content->begin(), content->end()), str("{\"a\":1}"));

  auto failure = read_load_json_reply(encode_load_json_reply(LoadJsonFailure{4, "path not in allowed directory"}));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(std::get<LoadJsonFailure>(*failure), (LoadJsonFailure{4, "path not in allowed directory"}));
  EXPECT_FALSE(read_load_json_reply(cat({Bytes{0, 0, 0, 0}, le64(3), str("ab")})).has_value());
  EXPECT_FALSE(read_load_json_reply(cat({Bytes{2, 0, 0, 0}, le64(0)})).has_value());

  std::uint8_t header[kLoadJsonDataHeaderSize];
  write_load_json_data_header(header, 0x0102030405ull);
  EXPECT_EQ(Bytes(std::begin(header), std::end(header)), cat({Bytes{0, 0, 0, 0}, Bytes{5, 4, 3, 2, 1, 0, 0, 0}}));
}

TEST(AddonActionCodec, OnlyThreeVariants) {
  EXPECT_EQ(*decode_addon_action(0), AddonAction::Add);
  EXPECT_EQ(*decode_addon_action(1), AddonAction::Remove);
  EXPECT_EQ(*decode_addon_action(2), AddonAction::Update);
  for (std::uint32_t v : {3u, 0xFFFFFFFFu}) {
    auto r = decode_addon_action(v);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("variant index 0 <= i < 3"), std::string::npos);
  }
}

TEST(LogForms, DebugTextsWithEscapes) {
  EXPECT_EQ(to_log_text(DynVar{"wyb", "exectl", true}), "DynVar { scene: \"wyb\", name: \"exectl\", value: true }");
  EXPECT_EQ(to_log_text(SectionChanged{"a\"b", "c\\d\n"}),
            "SectionChanged { scene: \"a\\\"b\", name: \"c\\\\d\\n\" }");
  // The control byte 0x1b is written in the braced hex form while a tab gets its short escape.
  EXPECT_EQ(debug_quote(std::string("\x1b\t", 2)), "\"\\u{1b}\\t\"");
  // The D-Bus signature of an array of structs of two strings and three 32-bit integers.
  EXPECT_EQ(file_entry_list_signature(), "a(ssiii)");
}
