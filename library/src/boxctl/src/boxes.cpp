// The box list of the security-centre scene.
#include <algorithm>

#include <pexar/lib/args.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/scene/scene_json.hpp>

#include "box_scene.hpp"

namespace pexar::boxctl {

using scene::BoxItem;

namespace {

// Pointers into a loaded scene: the module, whose section_changed flag an edit sets, and the box
// items of its list variable. They stay valid only as long as that scene object lives.
struct BoxPlace {
  scene::Module* module = nullptr;
  std::vector<BoxItem>* list = nullptr;
};

// The module and its first variable "box_list", which must hold boxes.
Result<BoxPlace> box_list_of(scene::Policy& scene) {
  // A missing module fails as module_not_found. A missing variable, or one of another kind, fails
  // as variable_not_found under "when matching box".
  scene::Module* module = scene.find_module(kBoxModule);
  if (module == nullptr) return SceneError::module_not_found(kBoxModule);
  scene::Variable* variable = module->find_variable(scene::kBoxListVariable);
  auto* list = variable == nullptr ? nullptr : variable->value.get_if<scene::VariableKind::Box>();
  if (list == nullptr) return Error(SceneError::variable_not_found(scene::kBoxListVariable)).context("when matching box");
  return BoxPlace{module, list};
}

// Loads the scene, runs `edit` on its box list and saves the scene when it succeeds.
template <class EditList>
Result<void> edit_box_list(Services& s, EditList&& edit, std::string save_context) {
  // Load and lookup failures come back without `save_context`, which stands only over a failed
  // save. A failed edit returns before the module is marked or anything is saved, so the scene
  // file keeps its old content.
  auto scene = s.load_policy(kSceneFile);
  if (!scene) return std::move(scene).error();
  auto place = box_list_of(*scene);
  if (!place) return std::move(place).error();
  if (auto edited = edit(*place->list); !edited) return edited;
  place->module->section_changed = true;
  return with_context(lib::save_scene_policy(s, kSceneFile, *scene), std::move(save_context));
}

struct BoxNames {
  std::string username;
  std::string box;
};

// The two names as texts, or the code of the first that is not UTF-8.
Expected<BoxNames, int> box_names(Services& s, const char* username, const char* box) {
  auto user = lib::c_str_to_string(username);
  if (!user) return unexpected(lib::to_code(s, user));
  auto name = lib::c_str_to_string(box);
  if (!name) return unexpected(lib::to_code(s, name));
  return BoxNames{std::move(*user), std::move(*name)};
}

}  // namespace

Result<void> set_box_attr(Services& s, const BoxItem& item) {
  return edit_box_list(
      s,
      [&](std::vector<BoxItem>& list) -> Result<void> {
        // Only the first matching box is looked at. Example: with [A hide=false, B], setting A to
        // hide=true erases A and appends it, giving [B, A hide=true]. Setting A to hide=false
        // instead fails as ValueAreadyExists, and nothing is saved.
        auto it = std::find_if(list.begin(), list.end(), [&](const BoxItem& b) { return scene::same_box(b, item); });
        if (it != list.end()) {
          if (it->hide == item.hide)
            return Error(SceneError::value_already_exists(scene::kBoxListVariable, scene::debug_text(item)))
                .context("when adding box");
          list.erase(it);
        }
        list.push_back(item);
        return ok();
      },
      "when updating box list");
}

Result<void> remove_box(Services& s, const std::string& username, const std::string& box) {
  return edit_box_list(
      s,
      [&](std::vector<BoxItem>& list) -> Result<void> {
        const BoxItem wanted{username, box, false};
        auto it = std::find_if(list.begin(), list.end(), [&](const BoxItem& b) { return scene::same_box(b, wanted); });
        if (it == list.end())
          return Error(SceneError::value_not_exists(scene::kBoxListVariable, scene::debug_text(wanted)))
              .context("when removing box");
        // Only the first match is erased; any later box of the same user and name stays listed.
        list.erase(it);
        return ok();
      },
      "when removing box");
}

// Walks the raw JSON rather than a parsed scene. `member` yields null for a missing key or a
// non-object, so one null anywhere in the chain ends in nullptr without throwing.
const nlohmann::json* box_list_of_document(const nlohmann::json& document) {
  // $.modules.boxctl.variables[? @.name == "box_list"].value.value, first result.
  auto member = [](const nlohmann::json* object, std::string_view key) -> const nlohmann::json* {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
  };
  const nlohmann::json* variables = member(member(member(&document, "modules"), kBoxModule), "variables");
  // is_structured lets an object through as well as an array; the loop then visits the object's
  // values.
  if (variables == nullptr || !variables->is_structured()) return nullptr;
  for (const auto& variable : *variables) {
    const nlohmann::json* name = member(&variable, "name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>() != scene::kBoxListVariable) continue;
    const nlohmann::json* value = member(member(&variable, "value"), "value");
    // An entry named box_list without value.value is skipped. The first one that has it decides:
    // an array is returned, and anything else ends the search with nullptr.
    if (value == nullptr) continue;
    return value->is_array() ? value : nullptr;
  }
  return nullptr;
}

int box_set_attr(Services& s, const char* username, const char* box, int attr) noexcept {
  return lib::change_export(s, LogObject::Boxctl, LogOperation::Add, [&]() -> ChangeOutcome {
    // Checks run in this order: null pointers, the attribute, UTF-8, then the name filter. Each
    // refusal returns before the scene is loaded, and the export is logged as Add even when it
    // replaces a listed box.
    if (username == nullptr || box == nullptr) return early(kCodeInvalidArgument);
    if (attr != 0 && attr != 1) {
      s.write_syslog(lib::kLevelError, "invalid box attr: " + std::to_string(attr));
      return early(kCodeInvalidArgument);
    }
    auto names = box_names(s, username, box);
    if (!names) return early(names.error());
    if (lib::name_refused(s, names->username, "invalid username: ") ||
        lib::name_refused(s, names->box, "invalid box_name: "))
      return early(kCodeInvalidArgument);
    return set_box_attr(s, BoxItem{names->username, names->box, attr == 1});
  });
}

// A box that is not listed fails as ValueNotExists from remove_box, with nothing saved.
int box_remove_box(Services& s, const char* username, const char* box) noexcept {
  return lib::change_export(s, LogObject::Boxctl, LogOperation::Remove, [&]() -> ChangeOutcome {
    if (username == nullptr || box == nullptr) return early(kCodeInvalidArgument);
    auto names = box_names(s, username, box);
    if (!names) return early(names.error());
    return remove_box(s, names->username, names->box);
  });
}

// Reads the scene as plain JSON and answers 1 for a hidden box, 0 for a shown one, kCodeBoxMissing
// when nothing matches and kCodeBoxListUnreadable when the file or its list cannot be read.
int box_get_attr(Services& s, const char* username, const char* box) noexcept {
  return lib::int_export(s, [&]() -> int {
    if (username == nullptr || box == nullptr) return kCodeInvalidArgument;
    auto names = box_names(s, username, box);
    if (!names) return predicate_failure(names.error());
    auto document = with_context(s.load_json_value(kSceneFile), "when loading box list");
    const nlohmann::json* list = document ? box_list_of_document(*document) : nullptr;
    if (list == nullptr) {
      // The load error, or variable_not_found when the file loaded but has no array box_list, is
      // built only for the syslog line.
      const Error failure = document ? Error(SceneError::variable_not_found(scene::kBoxListVariable))
                                           .context("when matching box variable")
                                     : document.error();
      // The record names no cause; its failure is dropped.
      lib::send_audit_message(s, lib::kAuditFailure, LogObject::Boxctl, LogOperation::Get, "box list failed");
      s.write_syslog(lib::kLevelError, "failed to get box list: " + failure.short_form());
      return kCodeBoxListUnreadable;
    }
    const BoxItem wanted{names->username, names->box, false};
    for (const BoxItem& item : scene::box_items_from_json(*list))
      if (scene::same_box(item, wanted)) return item.hide ? 1 : 0;
    return kCodeBoxMissing;
  }, lib::kCodeFailed);
}

}  // namespace pexar::boxctl
