// The exception variables: preparing an edit, the checks and edits on a module,
// and the C records of the getters.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "pexar/lib/args.hpp"
#include "pexar/lib/exception.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

using scene::Module;
using scene::TextList;
using scene::Variable;
using scene::VariableKind;

namespace {

// Any successful stat counts, whatever kind of file it is. A stat failure of any cause reads as
// missing.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The last component of a path, trailing "/" ignored.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // E.g. "/opt/app//" trims to "/opt/app" and gives "app". A lone "/" is never trimmed, and rfind
  // finds it at 0, so the result is empty.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The resource as the exception variable names it.
Result<std::string> stored_resource(std::uint8_t resource_type, std::string resource) {
  const bool is_path = resource_type == kResourcePath || resource_type == kResourceSubtree;
  if (!path_exists(resource)) {
    if (resource_type != kResourceSubtree || last_component(resource) == "*") return resource;
    if (!resource.empty() && resource.back() != '/') resource += '/';
    return resource + "*";
  }
  if (!is_path) return resource;
  return normalize_path(resource);
}

// The values as they are stored: paths for exception types 1 and 2.
Result<std::vector<std::string>> stored_values(std::uint8_t exception_type, std::vector<std::string> values) {
  // Other exception types keep their values verbatim. For types 1 and 2 each value is normalised
  // in place, and the first failure fails the whole request.
  if (exception_type != 1 && exception_type != 2) return values;
  for (auto& value : values) {
    auto normalised = normalize_path(value);
    if (!normalised) return std::move(normalised).error();
    value = std::move(*normalised);
  }
  return values;
}

// The first variable of that name, when it holds a path_package list.
TextList* exception_list(Variable* variable) {
  // Gives null both for no variable and for a variable of another kind, so callers treat the two
  // alike as not found.
  return variable == nullptr ? nullptr : variable->value.get_if<VariableKind::PathPackage>();
}

void erase_all_named(Module& module, std::string_view name) {
  // Removes every variable of that name, not just the first, so a clear or emptied exception
  // leaves no duplicate behind.
  std::erase_if(module.variables, [&](const Variable& v) { return v.name == name; });
}

bool contains(const TextList& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The protection list that must hold the resource, and the list kind it must be.
struct ProtectionList {
  std::string_view name;
  VariableKind kind;
};

// A type 3 resource must sit in a package list, and any other type in a path list. Taskctl always
// uses task_protect_list. Filectl maps types 1 and 2 to file_protect_list and 3 to
// package_protect_list. Any other filectl type, or any other module, is an invalid parameter.
Result<ProtectionList> protection_list(ModuleType module, std::uint8_t resource_type) {
  const VariableKind kind = resource_type == kResourcePackage ? VariableKind::Package : VariableKind::Path;
  if (module == ModuleType::Taskctl) return ProtectionList{"task_protect_list", kind};
  if (module != ModuleType::Filectl) return SceneError::invalid_param("invalid module type");
  if (resource_type == kResourcePath || resource_type == kResourceSubtree)
    return ProtectionList{"file_protect_list", kind};
  if (resource_type == kResourcePackage) return ProtectionList{"package_protect_list", kind};
  return SceneError::invalid_param("invalid resource type");
}

}  // namespace

Result<void> check_exception_resource(Services& s, const ExceptionRequest& request,
                                      std::vector<Variable>& variables) {
  auto list = protection_list(request.module, request.resource_type);
  if (!list) return std::move(list).error();
  // Only the first variable with the list's name is checked. If it has the wrong kind, the list
  // counts as not found, even when a later same-named variable would match.
  auto first = std::find_if(variables.begin(), variables.end(),
                            [&](const Variable& v) { return v.name == list->name; });
  if (first == variables.end() || first->value.kind() != list->kind)
    return SceneError::variable_not_found(list->name);
  // The match is exact against the stored form, which is why exception_request normalises the
  // resource before this check.
  if (!contains(*first->value.text_list(), request.resource)) {
    s.write_syslog(kLevelError, request.resource + " not in " + std::string(list->name));
    return SceneError::value_not_exists(list->name, request.resource);
  }
  return ok();
}

Result<void> add_exception_values(const ExceptionRequest& request, Module& module) {
  Variable* variable = module.find_variable(request.name);
  // A first add creates the exception variable holding the request's values as they are.
  if (variable == nullptr) {
    module.variables.push_back(
        Variable{request.name, scene::VariableTypes::make<VariableKind::PathPackage>(request.values)});
    return ok();
  }
  TextList* list = exception_list(variable);
  if (list == nullptr) return SceneError::variable_not_found(request.name);
  // The set views the held entries and is used only before the list is replaced below, so its
  // views never outlive them.
  const std::unordered_set<std::string_view> held(list->begin(), list->end());
  const bool all_present = std::all_of(request.values.begin(), request.values.end(),
                                       [&](const std::string& v) { return held.contains(v); });
  // Adding nothing new is an error, not a no-op. E.g. with "/a" and "/b" held, adding ["/a","/b"]
  // fails, while ["/a","/c"] goes on to store "/c".
  if (all_present) {
    if (request.values.size() == 1) return SceneError::value_already_exists(request.name, request.values.front());
    return SceneError::value_already_exists(request.name, "all items exists in list");
  }
  // Each distinct value once: the old entries in their order, then the new ones in
  // the order given, so that the scene file and its policy text stay stable.
  TextList merged;
  append_missing_values(merged, std::move(*list));
  append_missing_values(merged, request.values);
  *list = std::move(merged);
  return ok();
}

Result<void> remove_exception_values(const ExceptionRequest& request, Module& module) {
  TextList* list = exception_list(module.find_variable(request.name));
  if (list == nullptr) return SceneError::variable_not_found(request.name);
  remove_listed_values(*list, request.values);
  // Removing the last value drops the variable itself, so no exception is left with an empty list.
  if (list->empty()) erase_all_named(module, request.name);
  return ok();
}

Result<ExceptionRequest> exception_request(std::uint8_t resource_type, const std::string& resource,
                                           std::uint8_t exception_type, std::vector<std::string> values,
                                           ModuleType module_type) {
  // Values are prepared before the resource, so a value that fails normalisation is reported even
  // when the resource is also bad.
  auto stored = stored_values(exception_type, std::move(values));
  if (!stored) return std::move(stored).error();
  auto target = stored_resource(resource_type, resource);
  if (!target) return std::move(target).error();
  // The name derives from the stored resource, so two spellings that normalise alike reach the
  // same variable.
  std::string name = encode_exception_var_name(module_type_name(module_type), *target);
  return ExceptionRequest{resource_type, std::move(*target), std::move(name), std::move(*stored), module_type};
}

namespace {

// Whether an add would newly store a value the policy cannot hold (logged). A
// value the exception holds already is passed over, and a variable of another
// kind is left to the edit's own failure.
bool adds_refused_value(Services& s, const ExceptionRequest& request, Module& module) {
  // With no variable yet, every value would be stored, so all are checked. Otherwise only the
  // values not held yet are checked. A variable of another kind gives false, leaving
  // add_exception_values to report it.
  Variable* variable = module.find_variable(request.name);
  if (variable == nullptr) return values_refused(s, request.values);
  const TextList* list = exception_list(variable);
  return list != nullptr && new_values_refused(s, *list, request.values);
}

}  // namespace

ChangeOutcome apply_exception_edit(Services& s, const ExceptionRequest& request, const std::string& scene_file,
                                   ExceptionOp op) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return Result<void>(std::move(scene).error().context("laod json data failed"));
  Module* module = scene->find_module(scene::module_type_key(request.module));
  if (module == nullptr) return Result<void>(SceneError::general("root module not found"));

  Result<void> edited = ok();
  // A clear needs the variable to exist but skips the resource check, so an exception can be
  // cleared after its resource has left the protection list.
  if (op == ExceptionOp::Clear) {
    if (module->find_variable(request.name) == nullptr)
      return Result<void>(SceneError::variable_not_found(request.name));
    erase_all_named(*module, request.name);
  } else {
    auto checked = check_exception_resource(s, request, module->variables);
    if (!checked) return Result<void>(std::move(checked).error().context("check resource is exists failed."));
    // A refused value ends the edit with the export's own code before the module is changed or
    // anything is saved.
    if (op == ExceptionOp::Add && adds_refused_value(s, request, *module)) return early(kCodeInvalidArgument);
    edited = op == ExceptionOp::Add ? add_exception_values(request, *module)
                                    : remove_exception_values(request, *module);
  }
  if (!edited) return edited;
  module->section_changed = true;
  // The scene is saved whole, and only after a successful edit. Every earlier return leaves the
  // file as it was.
  return save_scene_policy(s, scene_file, *scene);
}

ChangeOutcome edit_exception(Services& s, std::uint8_t resource_type, const std::string& resource,
                            std::uint8_t exception_type, std::vector<std::string> values,
                            const std::string& scene_file, ModuleType module_type, ExceptionOp op) {
  auto request = exception_request(resource_type, resource, exception_type, std::move(values), module_type);
  if (!request) return Result<void>(std::move(request).error());
  return apply_exception_edit(s, *request, scene_file, op);
}

// ---- the C records ----

namespace {

// One exception as the reader finds it.
struct ExceptionEntry {
  std::string name;
  const TextList* values;
};

// Uses malloc so the C side and free_exception_records can release the copy with free. Gives null
// when the allocation fails.
char* c_copy(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

Result<void> fill_record(ExceptionPolicyRecord& record, const ExceptionEntry& entry) {
  // A string with an embedded zero byte would be cut short as a C string, so it is refused
  // instead.
  if (entry.name.find('\0') != std::string::npos)
    return Error::message("nul byte found in provided data").context("convert name failed");
  record.name = c_copy(entry.name);
  if (record.name == nullptr) return SceneError::general("alloc failed");
  const std::size_t n = entry.values->size();
  // With no values, `values` stays null from the zeroed array, and value_count is 0.
  if (n > 0) {
    record.values = static_cast<char**>(std::calloc(n, sizeof(char*)));
    if (record.values == nullptr) return SceneError::general("alloc failed");
  }
  // The count is set before the copies, so a failure part-way leaves a record
  // free_exception_records can still walk. Its unfilled slots are null from calloc, and free of
  // null does nothing.
  record.value_count = n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& value = (*entry.values)[i];
    if (value.find('\0') != std::string::npos)
      return Error::message("nul byte found in provided data").context("convert CString failed");
    record.values[i] = c_copy(value);
    if (record.values[i] == nullptr) return SceneError::general("alloc failed");
  }
  return ok();
}

}  // namespace

Result<ExceptionPolicyRecord*> load_exception_records(Services& s, ModuleType module_type,
                                                      const std::string& scene_file, int* count) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return std::move(scene).error().context("load json data failed");
  const Module* module = scene->find_module(scene::module_type_key(module_type));
  if (module == nullptr) return SceneError::general("root module not found");

  std::vector<ExceptionEntry> entries;
  for (const auto& variable : module->variables) {
    // Only path_package variables whose names decode to a string become records. Other variables,
    // and names that decode to anything else, are skipped.
    const TextList* values = variable.value.get_if<VariableKind::PathPackage>();
    if (values == nullptr) continue;
    auto decoded = decode_exception_var_name(variable.name);
    if (auto* text = std::get_if<std::string>(&decoded)) entries.push_back({std::move(*text), values});
  }
  // A module without exceptions is an error rather than an empty array, so success always returns
  // a non-null array with a positive count.
  if (entries.empty()) return SceneError::general("no exception data");
  // The count is an int in the C interface.
  if (entries.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return SceneError::general("alloc failed");

  // calloc zeroes every record, so the name and values pointers of records not yet filled are
  // null.
  auto* records = static_cast<ExceptionPolicyRecord*>(std::calloc(entries.size(), sizeof(ExceptionPolicyRecord)));
  if (records == nullptr) return SceneError::general("alloc failed");
  const int n = static_cast<int>(entries.size());
  for (int i = 0; i < n; ++i) {
    auto filled = fill_record(records[i], entries[static_cast<std::size_t>(i)]);
    if (!filled) {
      // Every record not yet filled is still zero, so the whole array can go.
      free_exception_records(records, n);
      return std::move(filled).error();
    }
  }
  *count = n;
  return records;
}

void free_exception_records(ExceptionPolicyRecord* records, int count) noexcept {
  // Every record up to `count` is walked, filled or not, because zeroed records only lead to frees
  // of null.
  if (records == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) {
    ExceptionPolicyRecord& record = records[i];
    std::free(record.name);
    if (record.values != nullptr) {
      for (std::uint64_t j = 0; j < record.value_count; ++j) std::free(record.values[j]);
      std::free(record.values);
    }
  }
  std::free(records);
}

}  // namespace pexar::lib
