// UTF-8 checks for texts read from the kernel or received on the bus.
#pragma once

#include <string>
#include <string_view>

namespace pexar::proc {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace pexar::proc
