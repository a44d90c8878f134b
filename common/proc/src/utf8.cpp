#include "pexar/proc/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pexar::proc {
namespace {

// What lies at one position: the length of a well-formed sequence, or 0 with `bad`
// set to the length of the maximal invalid prefix (at least 1) and `truncated` when
// the text ends inside that prefix.
struct Step {
  std::size_t len = 0;
  std::size_t bad = 0;
  bool truncated = false;
};

Step step_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return {1};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= n) return {0, k, true};
    unsigned char b = p[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, k};
  }
  return {len};
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return !first_utf8_fault(s); }

std::size_t utf8_sequence_at(std::string_view s, std::size_t i) { return step_at(s, i).len; }

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < s.size();) {
    // ASCII, the usual case, taken eight bytes at a time and without a step.
    std::uint64_t word = 0;
    while (i + sizeof word <= s.size() && (std::memcpy(&word, s.data() + i, sizeof word), (word & kHighBits) == 0))
      i += sizeof word;
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = step_at(s, i);
    if (step.len == 0) return Utf8Fault{i, step.truncated ? 0 : step.bad};
    i += step.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step step = step_at(s, i);
    if (step.len == 0) {
      out += "\xEF\xBF\xBD";
      i += step.bad;
    } else {
      out.append(s.substr(i, step.len));
      i += step.len;
    }
  }
  return out;
}

}  // namespace pexar::proc
