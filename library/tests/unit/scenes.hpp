// Small scenes for the frame's tests.
#pragma once

#include <string>
#include <vector>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::lib::testing {

// Builds a named variable from values as the given kind. Kmod, Path, Package and Func keep their
// kind; every other kind, Username included, falls to the default branch and yields a Username
// value.
inline scene::Variable text_list(std::string name, scene::VariableKind kind, scene::TextList values) {
  scene::Variable v;
  v.name = std::move(name);
  switch (kind) {
    case scene::VariableKind::Kmod: v.value = scene::VariableTypes::make<scene::VariableKind::Kmod>(values); break;
    case scene::VariableKind::Path: v.value = scene::VariableTypes::make<scene::VariableKind::Path>(values); break;
    case scene::VariableKind::Package:
      v.value = scene::VariableTypes::make<scene::VariableKind::Package>(values);
      break;
    case scene::VariableKind::Func: v.value = scene::VariableTypes::make<scene::VariableKind::Func>(values); break;
    default: v.value = scene::VariableTypes::make<scene::VariableKind::Username>(values); break;
  }
  return v;
}

// The type tag a scene file gives a list of that kind.
inline const char* kind_tag(ValueKind kind) {
  // Covers the four ValueKind enumerators. A value outside them, such as one cast from a stray
  // integer, leaves the switch and gets "?".
  switch (kind) {
    case ValueKind::Kmod: return "kmod";
    case ValueKind::Path: return "path";
    case ValueKind::Package: return "package";
    case ValueKind::Func: return "func";
  }
  return "?";
}

// The module keeps its type as given and is disabled unless enabled is passed; its submodules and
// variables start empty.
inline scene::Module module(std::string type, bool enabled = false) {
  scene::Module m;
  m.type = std::move(type);
  m.enabled = enabled;
  return m;
}

// A default scene with every module; exectl holds scripts and temporary_files.
inline scene::Policy default_scene() {
  scene::Policy p;
  p.scene = "wyb_defender";
  // The ten modules made here are all disabled. With exectl and filectl the scene holds twelve,
  // and filectl is the only enabled one.
  for (const char* key : {"netctl", "kmodctl", "admctl", "taskctl", "devctl", "static_measurement", "pblkctl",
                          "boxctl", "accessctl", "kidctl"}) {
    p.modules[key] = module(key);
  }
  auto exectl = module("exectl");
  exectl.modules["scripts"] = module("scripts");
  exectl.modules["temporary_files"] = module("temporary_files");
  exectl.variables.push_back(text_list("exectl_package_permissive_list", scene::VariableKind::Package, {}));
  p.modules["exectl"] = exectl;
  auto filectl = module("filectl", true);
  filectl.variables.push_back(text_list("file_protect_list", scene::VariableKind::Path, {"/etc/a", "/etc/b"}));
  filectl.variables.push_back(text_list("package_protect_list", scene::VariableKind::Package, {}));
  p.modules["filectl"] = filectl;
  // This must come after the loop. The loop assigns a fresh kmodctl, which would drop this
  // variable; here operator[] finds that entry instead of making a new one.
  p.modules["kmodctl"].variables.push_back(text_list("kmod_protect_list", scene::VariableKind::Kmod, {"ext4"}));
  return p;
}

// The global scene; admctl enabled turns the three-administrator mode on.
inline scene::Policy global_scene(bool three_admin) {
  scene::Policy p;
  p.scene = "pexar_global";
  // admctl is the scene's only module, so its enabled flag is the one thing three_admin changes.
  p.modules["admctl"] = module("admctl", three_admin);
  return p;
}

// The global scene (three-administrator mode off) and the default scene, by file.
template <class SceneFiles>
void add_default_scenes(SceneFiles& scenes) {
  // Assigning through operator[] replaces any scene already stored under either file name.
  scenes[std::string(kGlobalSceneFile)] = global_scene(false);
  scenes[std::string(kDefaultSceneFile)] = default_scene();
}

// zive_file defaults to empty, so callers that omit it leave policy_zive_path empty.
inline scene::PolicyPathItem entry(std::string name, std::vector<std::string> programs, std::string scene_file,
                                   std::string zive_file = "") {
  scene::PolicyPathItem e;
  e.name = std::move(name);
  e.programs = std::move(programs);
  e.scene_file.policy_path = std::move(scene_file);
  e.scene_file.policy_zive_path = std::move(zive_file);
  return e;
}

}  // namespace pexar::lib::testing
