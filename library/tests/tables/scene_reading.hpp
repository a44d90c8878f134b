// Reading a scene file's JSON by name: a module at its dotted key path, and the
// variables of it. The in-memory tests read the JSON the product writes, the
// sandbox tests (effects.hpp) the scene files the daemon left behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexar::scenereading {

using json = nlohmann::json;

// The module at a dotted path of module keys ("a.b": the module "b" among the
// modules of the scene's module "a"), or null.
inline const json* module_at(const json& scene, std::string_view dotted_module) {
  const json* at = &scene;
  bool top = true;
  std::size_t start = 0;
  while (start <= dotted_module.size()) {
    const std::size_t dot = std::min(dotted_module.find('.', start), dotted_module.size());
    const std::string key(dotted_module.substr(start, dot - start));
    if (!at->is_object() || !at->contains("modules") || !(*at)["modules"].contains(key)) return nullptr;
    at = &(*at)["modules"][key];
    top = false;
    start = dot + 1;
  }
  return top ? nullptr : at;
}

// Every variable of that name in the module "a.b" of "a.b.name", in file order.
inline std::vector<json> variables_named(const json& scene, std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  std::vector<json> out;
  const json* module = module_at(scene, dotted.substr(0, dot));
  if (module == nullptr || !module->is_object() || !module->contains("variables") ||
      !(*module)["variables"].is_array())
    return out;
  const std::string name(dotted.substr(dot + 1));
  for (const json& v : (*module)["variables"])
    if (v.is_object() && v.value("name", "") == name) out.push_back(v);
  return out;
}

// The value ({"type": tag, "value": ...}) of the first variable of that name, or
// null when there is none.
inline json variable_value(const json& scene, std::string_view dotted) {
  const auto all = variables_named(scene, dotted);
  if (all.empty() || !all.front().contains("value")) return json();
  return all.front()["value"];
}

}  // namespace pexar::scenereading
