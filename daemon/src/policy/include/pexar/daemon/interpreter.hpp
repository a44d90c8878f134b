// The daemon's calls into the zorv policy interpreter (libzorvinterpreter).
//
// Each returns the interpreter's result: 0 success, anything else a failure that
// the caller logs. Texts are lent to the interpreter as NUL-terminated copies for
// the duration of the call. A text holding a NUL byte cannot be passed as a C
// string; such a call is not made and answers kTextNotPassable.
//
// A call runs on a thread of its own and is waited for at most `limit`: one the
// interpreter has not returned from by then (or whose function is still stuck in
// an earlier call) answers kCallDidNotReturn, a failure like any other, so that
// an interpreter that hangs neither holds the caller's thread nor the locks it
// holds (the sm switch's, say). See platform_call.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "pexar/daemon/platform_call.hpp"

namespace pexar::daemon::interpreter {

inline constexpr int kTextNotPassable = -1;
inline constexpr int kCallDidNotReturn = kPlatformCallDidNotReturn;
inline constexpr std::chrono::milliseconds kInterpreterCallLimit = kPlatformChangeLimit;

int compile_init_policy(std::chrono::milliseconds limit = kInterpreterCallLimit);
int compile_policy(std::chrono::milliseconds limit = kInterpreterCallLimit);
int send_policy(std::chrono::milliseconds limit = kInterpreterCallLimit);
int compile_section_policy(std::string_view scene, std::string_view section,
                           std::chrono::milliseconds limit = kInterpreterCallLimit);
int modify_dynamic_variable(std::string_view scene, std::string_view name, bool value,
                            std::chrono::milliseconds limit = kInterpreterCallLimit);

// How many calls this thread has made that may have handed the framework
// something: every sendPolicy, modifyDynamicVariable and compileSectionPolicy,
// and every compile but one that answered a failure (a compile that did not
// return in time may still be at work). A step that compares it before and
// after itself knows whether it left the framework as it found it.
std::uint64_t framework_calls_of_this_thread();

}  // namespace pexar::daemon::interpreter
