// Conversion of C arguments and the compiled policy path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <pexar/lib/args.hpp>

namespace pexar::lib {
namespace {

namespace fs = std::filesystem;

TEST(Args, FixedCharFields) {
  char no_nul[16];
  std::memset(no_nul, 'a', sizeof no_nul);
  EXPECT_EQ(c_chars_to_string(no_nul, sizeof no_nul).error().message(), "Invalid C string format");
  // The field reads as empty: its first byte is the NUL that ends the string.
  const char empty[4] = {0, '\xff', '\xff', 0};  // bytes after the NUL are not read
  EXPECT_EQ(*c_chars_to_string(empty, sizeof empty), "");
  // Byte 0xc3 at index 2 starts a two-byte sequence, but 'x' cannot continue it, so the fault is
  // one byte long at index 2.
  const char bad[5] = {'o', 'k', '\xc3', 'x', 0};
  auto r = c_chars_to_string(bad, sizeof bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UTF-8 conversion failed: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_FALSE(r.error().root_scene_kind());  // a plain message: C code 1
  char field[6];
  // The destination holds six bytes, so "abcdefgh" keeps its first five characters and the last
  // byte becomes the NUL, giving "abcde\0".
  copy_to_c_chars("abcdefgh", field, sizeof field);
  EXPECT_EQ(std::string(field, sizeof field), std::string("abcde\0", 6));
}

TEST(Args, Utf8Faults) {
  EXPECT_FALSE(first_utf8_fault("plain ascii and \xc3\xa9\xe4\xb8\xad"));
  // The sequence that starts at index 2 reaches the end of the input with a byte still missing, so
  // it is reported as incomplete rather than invalid.
  EXPECT_EQ(utf8_fault_text(*first_utf8_fault("ab\xe4\xb8")), "incomplete utf-8 byte sequence from index 2");
  // This three-byte form is refused at its first byte, so the fault is one byte at index 0.
  EXPECT_EQ(utf8_fault_text(*first_utf8_fault("\xed\xa0\x80")), "invalid utf-8 sequence of 1 bytes from index 0");
  // The same two-byte start is cut off here by 'z' rather than by the end of the input, so it is
  // reported as invalid and two bytes long, from index 1.
  EXPECT_EQ(utf8_fault_text(*first_utf8_fault("a\xe4\xb8z")), "invalid utf-8 sequence of 2 bytes from index 1");
  auto e = c_str_to_string("\xc0\xaf");
  ASSERT_FALSE(e);
  // short_form puts "invalid utf-8 cstr: " in front of the fault text.
  EXPECT_EQ(e.error().short_form(), "invalid utf-8 cstr: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_FALSE(e.error().root_scene_kind());
}

TEST(Args, StringArrays) {
  // The null entry is dropped and the invalid byte becomes EF BF BD, so three inputs give two
  // strings.
  const char* arr[] = {"one", nullptr, "t\xffo"};
  EXPECT_EQ(c_str_array_to_vec(arr, 3), (std::vector<std::string>{"one", "t\xef\xbf\xbdo"}));
  // A null array with a count of zero gives an empty vector.
  EXPECT_TRUE(c_str_array_to_vec(nullptr, 0).empty());
}

TEST(Args, CompiledPolicyPath) {
  // The result is the last name component with ".policy" added, placed under /etc/zorv/policy; a
  // trailing slash is skipped, and a relative name is handled the same way.
  EXPECT_EQ(*compiled_policy_path("/etc/pexar-scene/scene/pexar-global.json"),
            "/etc/zorv/policy/pexar-global.json.policy");
  EXPECT_EQ(*compiled_policy_path("/etc/pexar-scene/scene/wyb-defender.json/"),
            "/etc/zorv/policy/wyb-defender.json.policy");
  EXPECT_EQ(*compiled_policy_path("relative.json"), "/etc/zorv/policy/relative.json.policy");
  // Inputs with no usable final name give no path: empty, the root alone, or a path ending in
  // "..".
  for (const char* none : {"", "/", "/etc/pexar-scene/..", ".."}) EXPECT_FALSE(compiled_policy_path(none)) << none;
}

TEST(Args, NormalizePath) {
  // The directory name includes the process id, so concurrent runs do not collide.
  const fs::path dir = fs::temp_directory_path() / ("pexar-args-" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  { std::FILE* f = std::fopen((dir / "real" / "file").c_str(), "w"); std::fclose(f); }
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = fs::canonical(dir / "real").string();
  EXPECT_EQ(*normalize_path((dir / "link").string()), real + "/*");
  EXPECT_EQ(*normalize_path((dir / "link" / ".." / "real" / "file").string()), real + "/file");
  // The path must exist: a missing one gives a plain message with no scene kind.
  auto missing = normalize_path((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to normalize path");
  EXPECT_FALSE(missing.error().root_scene_kind());
  fs::remove_all(dir);
}

TEST(Args, SharedValidators) {
  // The name may hold non-ASCII letters, digits, underscore and hyphen; a slash is refused.
  EXPECT_TRUE(validate_name("Алиса_01-中文"));
  EXPECT_FALSE(validate_name("a/b"));
  // A wildcard is accepted in a resource path; a tab is refused.
  EXPECT_TRUE(validate_resource_path("/home/u/*.txt"));
  EXPECT_EQ(validate_resource_path("/a\tb").error().message(),
            "invalid parameter resource path contains forbidden characters");
}

}  // namespace
}  // namespace pexar::lib
