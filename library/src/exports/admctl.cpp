// The C exports of the admin command lists of the global scene.
#include <pexar_scene.h>

#include "list_exports.hpp"

using namespace pexar::lib::exports;
using pexar::lib::rows::kDenyAllIndex;

// The deny-all exports are the per-user exports with the index fixed to kDenyAllIndex. Each one
// passes its own export name as the template argument, so the index and that name are the only
// differences between the deny-all and per-user forms.
int pexar_scene_admctl_add_path_for_deny_all_user(const char* path) noexcept {
  return admin_change<"admctl_add_path_for_deny_all_user">(kDenyAllIndex, path);
}
int pexar_scene_admctl_remove_path_from_deny_all_user(const char* path) noexcept {
  return admin_change<"admctl_remove_path_from_deny_all_user">(kDenyAllIndex, path);
}
char** pexar_scene_admctl_get_deny_all_policy(int* count) noexcept {
  return admin_get<"admctl_get_deny_all_policy">(kDenyAllIndex, count);
}
// The caller's index goes to the same helper unchanged. This file does no range check on it.
int pexar_scene_admctl_add_path_for_user(int index, const char* path) noexcept {
  return admin_change<"admctl_add_path_for_user">(index, path);
}
int pexar_scene_admctl_remove_path_from_user(int index, const char* path) noexcept {
  return admin_change<"admctl_remove_path_from_user">(index, path);
}
char** pexar_scene_admctl_get_user_policy(int index, int* count) noexcept {
  return admin_get<"admctl_get_user_policy">(index, count);
}
