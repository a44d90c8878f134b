// Small scenes and files for the client's tests against the daemon.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <pexar/scene/model.hpp>

namespace pexar::client::testing {

// An enabled scene with one enabled module of the type of its key.
inline scene::Policy one_module_scene(std::string scene_name, const std::string& module_key,
                                      std::vector<scene::Variable> variables = {}) {
  scene::Policy p;
  p.scene = std::move(scene_name);
  p.enabled = true;
  scene::Module m;
  m.type = module_key;
  m.enabled = true;
  m.variables = std::move(variables);
  p.modules.emplace(module_key, std::move(m));
  return p;
}

inline scene::Variable path_list(std::string name, std::vector<std::string> paths) {
  return {std::move(name), scene::VariableTypes::make<scene::VariableKind::Path>(std::move(paths))};
}

// A daemon configuration with the box state recorded as off.
inline constexpr const char* kConfigPath = "/etc/pexar-scene/config.json";
inline constexpr const char* kConfigBoxOff =
    R"({"version": 1, "initialized": true, "sync_pexar_utils": true, "box_enabled": false})";

}  // namespace pexar::client::testing
