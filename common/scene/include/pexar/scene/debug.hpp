// The debug rendering of texts that error messages embed: the text between double
// quotes, with a backslash before '"' and '\\', "\t" "\r" "\n" "\0" for those
// characters and "\u{hex}" for other control or non-printable characters.
#pragma once

#include <string>
#include <string_view>

namespace pexar::scene {

std::string debug_quote(std::string_view text);

}  // namespace pexar::scene
