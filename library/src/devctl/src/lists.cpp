/*
 * Edits and reads the devctl module's list variables: sub-type lists per device class and perm,
 * device-id lists per perm, and the network-card disable list. Edits work on a loaded
 * scene::Policy. find_variable locates the variable by its dotted path, then the entry or value is
 * added or removed, and the module's section_changed is set for type and device-id lists. Placing
 * an item in one perm's list also removes it from every other perm's list, so an entry moves
 * between lists instead of being listed twice. Reads bypass the policy and walk the scene's JSON
 * document through devctl_variable_value.
 */
#include "pexar/devctl/lists.hpp"

#include <algorithm>
#include <type_traits>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/scene/scene_json.hpp>

#include "port.hpp"

namespace pexar::lib::devctl {

using nlohmann::json;
using scene::Netcard;
using scene::Pvid;
using scene::VariableKind;

namespace {

// The module and the first variable of the name that a dotted path leads to.
struct VariablePlace {
  // The module that the path's module parts lead to; it is never null in a place that
  // find_variable returns.
  scene::Module* module = nullptr;
  scene::Variable* variable = nullptr;  // nullptr: no variable of that name
  // The variable part of the path, kept for error texts even when no variable has that name.
  std::string name;
};

// Splits the path into module parts and a variable name. A missing module fails with a message
// that tells whether a nested module or the root one was not found; a missing variable is left for
// the caller to test.
Result<VariablePlace> find_variable(scene::Policy& policy, std::string_view path) {
  const VariablePath parts = split_variable_path(path);
  bool missing_nested = false;
  scene::Module* module = find_module_path(policy, parts.modules, &missing_nested);
  if (module == nullptr)
    return Error::message(missing_nested ? "failed to get current module name" : "failed to get root module name");
  return VariablePlace{module, module->find_variable(parts.variable), std::string(parts.variable)};
}

// How the errors of a device-id or network-card list name the list's kind.
template <class Entry>
constexpr std::string_view kEntryWord = std::is_same_v<Entry, Pvid> ? "pvid" : "netcard";

// Overloads that let edit_entry_list compare entries with the matching rule of their own kind.
bool same_entry(const Pvid& a, const Pvid& b) { return scene::same_device(a, b); }
bool same_entry(const Netcard& a, const Netcard& b) { return scene::same_card(a, b); }

// Edits the device-id or network-card list of the variable at `path`: add appends
// an entry that is not yet listed, remove takes out the first one that is the same.
template <VariableKind Kind, class Entry>
Result<VariablePlace> edit_entry_list(scene::Policy& policy, std::string_view path, const Entry& entry, bool remove) {
  auto place = find_variable(policy, path);
  if (!place) return std::move(place).error();
  const std::string word(kEntryWord<Entry>);
  // Null when there is no variable or when it holds a value of another kind; both cases report
  // variable_not_found.
  auto* list = place->variable == nullptr ? nullptr : place->variable->value.template get_if<Kind>();
  if (list == nullptr) return Error(SceneError::variable_not_found(place->name)).context("when matching " + word);
  // Only the first matching entry is found, so a remove takes out one entry even if several match.
  auto it = std::find_if(list->begin(), list->end(), [&](const Entry& e) { return same_entry(e, entry); });
  if (remove) {
    if (it == list->end())
      return Error(SceneError::value_not_exists(place->name, scene::debug_text(entry))).context("when removing " + word);
    list->erase(it);
  } else {
    if (it != list->end())
      return Error(SceneError::value_already_exists(place->name, scene::debug_text(entry)))
          .context("when adding " + word);
    list->push_back(entry);
  }
  // The place is handed back so that the caller can mark its module as changed.
  return place;
}

// $.modules.devctl.variables[? @.name == "<name>"] followed by `steps` times
// ".value": the first variable of that name from which every step leads on.
const json* devctl_variable_value(const json& document, const std::string& name, int steps) {
  // A member lookup that passes null along: a null value, a non-object value or a missing key
  // gives null, so the chain below needs no checks between steps.
  auto member = [](const json* value, const char* key) -> const json* {
    if (value == nullptr || !value->is_object()) return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
  };
  const json* variables = member(member(member(&document, "modules"), "devctl"), "variables");
  // is_structured also admits an object, and iterating an object visits its member values.
  if (variables == nullptr || !variables->is_structured()) return nullptr;
  for (const json& variable : *variables) {
    const json* variable_name = member(&variable, "name");
    if (variable_name == nullptr || !variable_name->is_string() || variable_name->get_ref<const std::string&>() != name)
      continue;
    const json* at = &variable;
    // With steps 2 this reaches variable["value"]["value"]. A same-named variable that lacks any
    // step is passed over, and the search goes on with the next variable of that name.
    for (int i = 0; i < steps && at != nullptr; ++i) at = member(at, "value");
    if (at != nullptr) return at;
  }
  return nullptr;
}

// The entries of a device-id or network-card list read from the caller's scene.
template <class Entry, class ReadAll>
Result<std::vector<Entry>> query_entries(Services& s, const std::string& scene_file, const std::string& name,
                                         ReadAll read_all) {
  const std::string word(kEntryWord<Entry>);
  auto document = load_scene_document(s, scene_file);
  if (!document) return std::move(document).error().context("when loading " + word + " variables");
  // Device-id and network-card lists sit two value levels below the variable; anything other than
  // an array there counts as a missing variable.
  const json* list = devctl_variable_value(*document, name, 2);
  if (list == nullptr || !list->is_array())
    return Error(SceneError::variable_not_found(name)).context("when matching " + word + " variable");
  return read_all(*list);
}

}  // namespace

// The dotted path of a class's list for a perm: the devctl module name, a dot, then the variable
// name.
std::string type_list_path(std::int32_t class_number, Perm perm) {
  return std::string(kDevctlModule) + "." + scene::type_list_variable_name(class_number, perm);
}

std::string pvid_list_path(Perm perm) {
  return std::string(kDevctlModule) + "." + scene::pvid_list_variable_name(perm);
}

// visit_device_class picks the sub-type enum of the class; a code that this enum does not know
// gives nullopt.
std::optional<std::string> device_sub_type_name(std::int32_t class_number, std::int32_t sub_type) {
  return scene::visit_device_class(class_number, [&]<class Type>(std::type_identity<Type>) -> std::optional<std::string> {
    auto value = scene::sub_type_from_code<Type>(sub_type);
    if (!value) return std::nullopt;
    return std::string(scene::sub_type_name(*value));
  });
}

// Adds a value that is not yet present, or removes the first equal one. The error names the
// variable and the value's sub-type name and carries no context.
template <class Type>
Result<void> edit_type_values(std::vector<Type>& values, std::string_view variable, Type value, bool remove) {
  auto it = std::find(values.begin(), values.end(), value);
  const std::string_view text = scene::sub_type_name(value);
  if (remove) {
    if (it == values.end()) return SceneError::value_not_exists(variable, text);
    values.erase(it);
  } else {
    if (it != values.end()) return SceneError::value_already_exists(variable, text);
    values.push_back(value);
  }
  return ok();
}
// Explicit instantiations for the three kinds of sub type, so other files can call the template
// that is defined here.
template Result<void> edit_type_values(std::vector<scene::InterfaceType>&, std::string_view, scene::InterfaceType, bool);
template Result<void> edit_type_values(std::vector<scene::DeviceType>&, std::string_view, scene::DeviceType, bool);
template Result<void> edit_type_values(std::vector<scene::UsbType>&, std::string_view, scene::UsbType, bool);

Result<void> update_device_type_list(scene::Policy& policy, std::string_view path, std::string_view sub_type,
                                     std::int32_t class_number, bool remove) {
  auto place = find_variable(policy, path);
  if (!place) return std::move(place).error();
  // The variable must be of the DeviceClass kind; any other kind, or no variable at all, fails.
  auto* device_class =
      place->variable == nullptr ? nullptr : place->variable->value.get_if<VariableKind::DeviceClass>();
  if (device_class == nullptr)
    return Error(SceneError::variable_not_found(place->name)).context("device_class not found");
  return scene::visit_device_class(class_number, [&]<class Type>(std::type_identity<Type>) -> Result<void> {
    auto* values = std::get_if<std::vector<Type>>(&device_class->types);
    auto value = scene::parse_sub_type<Type>(sub_type);
    // Fails when the variable's types hold another class's kind of value, or when the text names
    // no sub type of this class. Both cases report variable_not_found with the sub-type text.
    if (values == nullptr || !value)
      return Error(SceneError::variable_not_found(sub_type)).context("when matching variable " + place->name);
    auto edited = edit_type_values(*values, place->name, *value, remove);
    if (!edited)
      return std::move(edited).error().context("when operating devctl " +
                                               std::string(scene::device_class_kind_name(class_number)) + " data");
    // Set only after a successful edit, so a failed edit leaves the module unmarked.
    place->module->section_changed = true;
    return ok();
  });
}

Result<void> update_pvid_list(scene::Policy& policy, std::string_view path, const Pvid& entry, bool remove) {
  auto place = edit_entry_list<VariableKind::Pvid>(policy, path, entry, remove);
  if (!place) return std::move(place).error();
  place->module->section_changed = true;
  return ok();
}

// Edits the fixed disable list; unlike update_pvid_list, it leaves the module's section_changed as
// it is.
Result<void> update_netcard_list(scene::Policy& policy, const Netcard& card, bool remove) {
  const std::string path = std::string(kDevctlModule) + "." + std::string(scene::kNetcardDisableList);
  auto place = edit_entry_list<VariableKind::Netcard>(policy, path, card, remove);
  if (!place) return std::move(place).error();
  return ok();
}

// Edits the entry's own list, then removes the entry from every other perm's list. changed means
// the own edit succeeded, and moved means some other list lost the entry. For example, adding an
// entry under Disable that sits in the Enable list sets both changed and moved. With tolerant set,
// a failure whose root is an already-existing or missing value is passed over and the other lists
// are still cleared; any other failure returns before them.
Result<Placement> place_pvid_entry(scene::Policy& policy, const Pvid& entry, Perm perm, bool remove, bool tolerant) {
  Placement out;
  auto own = update_pvid_list(policy, pvid_list_path(perm), entry, remove);
  if (own) {
    out.changed = true;
  } else {
    Error failure = std::move(own).error().context("failed to update list data");
    const bool passed_over = tolerant && (failure.root_is(SceneErrorKind::ValueAreadyExists) ||
                                          failure.root_is(SceneErrorKind::ValueNotExists));
    if (!passed_over) return failure;
  }
  for (Perm other : scene::kAllPerms) {
    // Removing from a list that lacks the entry just fails, and that failure is ignored here.
    if (other != perm && update_pvid_list(policy, pvid_list_path(other), entry, true)) out.moved = true;
  }
  return out;
}

// Checks each item's class, perm and sub type, then loads, edits and saves the policy for that
// item alone. Each item therefore builds on the previous item's save, and a later invalid item
// leaves the earlier ones saved.
Result<void> update_type_items(Services& s, std::span<const DevctlTypeItem> items, bool remove) {
  auto scene_file = scene_file_for_caller(s, ModuleType::Devctl, true);
  if (!scene_file) return std::move(scene_file).error();
  for (const DevctlTypeItem& item : items) {
    if (!is_device_class(item.dev_type)) return SceneError::invalid_param("dev_type");
    const auto perm = scene::device_perm_from_code(item.perm);
    if (!perm) return SceneError::invalid_param("perm");
    const auto name = device_sub_type_name(item.dev_type, item.sub_type);
    if (!name) return SceneError::invalid_param("sub_type");
    auto policy = s.load_policy(*scene_file);
    if (!policy) return std::move(policy).error().context("failed to load json");
    // A sub type missing from its own list is no failure when it is being removed.
    auto own = update_device_type_list(*policy, type_list_path(item.dev_type, *perm), *name, item.dev_type, remove);
    // When removing, any failure of the own-list edit is ignored, so the other lists are still
    // cleared and the policy is saved.
    if (!own && !remove) return std::move(own).error().context("failed to update list data");
    for (Perm other : scene::kAllPerms) {
      // Failures here are discarded; removing from a list that lacks the sub type is no error for
      // this step.
      if (other != *perm)
        (void)update_device_type_list(*policy, type_list_path(item.dev_type, other), *name, item.dev_type, true);
    }
    if (auto saved = save_scene_policy(s, *scene_file, *policy); !saved)
      return std::move(saved).error().context("when updating type list");
  }
  return ok();
}

// Reads the classes in the given order and, within each class, the kListedPerms lists three value
// levels below the variable. Missing lists are passed over, and entries that are not strings or do
// not parse as a sub type of the class are skipped.
std::vector<DevctlTypeItem> read_type_list_items(const json& document, std::span<const std::int32_t> classes) {
  std::vector<DevctlTypeItem> out;
  for (std::int32_t class_number : classes) {
    for (Perm perm : kListedPerms) {
      const json* list = devctl_variable_value(document, scene::type_list_variable_name(class_number, perm), 3);
      if (list == nullptr || !list->is_array()) continue;
      for (const json& entry : *list) {
        if (!entry.is_string()) continue;
        auto sub_type = scene::visit_device_class(
            class_number, [&]<class Type>(std::type_identity<Type>) -> std::optional<std::int32_t> {
              auto value = scene::parse_sub_type<Type>(entry.get_ref<const std::string&>());
              if (!value) return std::nullopt;
              return static_cast<std::int32_t>(*value);
            });
        if (sub_type) out.push_back(DevctlTypeItem{class_number, *sub_type, static_cast<int>(perm)});
      }
    }
  }
  return out;
}

// Only a failed document load fails; a missing or malformed list just yields fewer items.
Result<std::vector<DevctlTypeItem>> collect_type_items(Services& s, const std::string& scene_file,
                                                       std::span<const std::int32_t> classes) {
  auto document = load_scene_document(s, scene_file);
  if (!document) return std::move(document).error();
  return read_type_list_items(*document, classes);
}

// The list variable of the perm, with its entries turned into Pvid values by pvid_items_from_json.
Result<std::vector<Pvid>> query_pvid_list(Services& s, const std::string& scene_file, Perm perm) {
  return query_entries<Pvid>(s, scene_file, scene::pvid_list_variable_name(perm),
                             [](const json& list) { return scene::pvid_items_from_json(list); });
}

// The network-card disable list, read the same way as the device-id lists.
Result<std::vector<Netcard>> query_netcard_list(Services& s, const std::string& scene_file) {
  return query_entries<Netcard>(s, scene_file, std::string(scene::kNetcardDisableList),
                                [](const json& list) { return scene::netcard_items_from_json(list); });
}

}  // namespace pexar::lib::devctl
