// The daemon's calls into the zorv policy interpreter (libzorvinterpreter).
//
// Each returns the interpreter's result: 0 success, anything else a failure that
// the caller logs. Texts are lent to the interpreter as NUL-terminated copies for
// the duration of the call. A text holding a NUL byte cannot be passed as a C
// string; such a call is not made and answers kTextNotPassable.
#pragma once

#include <string_view>

namespace pexar::daemon::interpreter {

inline constexpr int kTextNotPassable = -1;

int compile_init_policy();
int compile_policy();
int send_policy();
int compile_section_policy(std::string_view scene, std::string_view section);
int modify_dynamic_variable(std::string_view scene, std::string_view name, bool value);

}  // namespace pexar::daemon::interpreter
