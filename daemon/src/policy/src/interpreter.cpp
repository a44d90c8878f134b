#include "pexar/daemon/interpreter.hpp"

#include <string>

#include "pexar/daemon/platform_call.hpp"
#include "zorvinterpreter.h"

namespace pexar::daemon::interpreter {
namespace {

bool passable(std::string_view text) { return text.find('\0') == std::string_view::npos; }

int call(std::string_view function, std::function<int()> fn, std::chrono::milliseconds limit) {
  return call_platform("policy interpreter", function, std::move(fn), limit).value_or(kCallDidNotReturn);
}

}  // namespace

int compile_init_policy(std::chrono::milliseconds limit) {
  return call("compileInitPolicy", [] { return compileInitPolicy(); }, limit);
}
int compile_policy(std::chrono::milliseconds limit) {
  return call("compilePolicy", [] { return compilePolicy(); }, limit);
}
int send_policy(std::chrono::milliseconds limit) { return call("sendPolicy", [] { return sendPolicy(); }, limit); }

// The copies belong to the call's thread, which may outlive the caller's wait.
int compile_section_policy(std::string_view scene, std::string_view section, std::chrono::milliseconds limit) {
  if (!passable(scene) || !passable(section)) return kTextNotPassable;
  return call(
      "compileSectionPolicy",
      [c_scene = std::string(scene), c_section = std::string(section)] {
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

}  // namespace pexar::daemon::interpreter
