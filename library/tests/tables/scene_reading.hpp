// Reading a scene file's JSON by name: a module at its dotted key path, and the
// value of a variable of it.
#pragma once

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace pexar::exporttables {

// The module at a dotted path of module keys, or null.
inline nlohmann::json module_at(const nlohmann::json& scene, const std::string& dotted) {
  nlohmann::json at = scene.value("modules", nlohmann::json::object());
  nlohmann::json module;
  std::istringstream parts(dotted);
  for (std::string key; std::getline(parts, key, '.');) {
    if (!at.is_object() || !at.contains(key)) return nlohmann::json();
    module = at[key];
    at = module.value("modules", nlohmann::json::object());
  }
  return module;
}

// The value ({"type": tag, "value": ...}) of the first variable named by the last
// component of `dotted`, in the module the components before it name; or null.
inline nlohmann::json variable_value(const nlohmann::json& scene, const std::string& dotted) {
  const auto dot = dotted.rfind('.');
  const nlohmann::json module = module_at(scene, dotted.substr(0, dot));
  for (const auto& v : module.value("variables", nlohmann::json::array()))
    if (v.value("name", "") == dotted.substr(dot + 1)) return v["value"];
  return nlohmann::json();
}

}  // namespace pexar::exporttables
