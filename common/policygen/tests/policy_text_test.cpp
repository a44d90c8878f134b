/*
 * Checks the text helpers that policy generation builds on: three escapings of one input, the
 * policy-name rule, `$` references to variables, string and strlist declarations, which list
 * values read back as themselves, and how PolicyTextBuilder joins entries and names sections. The
 * escaping table holds escape_rule_text to the list-value column, so the two must stay identical
 * on every case. The builder tests pin down how empty entries vanish, the line feeds between kept
 * entries, the reuse of storage that is handed in, and the module stack behind section names.
 */
#include "pexar/policygen/policy_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexar/policygen/builder.hpp"

namespace pexar::policygen {
namespace {

// One input and what each escaping must make of it; escape_rule_text has no column and is checked
// against list_value.
struct EscapeCase {
  std::string input;
  std::string declaration;
  std::string list_value;
  std::string sanitized;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ThreeEscapings) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(declaration_escape(c.input), c.declaration);
  EXPECT_EQ(list_value_escape(c.input), c.list_value);
  EXPECT_EQ(sanitize_policy_text(c.input), c.sanitized);
  EXPECT_EQ(escape_rule_text(c.input), c.list_value);
}

// Worked cases: for a backslash then a quote, both escapings double the backslash and escape the
// quote (three backslashes, then the quote), while sanitizing escapes only the quote (two
// backslashes, then the quote). A line feed or carriage return becomes "\n" or "\r" in a
// declaration but a blank elsewhere, and a tab is escaped only in a declaration.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTest,
    ::testing::Values(
        EscapeCase{"", "", "", ""},
        EscapeCase{"plain/text *", "plain/text *", "plain/text *", "plain/text *"},
        // A backslash added for a quote is not doubled again.
        EscapeCase{"a\"b", "a\\\"b", "a\\\"b", "a\\\"b"},
        EscapeCase{"a\\b", "a\\\\b", "a\\\\b", "a\\b"},
        EscapeCase{"\\\"", "\\\\\\\"", "\\\\\\\"", "\\\\\""},
        EscapeCase{"l1\nl2\rl3", "l1\\nl2\\rl3", "l1 l2 l3", "l1 l2 l3"},
        EscapeCase{"a\tb", "a\\tb", "a\tb", "a\tb"},
        EscapeCase{"图片\"\n", "图片\\\"\\n", "图片\\\" ", "图片\\\" "}));

// Accepted names use letters and digits of any script (including Nd, Nl and No digits) plus '-',
// '.' and '_'. Empty names, blanks, stars, '$', '/', quotes, control bytes, invalid UTF-8 and
// symbols such as '€' are refused.
TEST(PolicyName, ValidAndInvalid) {
  for (const char* name : {"a", "Z9", "my-var.name_1", "переменная", "变量名", "٣", "Ⅻ", "x²"}) {
    EXPECT_TRUE(is_valid_policy_name(name)) << name;
  }
  for (const char* name : {"", " ", "a b", "*", "**", "$a", "a/b", "a\"b", "a\tb", "a\x01", "a\xff", "€"}) {
    EXPECT_FALSE(is_valid_policy_name(name)) << name;
  }
}

// "*" passes unprefixed, a valid name gets "$", anything else gives nothing.
TEST(VarRef, StarNameOrRefused) {
  EXPECT_EQ(format_var_ref("*"), "*");
  EXPECT_EQ(format_var_ref("exe-list.v2_x"), "$exe-list.v2_x");
  EXPECT_EQ(format_var_ref("список"), "$список");
  EXPECT_EQ(format_var_ref("名单"), "$名单");
  EXPECT_EQ(format_var_ref(""), std::nullopt);
  EXPECT_EQ(format_var_ref("**"), std::nullopt);
  EXPECT_EQ(format_var_ref("a b"), std::nullopt);
  // A refused reference must leave the output untouched, not half-written.
  std::string out = "x";
  EXPECT_FALSE(append_var_ref(out, "a/b"));
  EXPECT_EQ(out, "x");
}

// Each strlist value is quoted and list-value escaped, values are joined by ", ", and an empty
// list is written as NULL.
TEST(Declarations, StringAndStrlist) {
  EXPECT_EQ(string_declaration("name", "a\tb\"c"), "string name = a\\tb\\\"c");
  const std::vector<std::string> values{"say \"hi\"", "c:\\dir", "two\nlines"};
  EXPECT_EQ(gen_strlist_declaration("paths", values),
            "strlist paths = \"say \\\"hi\\\"\", \"c:\\\\dir\", \"two lines\"");
  EXPECT_EQ(gen_strlist_declaration("empty", {}), "strlist empty = NULL");
  // The name is used as it stands.
  EXPECT_EQ(gen_strlist_declaration("odd name", std::vector<std::string>{""}),
            "strlist odd name = \"\"");
}

// What the list-value escaping and the func join write so that the value reads
// back as itself: a line feed or carriage return becomes a blank and a ","
// joins func values, everything else is kept or escaped.
TEST(ListValues, FaithfulUnlessABreakBecomesABlankOrACommaSplitsAFuncValue) {
  using enum ListValuePlace;
  struct Case {
    std::string text;
    bool in_declaration;
    bool in_func_text;
  };
  // Expected faithfulness of each text in a declaration and in func text.
  const Case cases[] = {
      {"", true, true},
      {"/srv/share/a b", true, true},
      {"say \"hi\"", true, true},
      {"c:\\dir\\", true, true},
      {"a\tb\x01\x7f\xc3\xbc", true, true},
      {"/srv/a,b", true, false},
      {",", true, false},
      {"/srv/share/a\nb", false, false},
      {"/srv/share/a\rb", false, false},
      {"\n", false, false},
      {"a\r\n", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_value_is_faithful(c.text, Declaration), c.in_declaration) << c.text;
    EXPECT_EQ(list_value_is_faithful(c.text, FuncText), c.in_func_text) << c.text;
  }
  // Every other byte is kept.
  for (int byte = 1; byte < 256; ++byte) {
    // Each byte 1..255 between two letters: only a line feed or carriage return is unfaithful in a
    // declaration, and func text also refuses ','.
    const std::string text = "a" + std::string(1, static_cast<char>(byte)) + "b";
    const bool line_break = byte == '\n' || byte == '\r';
    EXPECT_EQ(list_value_is_faithful(text, Declaration), !line_break) << byte;
    EXPECT_EQ(list_value_is_faithful(text, FuncText), !line_break && byte != ',') << byte;
  }
}

// An entry's lines are joined by line feeds, so one empty line gives empty text, which is dropped
// like add_declaration(""). Two empty lines give "\n", which is kept. Kept entries are joined by
// one line feed, so "r2" plus an empty line, then the two-blank entry, then "r3" gives four line
// feeds after r2.
TEST(Builder, EmptyEntriesVanishAndEntriesJoinWithLineFeeds) {
  PolicyTextBuilder b("scene");
  b.add_declaration("d1");
  b.add_declaration("");
  b.declaration_entry([](EntryWriter&) {});
  b.declaration_entry([](EntryWriter& w) { w.line(); });
  b.declaration_entry([](EntryWriter& w) { w.line("d2"); });
  b.add_rule("\nr1");
  b.add_rule("");
  b.rule_entry([](EntryWriter& w) {
    w.line("r2");
    w.line();
  });
  b.rule_entry([](EntryWriter& w) {
    w.line();
    w.line();
  });
  b.add_rule("r3");
  EXPECT_EQ(finish_policy_text(std::move(b)), "d1\nd2\n\nr1\nr2\n\n\n\nr3");
}

// A string handed to the builder donates its buffer: the result lives at the same address, and its
// earlier text is discarded.
TEST(Builder, TextWrittenIntoRoomHoldsOnlyItsOwnEntries) {
  std::string room = "stale text of an earlier policy";
  room.reserve(4096);
  const char* storage = room.data();
  PolicyTextBuilder b("scene", std::move(room));
  b.reserve(100, 100);
  b.add_declaration("d1");
  b.add_rule("r1");
  const std::string text = finish_policy_text(std::move(b));
  EXPECT_EQ(text, "d1\nr1");
  EXPECT_EQ(text.data(), storage);
}

// The section name is the scene name, "_", then the innermost module's key, so with no module it
// is just "sc_". leave_module steps back out one level.
TEST(Builder, ModulePathAndSectionName) {
  PolicyTextBuilder b("sc");
  EXPECT_EQ(b.section_name(), "sc_");
  b.enter_module("exectl");
  b.enter_module("signature");
  EXPECT_EQ(b.section_name(), "sc_signature");
  b.leave_module();
  EXPECT_EQ(b.section_name(), "sc_exectl");
  b.leave_module();
  EXPECT_EQ(b.current_module_key(), "");
}

}  // namespace
}  // namespace pexar::policygen
