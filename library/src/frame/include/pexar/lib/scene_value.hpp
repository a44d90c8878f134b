// Readers of a scene as a generic JSON document rather than as the scene model:
// they see a scene that the model would refuse (a list that mixes texts and
// numbers, a value under an unknown tag) and look only at what they need.
//
// One query serves them: under the module at a key path, the first variable whose
// "name" equals a given text, and its "value"."value" (the JSONPath
// `$.modules.<key>[.modules.<key>...].variables[? @.name == "<name>"].value.value`,
// first node).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/error/error.hpp>

#include "pexar/lib/services.hpp"
#include "pexar/lib/shapes.hpp"

namespace pexar::lib {

// The scene file through the daemon's LoadJson, as a JSON document.
Result<nlohmann::json> load_scene_value(Services& s, const std::string& scene_file);

// The "value"."value" node of the first variable named `name` that has one, under
// the module at `module_keys` (top-level key first); nullptr when there is none.
const nlohmann::json* variable_value(const nlohmann::json& scene, const std::vector<std::string_view>& module_keys,
                                     std::string_view name);

// The texts of that node, in order, other elements skipped; VariableNotFound with
// `name` when there is no node or it is not an array.
Result<std::vector<std::string>> variable_texts(const nlohmann::json& scene,
                                                const std::vector<std::string_view>& module_keys,
                                                std::string_view name);

// A getter that reads its list this way.
struct ValueListRow {
  std::string_view name;          // the export, without "pexar_scene_"
  StrList list;                   // module type and dotted variable path
  std::string_view failure_line;  // level-4 line before the failure's chain
  std::string_view context;       // context of a missing or malformed list
};

// NULL for a refused host or a NULL count (count untouched); the code of a scene
// file that cannot be chosen in *count; -100 in *count when the list cannot be
// read; 0 in *count for an empty list. Otherwise the array, with its length in
// *count. A text holding a NUL byte cannot be handed out: NULL, count untouched.
char** value_list_get(Services& s, const ValueListRow& row, int* count) noexcept;

}  // namespace pexar::lib
