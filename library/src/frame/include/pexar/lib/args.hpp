// Conversion of the C arguments of the exports into the library's texts, and the
// path of the compiled policy file that belongs to a scene file.
//
// C input is never kept: every conversion copies what it reads. The name and
// resource-path checks are shared with the daemon (pexar/policygen/validate.hpp).
#pragma once

#include <pexar/scene/paths.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/policygen/validate.hpp>
#include <pexar/proc/utf8.hpp>

#include "pexar/lib/services.hpp"

namespace pexar::lib {

using validate::validate_name;
using validate::validate_resource_path;

inline constexpr std::string_view kCompiledPolicyDir = scene::kPolicyRoot;
inline constexpr std::string_view kCompiledPolicySuffix = ".policy";

// The first invalid UTF-8 sequence of a text (the one decoder of pexar/proc/utf8.hpp).
using proc::first_utf8_fault;
using proc::Utf8Fault;
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 3".
std::string utf8_fault_text(const Utf8Fault& fault);

// A single, non-NULL C string argument: its bytes up to the NUL, which must be valid
// UTF-8, else a CStrUtf8Error over the decoder's text (C code 1).
Result<std::string> c_str_to_string(const char* text);

// The bytes of a fixed character field of a C record before its first NUL, or
// nothing when the field holds no NUL within its `size` bytes (nothing past the
// field is read).
std::optional<std::string_view> c_chars_view(const char* chars, std::size_t size);

// A fixed character field of a C record: the text before the first NUL within
// `size` bytes. No NUL: "Invalid C string format"; invalid UTF-8:
// "UTF-8 conversion failed: " and the fault. Both are plain messages.
Result<std::string> c_chars_to_string(const char* chars, std::size_t size);

// `count` entries of a C string array, NULL entries skipped, invalid UTF-8
// replaced by U+FFFD. The array is not read when `count` is 0.
std::vector<std::string> c_str_array_to_vec(const char* const* array, std::uint32_t count);

// "/etc/zorv/policy/<file name of the scene>.policy", or nothing when the scene path
// has no file name (empty, "/", or ending in "..").
std::optional<std::string> compiled_policy_path(std::string_view scene_file);

// The canonical absolute form of an existing path ("failed to normalize path" over
// the system's error when it cannot be resolved, "failed to get path info" when its
// type cannot be read); a directory is written as its path followed by "/*".
Result<std::string> normalize_path(std::string_view path);

// Copies `text` into a fixed character field: cut to `size - 1` bytes, the rest NUL.
void copy_to_c_chars(std::string_view text, char* field, std::size_t size);
template <std::size_t N>
void copy_to_c_chars(std::string_view text, char (&field)[N]) {
  copy_to_c_chars(text, field, N);
}

// The log lines of the name and path checks, written to the services' system log.
class ServicesLog final : public policygen::LogSink {
 public:
  explicit ServicesLog(Services& s) : s_(s) {}
  void write(int level, std::string_view message) override { s_.write_syslog(level, message); }

 private:
  Services& s_;
};

// True when the name check refuses `name`: its log lines, then the level-4 line
// `line` followed by the refusal's text.
bool name_refused(Services& s, std::string_view name, std::string_view line);

}  // namespace pexar::lib
