// UTF-8 checks for texts read from the kernel, received on the bus or passed in by C
// callers: one decoder for every part of the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pexar::proc {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed sequence that starts at `s[i]` (`i < s.size()`), or 0.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i);

// Where the first invalid UTF-8 sequence of a text starts and how many of its bytes
// were read before it failed; the length is 0 when the text ends inside the sequence.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view s);

// `s` with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace pexar::proc
