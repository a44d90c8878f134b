// The C exports of execution control.
#include <pexar_scene.h>

#include <pexar/exectl/strategy.hpp>
#include <pexar/exectl/wlist.hpp>

using pexar::lib::system_services;
namespace exectl = pexar::exectl;

// Both strategy pairs use the same set and get helpers. They differ only in the key constant,
// kVerificationStrategy or kTemporaryFilesStrategy.
int pexar_scene_exectl_set_strategy(int strategy) noexcept {
  return exectl::set_strategy(system_services(), exectl::kVerificationStrategy, strategy);
}
int pexar_scene_exectl_get_strategy(void) noexcept {
  return exectl::get_strategy(system_services(), exectl::kVerificationStrategy);
}
int pexar_scene_exectl_set_temporaryctl_strategy(int strategy) noexcept {
  return exectl::set_strategy(system_services(), exectl::kTemporaryFilesStrategy, strategy);
}
int pexar_scene_exectl_get_temporaryctl_strategy(void) noexcept {
  return exectl::get_strategy(system_services(), exectl::kTemporaryFilesStrategy);
}

// ---- the execution whitelist and attributes ----
using namespace pexar::exectl;

// Each change export passes one row of kWlistChanges. The row carries the daemon method, how the
// path argument is converted and how the daemon reply maps to the return value. A test checks that
// there are exactly 17 rows, one per change export, so a new change export needs a new row.
int pexar_scene_exectl_xattr_set(const char* path) noexcept { return wlist_change(system_services(), kXattrSet, path); }
// The array forms take an int count. A null array or a negative count returns -1 without a daemon
// call. For kXattrMultiSet, a count of 0 sends the empty list.
int pexar_scene_exectl_xattr_multi_set(const char** paths, int count) noexcept {
  return wlist_change(system_services(), kXattrMultiSet, paths, count);
}
int pexar_scene_exectl_xattr_set_for_dir(const char* dir) noexcept {
  return wlist_change(system_services(), kXattrSetForDir, dir);
}
int pexar_scene_exectl_xattr_clear(const char* path) noexcept {
  return wlist_change(system_services(), kXattrClear, path);
}
// Some array rows are strict and others lenient. Multi clear and multi add refuse any null entry
// with -1, while multi delete drops null entries and multi update sends invalid UTF-8 as U+FFFD.
int pexar_scene_exectl_xattr_multi_clear(const char** paths, int count) noexcept {
  return wlist_change(system_services(), kXattrMultiClear, paths, count);
}
int pexar_scene_exectl_xattr_clear_for_dir(const char* dir) noexcept {
  return wlist_change(system_services(), kXattrClearForDir, dir);
}
int pexar_scene_exectl_wlist_add(const char* path) noexcept { return wlist_change(system_services(), kWlistAdd, path); }
int pexar_scene_exectl_wlist_multi_add(const char** paths, int count) noexcept {
  return wlist_change(system_services(), kWlistMultiAdd, paths, count);
}
int pexar_scene_exectl_wlist_add_by_dir(const char* dir) noexcept {
  return wlist_change(system_services(), kWlistAddByDir, dir);
}
int pexar_scene_exectl_wlist_update(const char* path) noexcept {
  return wlist_change(system_services(), kWlistUpdate, path);
}
int pexar_scene_exectl_wlist_multi_update(const char** paths, int count) noexcept {
  return wlist_change(system_services(), kWlistMultiUpdate, paths, count);
}
int pexar_scene_exectl_wlist_update_by_dir(const char* dir) noexcept {
  return wlist_change(system_services(), kWlistUpdateByDir, dir);
}
int pexar_scene_exectl_wlist_delete(const char* path) noexcept {
  return wlist_change(system_services(), kWlistDelete, path);
}
int pexar_scene_exectl_wlist_multi_delete(const char** paths, int count) noexcept {
  return wlist_change(system_services(), kWlistMultiDelete, paths, count);
}
int pexar_scene_exectl_wlist_delete_by_dir(const char* dir) noexcept {
  return wlist_change(system_services(), kWlistDeleteByDir, dir);
}
// Only the status rows take the extra status int, which is sent after the path or list.
int pexar_scene_exectl_wlist_change_status(const char* path, int status) noexcept {
  return wlist_change(system_services(), kWlistChangeStatus, path, status);
}
int pexar_scene_exectl_wlist_multi_change_status(const char** paths, int count, int status) noexcept {
  return wlist_change(system_services(), kWlistMultiChangeStatus, paths, count, status);
}

// The readers return arrays that are released with free_exectl_wlist_items and the same count.
// Entries holding a NUL byte are skipped, so count can be 0 with a non-null array. On failure,
// NULL comes back with count untouched.
WlistItemRecord* exectl_wlist_item_load_all(size_t* count) noexcept { return load_all(system_services(), count); }
WlistItemRecord* exectl_wlist_item_load(const char* key, size_t* count) noexcept {
  return load(system_services(), key, count);
}
WlistItemRecord* exectl_wlist_load_item_by_path(const char* path) noexcept {
  return load_item_by_path(system_services(), path);
}
// The hash text is released with free(). xattr_by_path returns NULL when the attribute holds a NUL
// byte.
char* pexar_scene_exectl_wlist_get_hash_by_path(const char* path) noexcept {
  return hash_by_path(system_services(), path);
}
char* exectl_xattr_get_by_path(const char* path) noexcept { return xattr_by_path(system_services(), path); }
// Both frees accept NULL, and free_items skips text fields already set to NULL.
void free_exectl_wlist_items(WlistItemRecord* items, size_t count) noexcept { free_items(items, count); }
void free_exectl_wlist_item(WlistItemRecord* item) noexcept { free_item(item); }
