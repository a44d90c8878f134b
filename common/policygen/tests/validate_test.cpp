/*
 * Checks the validators for names and resource paths, the fixed texts of their refusals, and the
 * Result wrappers built on them. A name is tested in a fixed order: empty, injection characters
 * anywhere, "..", then each character in turn. Every refusal except Empty writes exactly one
 * level-4 line quoting the name. A resource path is refused as empty, else by its first control or
 * forbidden character in a left-to-right scan, and only a path passing that scan is tested for
 * "..".
 */
#include "pexar/policygen/validate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "recording_sink.hpp"

namespace pexar::validate {
namespace {

using policygen::testing::RecordingSink;
using namespace std::string_literals;

// A name, the refusal expected of it, and the one log line it must produce.
struct NameCase {
  std::string name;
  std::optional<NameRefusal> refusal;
  std::string log;  // the expected level-4 line, empty for none
};

class ValidateNameTest : public ::testing::TestWithParam<NameCase> {};

// The call must log nothing for an accepted or empty name, and exactly one level-4 line otherwise.
TEST_P(ValidateNameTest, RefusesInOrderAndLogs) {
  const NameCase& c = GetParam();
  RecordingSink sink;
  EXPECT_EQ(name_refusal(c.name, sink), c.refusal);
  if (c.log.empty()) {
    EXPECT_TRUE(sink.lines.empty());
  } else {
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].first, 4);
    EXPECT_EQ(sink.lines[0].second, c.log);
  }
}

// Order matters: "../etc" is refused for its slash, not its "..", while a single '.' is an invalid
// character and ".." is a traversal sequence. Only the first invalid character is named ('$' in
// "ok$€"). A non-UTF-8 byte is named as U+FFFD, though the name itself is quoted raw.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateNameTest,
    ::testing::Values(
        NameCase{"alice", std::nullopt, ""},
        NameCase{"user_01-x", std::nullopt, ""},
        // Letters and digits of other scripts, with "_" and "-".
        NameCase{"Иван_2-й", std::nullopt, ""},
        NameCase{"张三_٣-Ⅻ", std::nullopt, ""},  // Arabic-Indic digit (Nd), Roman numeral (Nl)
        NameCase{"x²", std::nullopt, ""},      // superscript two (No)
        NameCase{"", NameRefusal::Empty, ""},
        // A slash is an injection character, tested before "..".
        NameCase{"../etc", NameRefusal::InjectionCharacters,
                 "Security Warning: Detected dangerous injection characters in name: '../etc'"},
        NameCase{"a\"b", NameRefusal::InjectionCharacters,
                 "Security Warning: Detected dangerous injection characters in name: 'a\"b'"},
        NameCase{"a#b", NameRefusal::InjectionCharacters,
                 "Security Warning: Detected dangerous injection characters in name: 'a#b'"},
        NameCase{"a\nb", NameRefusal::InjectionCharacters,
                 "Security Warning: Detected dangerous injection characters in name: 'a\nb'"},
        NameCase{"a\\b", NameRefusal::InjectionCharacters,
                 "Security Warning: Detected dangerous injection characters in name: 'a\\b'"},
        NameCase{"a\0b"s, NameRefusal::InjectionCharacters,
                 "Security Warning: Detected dangerous injection characters in name: 'a\0b'"s},
        NameCase{"a..b", NameRefusal::TraversalSequence,
                 "Security Warning: Detected path traversal sequence '..' in name: 'a..b'"},
        NameCase{"a.b", NameRefusal::InvalidCharacter,
                 "Security Warning: Detected invalid character '.' in name: 'a.b'"},
        NameCase{"a b", NameRefusal::InvalidCharacter,
                 "Security Warning: Detected invalid character ' ' in name: 'a b'"},
        NameCase{"ok$€", NameRefusal::InvalidCharacter,
                 "Security Warning: Detected invalid character '$' in name: 'ok$€'"},
        NameCase{"名€", NameRefusal::InvalidCharacter,
                 "Security Warning: Detected invalid character '€' in name: '名€'"},
        // A byte that is not UTF-8 is an invalid character, shown as U+FFFD.
        NameCase{"a\xff", NameRefusal::InvalidCharacter,
                 "Security Warning: Detected invalid character '\xef\xbf\xbd' in name: 'a\xff'"}));

// These texts appear in the wrappers' error messages and in the golden log lines, so changing one
// changes both.
TEST(ValidateName, RefusalTexts) {
  EXPECT_EQ(name_refusal_text(NameRefusal::Empty), "name is empty");
  EXPECT_EQ(name_refusal_text(NameRefusal::InjectionCharacters),
            "name contains dangerous injection characters");
  EXPECT_EQ(name_refusal_text(NameRefusal::TraversalSequence), "name contains path traversal sequence");
  EXPECT_EQ(name_refusal_text(NameRefusal::InvalidCharacter), "name contains invalid character");
}

struct PathCase {
  std::string path;
  std::optional<PathRefusal> refusal;
};

class ValidateResourcePathTest : public ::testing::TestWithParam<PathCase> {};

// Worked order: in "/a\x01 b" the control byte comes before the blank and decides, while "/a \x01"
// is refused as forbidden. Tab counts as forbidden, but NUL and DEL count as control. "/a b/.."
// stops at the blank, before the traversal test, and "b.." counts as traversal without a slash.
TEST_P(ValidateResourcePathTest, FirstOffendingCharacterDecides) {
  EXPECT_EQ(resource_path_refusal(GetParam().path), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateResourcePathTest,
    ::testing::Values(
        PathCase{"/home/u/*.txt", std::nullopt},
        PathCase{"/home/u/图片/*", std::nullopt},
        PathCase{"", PathRefusal::Empty},
        PathCase{"/a\tb", PathRefusal::ForbiddenCharacters},  // tab is forbidden, not control
        PathCase{"/a\x01 b", PathRefusal::ControlCharacters},  // control before the blank
        PathCase{"/a \x01", PathRefusal::ForbiddenCharacters},
        PathCase{"/a b/..", PathRefusal::ForbiddenCharacters},  // blank before the traversal test
        PathCase{"/a/\x7f", PathRefusal::ControlCharacters},
        PathCase{"/a/\0"s, PathRefusal::ControlCharacters},
        PathCase{"/a/$x", PathRefusal::ForbiddenCharacters},
        PathCase{"/a/{x}", PathRefusal::ForbiddenCharacters},
        PathCase{"/a/#", PathRefusal::ForbiddenCharacters},
        PathCase{"/a/\"", PathRefusal::ForbiddenCharacters},
        PathCase{"/a/\\", PathRefusal::ForbiddenCharacters},
        PathCase{"/a/../b", PathRefusal::TraversalSequence},
        PathCase{"/a/b..", PathRefusal::TraversalSequence}));

// The error message is the refusal text, and the error carries no scene kind.
TEST(ValidateName, ErrorValue) {
  RecordingSink sink;
  EXPECT_TRUE(validate_name("bob", sink).has_value());
  auto refused = validate_name("a..b", sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "name contains path traversal sequence");
  EXPECT_FALSE(refused.error().root_scene_kind().has_value());
}

// The error's root kind is InvalidParam, and its message prefixes "invalid parameter " to the path
// refusal text.
TEST(ValidateResourcePath, ErrorValueIsInvalidParam) {
  EXPECT_TRUE(validate_resource_path("/srv/data/*").has_value());
  auto refused = validate_resource_path("/srv/a b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().root_is(SceneErrorKind::InvalidParam));
  EXPECT_EQ(refused.error().message(), "invalid parameter resource path contains forbidden characters");
}

TEST(ValidateResourcePath, RefusalTexts) {
  EXPECT_EQ(path_refusal_text(PathRefusal::Empty), "resource path is empty");
  EXPECT_EQ(path_refusal_text(PathRefusal::ForbiddenCharacters),
            "resource path contains forbidden characters");
  EXPECT_EQ(path_refusal_text(PathRefusal::ControlCharacters),
            "resource path contains control characters");
  EXPECT_EQ(path_refusal_text(PathRefusal::TraversalSequence),
            "resource path contains traversal sequence");
}

}  // namespace
}  // namespace pexar::validate
