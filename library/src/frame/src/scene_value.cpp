/*
 * Reads list values straight from a scene's raw JSON instead of the typed policy. variable_value
 * walks nested "modules" objects by key, then searches the module's "variables" for an entry whose
 * "name" matches and returns that entry's "value"."value" node. variable_texts keeps the string
 * elements of that node's array. value_list_get resolves the caller's scene file for reading,
 * loads it and hands the texts out as a strdup'd C array.
 */
#include "pexar/lib/scene_value.hpp"

#include <pexar/error/codes.hpp>

#include "pexar/lib/caller.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

using nlohmann::json;

namespace {

// Returns null for a null node, a non-object or a missing key, so lookups can be chained without
// checks in between.
const json* member(const json* node, std::string_view key) {
  if (node == nullptr || !node->is_object()) return nullptr;
  auto it = node->find(key);
  return it == node->end() ? nullptr : &*it;
}

// The "value"."value" node of a variable whose name is `name`.
const json* value_of_named(const json& variable, std::string_view name) {
  const json* own_name = member(&variable, "name");
  if (own_name == nullptr || !own_name->is_string() || own_name->get_ref<const std::string&>() != name) return nullptr;
  return member(member(&variable, "value"), "value");
}

}  // namespace

Result<json> load_scene_value(Services& s, const std::string& scene_file) { return s.load_json_value(scene_file); }

// Keys {a, b} look at scene.modules.a.modules.b.variables, and a missing step anywhere yields
// null. An empty key list is refused, so the root is never treated as a module. The first variable
// with the matching name decides.
const json* variable_value(const json& scene, const std::vector<std::string_view>& module_keys, std::string_view name) {
  if (module_keys.empty()) return nullptr;
  const json* module = &scene;
  for (std::string_view key : module_keys) module = member(member(module, "modules"), key);
  const json* variables = member(module, "variables");
  if (variables == nullptr || !variables->is_structured()) return nullptr;
  // A filter selects among the members of an object as among the elements of an array.
  for (const json& variable : *variables) {
    if (const json* value = value_of_named(variable, name)) return value;
  }
  return nullptr;
}

// Elements that are not strings are skipped silently; a missing variable or a value that is not an
// array is reported as variable not found.
Result<std::vector<std::string>> variable_texts(const json& scene, const std::vector<std::string_view>& module_keys,
                                                std::string_view name) {
  const json* value = variable_value(scene, module_keys, name);
  if (value == nullptr || !value->is_array()) return SceneError::variable_not_found(name);
  std::vector<std::string> texts;
  for (const json& element : *value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

char** value_list_get(Services& s, const ValueListRow& row, int* count) noexcept {
  return list_export<char*>(s, count, [&](int& n) -> char** {
    auto scene_file = scene_file_for_caller(s, row.list.module, false);
    if (!scene_file) {
      n = result_to_code(s, scene_file);
      return nullptr;
    }
    const VariablePath path = split_variable_path(row.list.variable);
    auto texts = [&]() -> Result<std::vector<std::string>> {
      auto scene = with_context(load_scene_value(s, *scene_file), "when loading target list");
      if (!scene) return std::move(scene).error();
      return with_context(variable_texts(*scene, path.modules, path.variable), std::string(row.context));
    }();
    if (!texts) {
      s.write_syslog(kLevelError, std::string(row.failure_line) + error_chain_line(texts.error()));
      n = kCodeFailed;  // whatever the failure's kind
      return nullptr;
    }
    // An empty list returns null with count 0, which tells it apart from a failure, which sets a
    // code.
    if (texts->empty()) {
      n = 0;
      return nullptr;
    }
    // On a nul byte the error is only logged, and n keeps the value list_export passed in.
    if (auto fit = check_c_texts(*texts); !fit) {
      log_error_chain(s, fit.error());
      return nullptr;
    }
    char** array = to_c_str_array(*texts);
    if (array != nullptr) n = static_cast<int>(texts->size());
    return array;
  });
}

}  // namespace pexar::lib
