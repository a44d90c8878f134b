/*
 * Wraps ICU's UTF-8 macros and character properties. One function decodes a code point and
 * advances a byte offset. One tests whether a code point is a letter or digit. One encodes a code
 * point back to UTF-8.
 */
#include "unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pexar::policygen::detail {

int32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 c;
  U8_NEXT(s, pos, length, c);
  return c;
}

bool is_unicode_letter_or_digit(int32_t c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

void append_code_point(std::string& out, int32_t c) {
  // Negative values, values past U+10FFFF and surrogates all become U+FFFD, so U8_APPEND_UNSAFE
  // only ever gets a scalar value that fits the four-byte buffer.
  if (c < 0 || c > 0x10FFFF || U_IS_SURROGATE(c)) c = 0xFFFD;
  uint8_t buf[4];
  std::size_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(reinterpret_cast<const char*>(buf), n);
}

}  // namespace pexar::policygen::detail
