/*
 * Reads and edits the string lists held in scene policy variables. Each list is addressed by a
 * dotted path: the leading parts name nested modules and the last part names the variable. An edit
 * loads the policy through Services, locates the module and list, then checks and changes the
 * list. It then marks the module's section as changed, saves the policy together with its compiled
 * path, and passes the scene to keep_list_storage. A read loads the policy the same way, rejects
 * texts that hold a nul byte, and copies the list into a calloc'd array of strdup'd strings that
 * is released with free_str_list.
 */
#include "pexar/lib/lists.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "pexar/lib/args.hpp"
#include "pexar/lib/outcome.hpp"

#include <pexar/scene/scene_json.hpp>

namespace pexar::lib {

using scene::Module;
using scene::Policy;
using scene::TextList;
using scene::Variable;
using scene::VariableKind;

// Returns the list only when the variable's value holds the variant matching kind; a variable of
// any other variant gives null, as does a kind outside the four handled.
TextList* list_of_kind(Variable& variable, ValueKind kind) {
  switch (kind) {
    case ValueKind::Kmod: return variable.value.get_if<VariableKind::Kmod>();
    case ValueKind::Path: return variable.value.get_if<VariableKind::Path>();
    case ValueKind::Package: return variable.value.get_if<VariableKind::Package>();
    case ValueKind::Func: return variable.value.get_if<VariableKind::Func>();
  }
  return nullptr;
}

// Func values are checked as function text; every other kind is checked as a declaration.
policygen::ListValuePlace value_place(ValueKind kind) {
  return kind == ValueKind::Func ? policygen::ListValuePlace::FuncText : policygen::ListValuePlace::Declaration;
}

// Returns true, after logging the escaped value, when the value cannot be written faithfully at
// that place in the generated policy.
bool value_refused(Services& s, std::string_view value, policygen::ListValuePlace place) {
  if (policygen::list_value_is_faithful(value, place)) return false;
  s.write_syslog(kLevelError, "value refused, the policy cannot hold it: " + policygen::declaration_escape(value));
  return true;
}

// any_of stops at the first refusal, so at most one refused value is logged per batch.
bool values_refused(Services& s, const std::vector<std::string>& values, policygen::ListValuePlace place) {
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return value_refused(s, v, place); });
}

// Only values not already in the list are checked, so a held value never blocks a batch; e.g. list
// {a} with values {a, b} checks only b.
bool new_values_refused(Services& s, const TextList& list, const std::vector<std::string>& values,
                        policygen::ListValuePlace place) {
  const std::unordered_set<std::string_view> held(list.begin(), list.end());
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return !held.contains(v) && value_refused(s, v, place); });
}

// Splits on every dot: "m1.m2.var" gives modules {m1, m2} and variable "var"; a path with no dot
// gives no modules and the whole text as the variable; a trailing dot gives an empty variable. The
// views point into path, which must outlive the result.
VariablePath split_variable_path(std::string_view path) {
  VariablePath out;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.variable = path.substr(start);
      return out;
    }
    out.modules.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// The first key is looked up among the scene's root modules and each later key among the previous
// module's nested modules. When given, missing_nested is false for a missing root or an empty key
// list and true for a missing nested module.
Module* find_module_path(Policy& scene, const std::vector<std::string_view>& keys, bool* missing_nested) {
  if (missing_nested) *missing_nested = false;
  if (keys.empty()) return nullptr;
  Module* module = scene.find_module(keys.front());
  if (module == nullptr) return nullptr;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    auto it = module->modules.find(keys[i]);
    if (it == module->modules.end()) {
      if (missing_nested) *missing_nested = true;
      return nullptr;
    }
    module = &it->second;
  }
  return module;
}

// The module's JSON path is split like a variable path, and its last part becomes one more module
// key, e.g. "a.b" gives keys {a, b}.
std::vector<std::string_view> module_keys(ModuleType type) {
  VariablePath path = split_variable_path(module_json_path(type));
  path.modules.push_back(path.variable);
  return std::move(path.modules);
}

// Status codes: 0 when disabled, 2 when enabled with interactive Authorize, and 1 for any other
// enabled module.
std::uint8_t module_status_of(const Module& module) {
  if (!module.enabled) return 0;
  return module.interactive == scene::Interactive::Authorize ? 2 : 1;
}

namespace {

// The first variable of that name decides: another variant counts as not found.
TextList* find_list(Module& module, std::string_view name, ValueKind kind) {
  Variable* variable = module.find_variable(name);
  return variable == nullptr ? nullptr : list_of_kind(*variable, kind);
}

// The module and list a variable path names, for the two edits.
struct ListPlace {
  Module* module = nullptr;
  TextList* list = nullptr;
};

// A missing root module gives "root module not found" and a missing nested module gives "failed to
// get mut ref". In multi mode only Path and Package lists are accepted. Any other kind is reported
// as variable not found, as is an absent variable or one of another variant.
Result<ListPlace> locate_for_edit(Policy& scene, const VariablePath& path, ValueKind kind,
                                  bool multi) {
  bool missing_nested = false;
  Module* module = find_module_path(scene, path.modules, &missing_nested);
  if (module == nullptr) {
    return SceneError::general(missing_nested ? "failed to get mut ref" : "root module not found");
  }
  const bool kind_accepted = !multi || kind == ValueKind::Path || kind == ValueKind::Package;
  TextList* list = kind_accepted ? find_list(*module, path.variable, kind) : nullptr;
  if (list == nullptr) return SceneError::variable_not_found(path.variable);
  return ListPlace{module, list};
}

}  // namespace

// Values already held, or repeated within the batch, are added once and keep their first order;
// e.g. list {a} with values {b, a, b} becomes {a, b}.
void append_missing_values(TextList& list, std::vector<std::string> values) {
  // No reallocation below, so the views of the held texts stay valid.
  list.reserve(list.size() + values.size());
  std::unordered_set<std::string_view> held(list.begin(), list.end());
  for (std::string& value : values) {
    if (held.contains(value)) continue;
    list.push_back(std::move(value));
    // The view is taken from the stored element, because value has just been moved from.
    held.insert(list.back());
  }
}

// Removes every occurrence of each listed value; values that are not present are ignored, so this
// never fails.
void remove_listed_values(TextList& list, const std::vector<std::string>& values) {
  const std::unordered_set<std::string_view> gone(values.begin(), values.end());
  std::erase_if(list, [&](const std::string& v) { return gone.contains(v); });
}

// On remove, an absent value gives value_not_exists and only the first match is erased. On add, a
// present value gives value_already_exists, and a refused value returns the invalid-argument code
// early. Every failure returns before anything is saved.
ChangeOutcome update_str_list(Services& s, const std::string& scene_file, std::string_view variable_path,
                              const std::string& value, ValueKind kind, bool remove) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return Result<void>(std::move(scene).error());
  const VariablePath path = split_variable_path(variable_path);
  auto place = locate_for_edit(*scene, path, kind, false);
  if (!place) return Result<void>(std::move(place).error());
  TextList& list = *place->list;
  auto it = std::find(list.begin(), list.end(), value);
  if (remove) {
    if (it == list.end()) return Result<void>(SceneError::value_not_exists(path.variable, value));
    list.erase(it);
  } else {
    if (it != list.end()) return Result<void>(SceneError::value_already_exists(path.variable, value));
    if (value_refused(s, value, value_place(kind))) return early(kCodeInvalidArgument);
    list.push_back(value);
  }
  place->module->section_changed = true;
  auto saved = with_context(save_scene_policy(s, scene_file, *scene), "when updating str list data");
  // The scene goes to keep_list_storage after the save whether or not the save succeeded; the
  // save's result is what gets returned.
  scene::keep_list_storage(std::move(*scene));
  return saved;
}

// Unlike the single edit, absent values on remove and already-held values on add are skipped
// silently rather than reported.
ChangeOutcome update_str_list_multi(Services& s, const std::string& scene_file,
                                    std::string_view variable_path, std::vector<std::string> values,
                                    ValueKind kind, bool remove) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return Result<void>(std::move(scene).error());
  const VariablePath path = split_variable_path(variable_path);
  auto place = locate_for_edit(*scene, path, kind, true);
  if (!place) return Result<void>(std::move(place).error());
  TextList& list = *place->list;
  if (remove) {
    remove_listed_values(list, values);
  } else {
    if (new_values_refused(s, list, values, value_place(kind))) return early(kCodeInvalidArgument);
    append_missing_values(list, std::move(values));
  }
  place->module->section_changed = true;
  auto saved = with_context(save_scene_policy(s, scene_file, *scene), "when multi updating str list data");
  scene::keep_list_storage(std::move(*scene));
  return saved;
}

namespace {

// Names the first nul's position and every byte of the value in decimal; e.g. "a\0b" gives
// position 1 and bytes [97, 0, 98].
std::string nul_fault_text(const std::string& value) {
  std::string bytes;
  for (unsigned char c : value) {
    if (!bytes.empty()) bytes += ", ";
    bytes += std::to_string(c);
  }
  return "nul byte found in provided data at position: " + std::to_string(value.find('\0')) +
         ", bytes: [" + bytes + "]";
}

}  // namespace

// Frees the first count entries and then the array itself; a null list does nothing. The partial
// cleanup in to_c_str_array passes the number of entries already filled.
void free_str_list(char** list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(list[i]);
  std::free(list);
}

// Fails on the first text that contains a nul byte, since strdup would stop copying at that byte.
Result<void> check_c_texts(const std::vector<std::string>& texts) {
  for (const auto& value : texts) {
    if (value.find('\0') != std::string::npos)
      return Error::message("Failed to convert policy string to CString: " + nul_fault_text(value) + ".");
  }
  return ok();
}

// Empty input and allocation failure both return null. When a strdup fails, the copies made so far
// and the array are freed.
char** to_c_str_array(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  auto** array = static_cast<char**>(std::calloc(texts.size(), sizeof(char*)));
  if (array == nullptr) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    array[i] = ::strdup(texts[i].c_str());
    if (array[i] == nullptr) {
      free_str_list(array, static_cast<int>(i));
      return nullptr;
    }
  }
  return array;
}

// Walks the modules itself so that each failure names the missing part; a path with no dot is
// rejected as having no module. The list is moved out of the loaded scene, which is then
// discarded.
Result<TextList> read_str_list(Services& s, const std::string& scene_file, std::string_view variable_path,
                               ValueKind kind) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return std::move(scene).error();
  const VariablePath path = split_variable_path(variable_path);
  if (path.modules.empty()) return Error::message("invalid json_path: no variable name found");
  Module* module = scene->find_module(path.modules.front());
  if (module == nullptr) return Error::message("failed to get root module for path: " + std::string(variable_path));
  for (std::size_t i = 1; i < path.modules.size(); ++i) {
    auto it = module->modules.find(path.modules[i]);
    if (it == module->modules.end())
      return Error::message("nested module '" + std::string(path.modules[i]) + "' not found");
    module = &it->second;
  }
  TextList* list = find_list(*module, path.variable, kind);
  if (list == nullptr) return SceneError::variable_not_found(path.variable);
  if (auto texts = check_c_texts(*list); !texts) return std::move(texts).error();
  return std::move(*list);
}

// A VariableNotFound root cause is not logged, but other errors are. Every failure returns null
// and leaves count untouched; count is set only when the array was built.
char** hand_out_str_list(Services& s, const Result<TextList>& list, int* count) {
  if (!list) {
    if (!list.error().root_is(SceneErrorKind::VariableNotFound)) log_error_chain(s, list.error());
    return nullptr;
  }
  char** array = to_c_str_array(*list);
  if (array != nullptr) *count = static_cast<int>(list->size());
  return array;
}

char** get_str_list(Services& s, const std::string& scene_file, std::string_view variable_path,
                    ValueKind kind, int* count) {
  return hand_out_str_list(s, read_str_list(s, scene_file, variable_path, kind), count);
}

// module_type is checked against kModuleTypeCount before it is cast to ModuleType, and the result
// is 0, 1 or 2 as module_status_of maps it.
Result<std::uint8_t> load_module_status(Services& s, const std::string& scene_file,
                                        std::uint32_t module_type) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return std::move(scene).error();
  if (module_type >= kModuleTypeCount) return Error::message("error when loading module json path");
  const Module* module = find_module_path(*scene, module_keys(static_cast<ModuleType>(module_type)));
  if (module == nullptr) return Error::message("get module failed");
  return module_status_of(*module);
}

// Fails before anything is written when no compiled path can be derived from scene_file.
Result<void> save_scene_policy(Services& s, const std::string& scene_file, const Policy& scene) {
  auto compiled = compiled_policy_path(scene_file);
  if (!compiled) return Error::message("error when generate policy path");
  return with_context(s.save_policy(scene_file, *compiled, scene), "failed to save policy");
}

Result<void> save_scene_json(Services& s, const std::string& scene_file, const Policy& scene) {
  return with_context(s.save_json(scene_file, scene), "failed to save policy");
}

// scene_file is used only to derive the compiled path; sync is passed through to
// save_convert_policy.
Result<void> save_all_policy(Services& s, const std::string& scene_file, const Policy& scene, bool sync) {
  auto compiled = compiled_policy_path(scene_file);
  if (!compiled) return Error::message("error when generate policy path");
  return with_context(s.save_convert_policy(*compiled, scene, sync), "failed to save all policy");
}

}  // namespace pexar::lib
