#include "pexar/daemon/interpreter.hpp"

#include <string>

#include "zorvinterpreter.h"

namespace pexar::daemon::interpreter {
namespace {
bool passable(std::string_view text) { return text.find('\0') == std::string_view::npos; }
}  // namespace

int compile_init_policy() { return compileInitPolicy(); }
int compile_policy() { return compilePolicy(); }
int send_policy() { return sendPolicy(); }

int compile_section_policy(std::string_view scene, std::string_view section) {
  if (!passable(scene) || !passable(section)) return kTextNotPassable;
  std::string c_scene(scene), c_section(section);
  return compileSectionPolicy(c_scene.c_str(), c_section.c_str());
}

int modify_dynamic_variable(std::string_view scene, std::string_view name, bool value) {
  if (!passable(scene) || !passable(name)) return kTextNotPassable;
  std::string c_scene(scene), c_name(name);
  return modifyDynamicVariable(c_scene.c_str(), c_name.c_str(), value ? 1 : 0);
}

}  // namespace pexar::daemon::interpreter
