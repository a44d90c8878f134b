// The protected users of the security-centre scene: their box directories as a
// whole are guarded by the generated policy.
#include <algorithm>

#include <pexar/lib/args.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>

#include "box_scene.hpp"

namespace pexar::boxctl {

namespace {

// A scene that cannot be loaded.

struct UserPlace {
  // Pointers into a loaded scene: the boxctl module, so an edit can mark it changed, and its list
  // of protected user names.
  scene::Module* module = nullptr;
  scene::TextList* users = nullptr;
};

// The module "boxctl" and the user names of its first variable "user_protect".
Result<UserPlace> protected_users(scene::Policy& scene, std::string context) {
  // A missing module fails with a plain message, not a SceneError. A missing variable, or one that
  // does not hold user names, fails as variable_not_found under `context`.
  scene::Module* module = scene.find_module(kBoxModule);
  if (module == nullptr) return Error::message("box module not found");
  scene::Variable* variable = module->find_variable(kUserProtectVariable);
  auto* users = variable == nullptr ? nullptr : variable->value.get_if<scene::VariableKind::Username>();
  if (users == nullptr) return Error(SceneError::variable_not_found(kUserProtectVariable)).context(std::move(context));
  return UserPlace{module, users};
}

// Shared by the add and remove exports; `edit` picks both the list change and the logged
// operation.
int user_protect_change(Services& s, const char* username, Edit edit) noexcept {
  const bool add = edit == Edit::Add;
  return lib::change_export(s, LogObject::Boxctl, add ? LogOperation::Add : LogOperation::Remove,
                            [&]() -> ChangeOutcome {
                              if (username == nullptr) return early(kCodeInvalidArgument);
                              // The scene is loaded before the name is converted. A failed load
                              // therefore answers kCodeFailed, after a syslog line, even when the
                              // name is not UTF-8.
                              auto scene = s.load_policy(kSceneFile);
                              if (!scene) {
                                s.write_syslog(lib::kLevelError,
                                               std::string(add ? "failed to add" : "failed to remove") +
                                                   " boxctl user protect: " + scene.error().short_form());
                                return early(lib::kCodeFailed);
                              }
                              auto name = lib::c_str_to_string(username);
                              if (!name) return early(lib::to_code(s, name));
                              if (lib::name_refused(s, *name, "invalid username for boxctl user protect: "))
                                return early(kCodeInvalidArgument);
                              if (auto edited = edit_user_protect(*scene, edit, *name); !edited) return edited;
                              // The save's result comes back with no context of its own.
                              return lib::save_scene_policy(s, kSceneFile, *scene);
                            });
}

}  // namespace

Result<void> edit_user_protect(scene::Policy& scene, Edit edit, const std::string& username) {
  auto place = protected_users(scene, "when operating user protect list");
  if (!place) return std::move(place).error();
  scene::TextList& users = *place->users;
  auto it = std::find(users.begin(), users.end(), username);
  // Adds only an absent name, and removes only the first occurrence of a present one.
  if (edit == Edit::Add && it == users.end()) users.push_back(username);
  if (edit == Edit::Remove && it != users.end()) users.erase(it);
  // The module is marked changed even when the list is unchanged. Adding u1 to [u1] returns ok,
  // and user_protect_change then saves the scene all the same.
  place->module->section_changed = true;
  return ok();
}

int box_add_user_protect(Services& s, const char* username) noexcept {
  return user_protect_change(s, username, Edit::Add);
}
int box_remove_user_protect(Services& s, const char* username) noexcept {
  return user_protect_change(s, username, Edit::Remove);
}

// Answers 1 when the name is listed and 0 when it is not. A failed load answers kCodeFailed after
// logging its error chain, while name and list failures go through predicate_failure.
int box_is_user_protected(Services& s, const char* username) noexcept {
  return lib::int_export(s, [&]() -> int {
    if (username == nullptr) return kCodeInvalidArgument;
    auto scene = s.load_policy(kSceneFile);
    if (!scene) {
      lib::log_error_chain(s, scene.error());
      return lib::kCodeFailed;
    }
    auto name = lib::c_str_to_string(username);
    if (!name) return predicate_failure(lib::to_code(s, name));
    auto place = protected_users(*scene, "when reading user protect list");
    if (!place) return predicate_failure(lib::audit_to_code(s, place, LogObject::Boxctl, LogOperation::Get));
    // The Get audit record is sent once the list is found and before the lookup, so it is the same
    // for both answers.
    lib::send_audit_record(s, LogObject::Boxctl, LogOperation::Get, nullptr);
    const scene::TextList& users = *place->users;
    return std::find(users.begin(), users.end(), *name) != users.end() ? 1 : 0;
  }, lib::kCodeFailed);
}

}  // namespace pexar::boxctl
