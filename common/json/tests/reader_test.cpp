/*
 * Tests the strict JSON reader: exact error texts with positions for malformed input, the nesting
 * limit, how numbers, repeated keys and escapes are kept, the sorted nlohmann view, and the depth
 * check in from_nlohmann. read_pair drives read_struct over a small record. The same cases run
 * both on a TextSource, which reports positions, and on a ValueSource over a parsed tree, which
 * does not. The last tests read string lists one after another on one thread and check when
 * storage handed back through keep_list_storage is reused.
 */
#include <pexar/json/source.hpp>
#include <pexar/json/struct_reader.hpp>
#include <pexar/json/value.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexar::json {
namespace {

// nested(2) is "[[]]": depth opening brackets followed by as many closing ones.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct BadText {
  std::string name;
  std::string text;
  std::string error;  // the whole error text, position included
};

TEST(StrictReaderTest, RefusesBadTextWithPosition) {
  const std::vector<BadText> cases = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n\t", "EOF while parsing a value at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"text after the root", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "{}\n{}", "trailing characters at line 2 column 1"},
      {"comma after root", "[1],", "trailing characters at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"key not a string", "{a:1}", "key must be a string at line 1 column 2"},
      {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"raw control character", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"invalid utf-8", "\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"overlong utf-8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"lone low surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"bad escape", "\"\\q\"", "invalid escape at line 1 column 3"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"bare minus", "-x", "invalid number at line 1 column 2"},
      {"huge float", "1e400", "number out of range at line 1 column 5"},
      {"bad literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "tru3", "expected ident at line 1 column 4"},
      {"unclosed array", "[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"unclosed object", "{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"nesting 128", nested(128), "recursion limit exceeded at line 1 column 128"},
      {"nesting in objects", [] {
         // 64 brackets, then 64 objects each opened by the five characters {"a":. The 128th open
         // container is the 64th brace, at column 64 + 63*5 + 1 = 380.
         std::string s(64, '[');
         for (int i = 0; i < 64; ++i) s += "{\"a\":";
         return s;
       }(),
       "recursion limit exceeded at line 1 column 380"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// 127 open arrays read while 128 fail, so the limit falls between them.
TEST(StrictReaderTest, NestingUpTo127LevelsReads) {
  auto r = parse(nested(127));
  ASSERT_TRUE(r) << r.error().text();
}

TEST(StrictReaderTest, KeepsIntegersFloatsOrderAndRepeatedKeys) {
  auto r = parse(R"( {"b": 1, "a": -2, "b": 1.0, "c": 18446744073709551615, "d": 1e2,
                      "e": 99999999999999999999, "f": -0, "s": "x\u00e9\ud83d\ude00\/\n"} )");
  ASSERT_TRUE(r) << r.error().text();
  const auto& o = r->object;
  // The repeated key b stays as two members, giving eight. 1 and -0 are UInt because non-negative
  // integers are stored unsigned. 1.0 and 1e2 are Float though their values are integral.
  // 99999999999999999999 exceeds uint64 and becomes Float. The escapes decode to UTF-8, and the
  // surrogate pair forms one four-byte character.
  ASSERT_EQ(o.size(), 8u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value.kind, Kind::UInt);
  EXPECT_EQ(o[1].value.kind, Kind::Int);
  EXPECT_EQ(o[1].value.int_value, -2);
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[2].value.kind, Kind::Float);
  EXPECT_EQ(describe(o[2].value), "floating point `1.0`");
  EXPECT_EQ(o[3].value.uint_value, 18446744073709551615u);
  EXPECT_EQ(o[4].value.kind, Kind::Float);
  EXPECT_EQ(o[5].value.kind, Kind::Float);
  EXPECT_EQ(o[6].value.kind, Kind::UInt);
  EXPECT_EQ(o[7].value.text, "x\xC3\xA9\xF0\x9F\x98\x80/\n");
}

TEST(StrictReaderTest, ParsedDocumentSortsKeysAndKeepsTheLaterValue) {
  auto d = parse_document(R"({"z": 1, "a": {"k": 1, "k": 2}})");
  ASSERT_TRUE(d);
  // Keys come out sorted and the inner repeated k keeps 2, the later value. The byte-order mark is
  // refused here as well, because parse refuses it.
  EXPECT_EQ(d->dump(), R"({"a":{"k":2},"z":1})");
  EXPECT_FALSE(parse_document("\xEF\xBB\xBF{}"));
}

TEST(StrictReaderTest, FromNlohmannRefusesTooDeepDocuments) {
  nlohmann::json j = nlohmann::json::array();
  // The loop wraps the starting array 130 times, giving 131 levels. The error has no position, so
  // text() is the bare message.
  for (int i = 0; i < 130; ++i) j = nlohmann::json::array({j});
  auto r = from_nlohmann(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded");
}

// A tiny record to check the struct rules on both sources.
struct Pair {
  std::string a;
  int32_t b = 0;
  bool c = false;  // optional in both forms
};
constexpr FieldSpec kPairFields[] = {{"a"}, {"b"}, {"c", false, false}};

template <class Src>
ReadResult<Pair> read_pair(Src& src) {
  Pair p;
  // read_struct hands the callback the index in kPairFields of the field being read: 0 is a, 1 is
  // b, and any other index is c. A failed read is passed back as the callback's error.
  auto r = read_struct(src, "Pair", kPairFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      case 0: {
        auto s = v.read_string();
        if (!s) return unexpected(std::move(s).error());
        p.a = *s;
        return {};
      }
      case 1: {
        auto n = v.read_i32();
        if (!n) return unexpected(std::move(n).error());
        p.b = *n;
        return {};
      }
      default: {
        auto b = v.read_bool();
        if (!b) return unexpected(std::move(b).error());
        p.c = *b;
        return {};
      }
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return p;
}

struct StructCase {
  std::string text;
  std::string text_error;   // from the text source ("" = reads)
  std::string value_error;  // from a buffered value, no position
};

TEST(StructReaderTest, ObjectAndArrayFormsOnBothSources) {
  // The cases show the rules. Unknown keys such as zz are skipped along with their nested values,
  // and c may be left out. The array form needs two or three elements. A repeated key fails even
  // when it is unknown, as with q. A missing field is reported at the closing brace, column 10 in
  // {"c":true}.
  const std::vector<StructCase> cases = {
      {R"({"a":"x","b":1})", "", ""},
      {R"({"b":1,"zz":[1,{"q":null}],"a":"x","c":true})", "", ""},
      {R"(["x",1])", "", ""},
      {R"(["x",1,true])", "", ""},
      {R"({"a":"x","a":"y","b":1})", "duplicate field `a` at line 1 column 13", "duplicate field `a`"},
      {R"({"a":"x","q":1,"q":2,"b":1})", "duplicate field `q` at line 1 column 19", "duplicate field `q`"},
      {R"({"c":true})", "missing field `a` at line 1 column 10", "missing field `a`"},
      {R"({"a":"x"})", "missing field `b` at line 1 column 9", "missing field `b`"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 5",
       "invalid length 1, expected struct Pair with 3 elements"},
      {R"(["x",1,true,4])", "invalid length 4, expected fewer elements in array at line 1 column 14",
       "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3",
       "invalid type: string \"x\", expected struct Pair"},
      {R"(null)", "invalid type: null, expected struct Pair at line 1 column 4",
       "invalid type: null, expected struct Pair"},
      {R"({"a":"x","b":1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 16",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"a":"x","b":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 23",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"a":"x","b":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 24",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"a":5,"b":1})", "invalid type: integer `5`, expected a string at line 1 column 6",
       "invalid type: integer `5`, expected a string"},
      {R"({"a":"x","b":1,"c":null})", "invalid type: null, expected a boolean at line 1 column 23",
       "invalid type: null, expected a boolean"},
      {R"({"a":"x","b":1,"c":[]})", "invalid type: sequence, expected a boolean at line 1 column 20",
       "invalid type: sequence, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextSource text(c.text);
    auto t = read_pair(text);
    if (c.text_error.empty()) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->a, "x");
      EXPECT_EQ(t->b, 1);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), c.text_error);
    }
    // Every case text is valid JSON, so parse must succeed, and the struct rules are checked again
    // on the buffered tree, whose errors carry no position.
    auto buffered = parse(c.text);
    ASSERT_TRUE(buffered);
    ValueSource value(*buffered);
    auto v = read_pair(value);
    if (c.value_error.empty()) {
      ASSERT_TRUE(v) << v.error().text();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.value_error);
    }
  }
}

TEST(StructReaderTest, FirstFaultInInputOrderWins) {
  // A bad field before a syntax error is reported, not the syntax error.
  TextSource src(R"({"a": 5, "b": })");
  auto r = read_pair(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
}

TEST(StructReaderTest, StringListsReadOneAfterAnotherOnOneThread) {
  // A list far longer than the room a thread keeps between lists.
  std::string long_text = "[";
  for (int i = 0; i < 70000; ++i) long_text += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  long_text += "]";
  struct ListCase {
    std::string text;
    bool reads;
    std::vector<std::string> values;  // when it reads and is short
  };
  // The cases run in order on one thread. So a failed list, the long list and the empty list are
  // each followed by another list, whose values must come out alone and unmixed with earlier ones.
  const std::vector<ListCase> cases = {
      {R"(["a","b"])", true, {"a", "b"}},
      {R"(["c","d",1])", false, {}},
      {R"(["e"])", true, {"e"}},
      {long_text, true, {}},
      {R"([])", true, {}},
      {R"(["f","g","h"])", true, {"f", "g", "h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    TextSource src(c.text);
    auto r = read_string_list(src);
    ASSERT_EQ(static_cast<bool>(r), c.reads);
    if (!r) continue;
    if (c.text == long_text) {
      ASSERT_EQ(r->size(), 70000u);
      EXPECT_EQ(r->front(), "v0");
      EXPECT_EQ((*r)[12345], "v12345");
      EXPECT_EQ(r->back(), "v69999");
    } else {
      EXPECT_EQ(*r, c.values);
    }
  }
}

// A list of `count` strings "v0", "v1", ... as JSON text.
std::string numbered_list(std::size_t count) {
  // numbered_list(3) gives ["v0","v1","v2"].
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
  return text + "]";
}

TEST(StructReaderTest, HandedBackStorageIsReusedByAListThatFillsHalfOfIt) {
  struct StorageCase {
    std::size_t handed_back;  // capacity of the storage handed back
    std::size_t count;        // strings of the list read next
    bool reused;
  };
  // Storage is reused when the list fits its capacity and fills at least half of it. For a
  // capacity of 1000, counts of 500 and 1000 reuse it, while 499 and 1001 do not. Capacity above
  // kKeptListStrings is not kept at all.
  const std::vector<StorageCase> cases = {
      {1000, 1000, true},   {1000, 500, true},  {1000, 499, false},
      {1000, 1001, false},  {kKeptListStrings, kKeptListStrings, true},
      {kKeptListStrings + 1, kKeptListStrings + 1, false},  // more than a thread keeps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.handed_back) + " then " + std::to_string(c.count));
    // Clearing the kept storage first stops a case from seeing what the previous case left.
    kept_list_storage() = {};
    // The stale strings show that reused storage is not read back: front must still be v0.
    std::vector<std::string> old(c.handed_back / 2, "old value that must not be read back");
    old.reserve(c.handed_back);
    const std::string* storage = old.data();
    keep_list_storage(std::move(old));
    const std::string text = numbered_list(c.count);
    TextSource src(text);
    auto r = read_string_list(src);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), c.count);
    EXPECT_EQ(r->front(), "v0");
    EXPECT_EQ(r->back(), "v" + std::to_string(c.count - 1));
    EXPECT_EQ(r->data() == storage, c.reused);
    // Reused storage keeps its handed-back capacity; otherwise the list is sized to exactly count.
    EXPECT_EQ(r->capacity(), c.reused ? c.handed_back : c.count);
    // What was not used stays kept for the next list.
    EXPECT_EQ(kept_list_storage().capacity(), c.reused || c.handed_back > kKeptListStrings ? 0 : c.handed_back);
  }
  // Reset so that later tests on this thread start with nothing kept.
  kept_list_storage() = {};
}

}  // namespace
}  // namespace pexar::json
