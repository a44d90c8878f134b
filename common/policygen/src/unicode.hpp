// Small UTF-8 and Unicode class helpers shared by the validators and the
// policy-name test. The classes come from ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pexar::policygen::detail {

// Decodes the code point at `pos` and advances `pos` past it. An ill-formed
// sequence gives a negative value (and `pos` moves past the bad bytes).
int32_t next_code_point(std::string_view text, std::size_t& pos);

// True for a letter or digit in the Unicode sense: the Alphabetic property or
// one of the general categories Nd, Nl, No.
bool is_unicode_letter_or_digit(int32_t c);

// Appends the UTF-8 form of `c` (U+FFFD for a negative value).
void append_code_point(std::string& out, int32_t c);

}  // namespace pexar::policygen::detail
