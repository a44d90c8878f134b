/*
 * Runs each interpreter library entry point through call_platform, with a time limit, on a worker
 * thread. It keeps a per-thread count of calls that may have handed the framework something. run
 * maps a call that never returned to kCallDidNotReturn. call counts every attempt, while compile
 * counts only a success or a call with no answer. Text arguments holding a NUL are refused before
 * any call.
 */
#include "pexar/daemon/interpreter.hpp"

#include <string>

#include "pexar/daemon/platform_call.hpp"
#include "zorvinterpreter.h"

namespace pexar::daemon::interpreter {
namespace {

// Thread-local, so a caller can compare its own count before and after a step without other
// threads' calls mixing in.
thread_local std::uint64_t t_framework_calls = 0;

// A NUL would cut the text short once passed as a C string, so such text is refused with
// kTextNotPassable and the library is never called.
bool passable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

int run(std::string_view function, std::function<int()> fn, std::chrono::milliseconds limit) {
  return call_platform("policy interpreter", function, std::move(fn), limit).value_or(kCallDidNotReturn);
}

int call(std::string_view function, std::function<int()> fn, std::chrono::milliseconds limit) {
  ++t_framework_calls;
  return run(function, std::move(fn), limit);
}

// A compile that answered a failure has handed the framework nothing.
int compile(std::string_view function, std::function<int()> fn, std::chrono::milliseconds limit) {
  const int r = run(function, std::move(fn), limit);
  // A call that outlived its wait may still have handed something over, so it counts like a
  // success.
  if (r == 0 || r == kCallDidNotReturn) ++t_framework_calls;
  return r;
}

}  // namespace

int compile_init_policy(std::chrono::milliseconds limit) {
  return compile("compileInitPolicy", [] { return compileInitPolicy(); }, limit);
}
int compile_policy(std::chrono::milliseconds limit) {
  return compile("compilePolicy", [] { return compilePolicy(); }, limit);
}
int send_policy(std::chrono::milliseconds limit) { return call("sendPolicy", [] { return sendPolicy(); }, limit); }

// The copies belong to the call's thread, which may outlive the caller's wait.
int compile_section_policy(std::string_view scene, std::string_view section, std::chrono::milliseconds limit) {
  if (!passable(scene) || !passable(section)) return kTextNotPassable;
  return call(
      "compileSectionPolicy",
      [c_scene = std::string(scene), c_section = std::string(section)] {
        // The lambda owns its copies because the worker thread may still run after this function
        // has returned kCallDidNotReturn.
        return compileSectionPolicy(c_scene.c_str(), c_section.c_str());
      },
      limit);
}

int modify_dynamic_variable(std::string_view scene, std::string_view name, bool value, std::chrono::milliseconds limit) {
  if (!passable(scene) || !passable(name)) return kTextNotPassable;
  return call(
      "modifyDynamicVariable",
      [c_scene = std::string(scene), c_name = std::string(name), value] {
        return modifyDynamicVariable(c_scene.c_str(), c_name.c_str(), value ? 1 : 0);
      },
      limit);
}

std::uint64_t framework_calls_of_this_thread() { return t_framework_calls; }

}  // namespace pexar::daemon::interpreter
