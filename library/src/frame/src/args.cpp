/*
 * Converts between C arguments and library strings. C strings and fixed-size char buffers are
 * checked as UTF-8, and a fault is reported with its byte index. String arrays are converted
 * lossily, paths are made canonical, and a scene-file path is mapped to the path of its compiled
 * policy. Text goes back into fixed C fields truncated and zero-padded. A name check writes the
 * validator's message to syslog at error level.
 */
#include "pexar/lib/args.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pexar/proc/utf8.hpp>

#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

// A length of 0 means the input ended inside a sequence, otherwise `length` bytes from `index` are
// invalid; for example, index 3 and length 2 give "invalid utf-8 sequence of 2 bytes from index
// 3".
std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.length == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

Result<std::string> c_str_to_string(const char* text) {
  // The text's length is found by its terminating NUL, so `text` must not be NULL.
  std::string_view bytes(text);
  if (auto fault = first_utf8_fault(bytes)) return Error::cstr_utf8(Error::foreign(utf8_fault_text(*fault)));
  return std::string(bytes);
}

std::optional<std::string_view> c_chars_view(const char* chars, std::size_t size) {
  // Only the first `size` bytes are searched. A buffer with no NUL among them is not a C string
  // and gives none, and the view stops before the first NUL: "ab\0cd" with size 5 gives "ab".
  const void* nul = std::memchr(chars, 0, size);
  if (nul == nullptr) return std::nullopt;
  return std::string_view(chars, static_cast<const char*>(nul) - chars);
}

Result<std::string> c_chars_to_string(const char* chars, std::size_t size) {
  auto view = c_chars_view(chars, size);
  if (!view) return Error::message("Invalid C string format");
  std::string_view bytes = *view;
  if (auto fault = first_utf8_fault(bytes))
    return Error::message("UTF-8 conversion failed: " + utf8_fault_text(*fault));
  return std::string(bytes);
}

// NULL entries are skipped and invalid UTF-8 is replaced, so the result can be shorter than
// `count`. A count of 0 returns at once without reading `array`.
std::vector<std::string> c_str_array_to_vec(const char* const* array, std::uint32_t count) {
  std::vector<std::string> out;
  if (count == 0) return out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (array[i] == nullptr) continue;
    out.push_back(proc::utf8_lossy(array[i]));
  }
  return out;
}

// Trailing slashes are dropped before the last component is taken: "/etc/s/a.json/" gives
// kCompiledPolicyDir + "/a.json" + kCompiledPolicySuffix. An empty name (for example "/") or ".."
// gives none.
std::optional<std::string> compiled_policy_path(std::string_view scene_file) {
  while (!scene_file.empty() && scene_file.back() == '/') scene_file.remove_suffix(1);
  const auto slash = scene_file.rfind('/');
  std::string_view name = slash == std::string_view::npos ? scene_file : scene_file.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  // "." as the last component names the directory before it.
  if (name == ".") return compiled_policy_path(scene_file.substr(0, slash == std::string_view::npos ? 0 : slash));
  std::string out(kCompiledPolicyDir);
  out += '/';
  out += proc::utf8_lossy(name);
  out += kCompiledPolicySuffix;
  return out;
}

Result<std::string> normalize_path(std::string_view path) {
  const std::string p(path);
  // realpath resolves symlinks and fails for a path that does not exist; its errno becomes the
  // error. The malloc'd result is freed once it has been copied.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return Error::os(errno).context("failed to normalize path");
  std::string canonical(resolved);
  std::free(resolved);
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return Error::os(errno).context("failed to get path info");
  std::string out = proc::utf8_lossy(canonical);
  if (S_ISDIR(st.st_mode)) out += "/*";
  return out;
}

void copy_to_c_chars(std::string_view text, char* field, std::size_t size) {
  if (size == 0) return;
  // At most size-1 bytes are copied and the rest of the field is zeroed, so the field always ends
  // in NUL: "abcdef" into size 4 gives "abc\0".
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

// Answers true (refused) only when validate_name fails, after writing `line` followed by the
// validator's message at error level. A valid name answers false, and nothing is written here.
bool name_refused(Services& s, std::string_view name, std::string_view line) {
  ServicesLog log(s);
  auto valid = validate_name(name, log);
  if (valid) return false;
  s.write_syslog(kLevelError, std::string(line) + valid.error().message());
  return true;
}

}  // namespace pexar::lib
