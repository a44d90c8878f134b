/*
 * Checks that PrettyWriter lays documents out exactly as nlohmann's ordered_json dump does with a
 * two-space indent and strict error handling. That includes dump's error text for invalid UTF-8,
 * checked over fixed, broken and randomly generated documents. emit replays an ordered_json into
 * the writer, and written and dumped reduce both sides to one comparable string. The last test
 * checks that the writer reuses the storage of a string it is given.
 */
#include <pexar/json/pretty_writer.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexar::json {
namespace {

using OJ = nlohmann::ordered_json;

// object and array take a callback in which the members are written; inside an object each key
// call is followed by its value. Both integer kinds go through int64, which holds every number
// these tests build. Floats fall to null, and no test builds one.
void emit(PrettyWriter& w, const OJ& j) {
  switch (j.type()) {
    case OJ::value_t::object:
      w.object([&] {
        for (const auto& [k, v] : j.items()) {
          w.key(k);
          emit(w, v);
        }
      });
      return;
    case OJ::value_t::array:
      w.array([&] {
        for (const auto& e : j) emit(w, e);
      });
      return;
    case OJ::value_t::string: return w.string(j.get_ref<const std::string&>());
    case OJ::value_t::boolean: return w.boolean(j.get<bool>());
    case OJ::value_t::number_integer:
    case OJ::value_t::number_unsigned: return w.integer(j.get<std::int64_t>());
    default: return w.null();
  }
}

// What nlohmann's dump(2) gives for the document, or its error text.
std::string dumped(const OJ& j) {
  try {
    // The strict handler throws type_error 316 on invalid UTF-8 instead of replacing bytes. The
    // catch turns that throw into text, so a refusal compares like any other output.
    return j.dump(2, ' ', false, OJ::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string written(const OJ& j) {
  PrettyWriter w;
  emit(w, j);
  auto text = std::move(w).finish();
  // finish consumes the writer. Its error gets the same "error: " prefix as dumped, so short_form
  // must equal nlohmann's what() text.
  return text ? *text : "error: " + text.error().short_form();
}

TEST(PrettyWriterTest, LaysOutAsDumpTwo) {
  std::string every_ascii;
  // Covers NUL through DEL, so every escape dump picks for ASCII is checked, as both key and
  // value.
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::vector<OJ> documents = {
      OJ::object(),
      OJ::array(),
      OJ(nullptr),
      OJ("root string"),
      OJ(-2147483648),
      OJ(4294967295u),
      OJ{{"a", OJ::object()}, {"b", OJ::array()}, {"c", OJ::array({OJ::array(), OJ::object(), 1})}},
      OJ{{"nested", OJ{{"deeper", OJ{{"deepest", OJ::array({true, false, nullptr, "x"})}}}}}},
      OJ::array({OJ::array({OJ::array({1, 2}), OJ::array()}), OJ{{"k", "v"}}}),
      OJ{{every_ascii, every_ascii}},
      OJ::array({"场景é", "\xF0\x9F\x98\x80 four bytes", "\x7F kept", "/ not escaped"}),
  };
  for (const auto& j : documents) EXPECT_EQ(written(j), dumped(j)) << dumped(j);
}

TEST(PrettyWriterTest, RefusesTextThatIsNotUtf8WithTheSameMessage) {
  const std::vector<std::string> bad = {"\xFF", "ab\xC3", "\xC0\xAF overlong", "\xED\xA0\x80 surrogate",
                                        "\xF4\x90\x80\x80 too high", "ok \xE4\xB8 cut short"};
  for (const auto& s : bad) {
    SCOPED_TRACE(s);
    const OJ as_value{{"k", OJ::array({"fine", s})}};
    EXPECT_EQ(written(as_value), dumped(as_value));
    EXPECT_NE(written(as_value).find("[json.exception.type_error.316]"), std::string::npos);
    const OJ as_key{{s, 1}};
    EXPECT_EQ(written(as_key), dumped(as_key));
  }
  // The first bad text in the document decides.
  const OJ two{{"a", "\xFF"}, {"b", "ab\xC3"}};
  EXPECT_EQ(written(two), dumped(two));
}

// Random documents from a small alphabet of bytes (escapes, multi-byte and broken
// sequences included) come out as dump(2) gives them.
TEST(PrettyWriterTest, RandomDocumentsMatchDumpTwo) {
  const std::vector<std::string> pieces = {"a", "/", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f",
                                           "é", "场", "\xF0\x9F\x98\x80", "\xFF", "\xC3"};
  // The fixed seed yields the same 2000 documents on every run, and the index of a failing
  // document is printed.
  std::mt19937 rng(19);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto text = [&] {
    std::string s;
    // Each string has 0 to 4 pieces. Each piece has a 7 in 8 chance of being drawn without the
    // last two, the broken bytes, so most strings are valid UTF-8 and some are not.
    for (std::size_t i = pick(5); i > 0; --i) s += pieces[pick(pieces.size() - (rng() % 8 ? 2 : 0))];
    return s;
  };
  std::function<OJ(int)> make = [&](int depth) -> OJ {
    // Past depth 3 only scalars are picked, which bounds the nesting.
    switch (depth > 3 ? pick(4) : pick(6)) {
      case 0: return OJ(text());
      // rng yields 32-bit values, so subtracting 2^31 spans -2147483648 to 2147483647.
      case 1: return OJ(static_cast<std::int64_t>(rng()) - (1LL << 31));
      case 2: return OJ(pick(2) == 0);
      case 3: return OJ(nullptr);
      case 4: {
        OJ a = OJ::array();
        for (std::size_t i = pick(4); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        OJ o = OJ::object();
        // A repeated key overwrites, so an object may end up with fewer members than were drawn.
        for (std::size_t i = pick(4); i > 0; --i) o[text()] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const OJ j = make(0);
    ASSERT_EQ(written(j), dumped(j)) << i;
  }
}

TEST(PrettyWriterTest, TextWrittenIntoRoomHoldsOnlyItself) {
  std::string room = "stale text of an earlier document";
  room.reserve(4096);
  const char* storage = room.data();
  // The moved-in string holds stale text and 4096 bytes of capacity, and the reserve of 100 fits
  // in it. The finished text must therefore sit in that same buffer and hold none of the stale
  // text.
  PrettyWriter w(std::move(room));
  w.reserve(100);
  w.object([&] { w.key("a").integer(1); });
  auto text = std::move(w).finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"a\": 1\n}");
  EXPECT_EQ(text->data(), storage);
}

}  // namespace
}  // namespace pexar::json
