// The C exports of the plain protection lists: add, remove, add or remove several
// values, read the list. Each is one line over its row in list_rows.hpp.
#include <pexar_scene.h>

#include "list_exports.hpp"

using namespace pexar::lib::exports;

// Each export names its row in list_rows.hpp by its own name without the pexar_scene_ prefix. The
// row is found while compiling, so a misspelt name, or a batch whose count type differs from the
// row's, fails the build.
int pexar_scene_exectl_add_file_in_permissive(const char* path) noexcept {
  return change<"exectl_add_file_in_permissive">(path);
}
// The remove row does not normalise a path that no longer exists, so for a deleted file the caller
// must pass the text as it is stored in the list.
int pexar_scene_exectl_remove_file_from_permissive(const char* path) noexcept {
  return change<"exectl_remove_file_from_permissive">(path);
}
// The package list constants name no path form and carry the package value kind, so package values
// are not path-normalised.
int pexar_scene_exectl_add_package_in_permissive(const char* package) noexcept {
  return change<"exectl_add_package_in_permissive">(package);
}
int pexar_scene_exectl_remove_package_from_permissive(const char* package) noexcept {
  return change<"exectl_remove_package_from_permissive">(package);
}
// The exclude list holds paths, but its variable is tagged with the func value kind; its paths are
// normalised like those of the permissive file list.
int pexar_scene_exectl_add_exclude_file_for_permissive(const char* path) noexcept {
  return change<"exectl_add_exclude_file_for_permissive">(path);
}
int pexar_scene_exectl_remove_exclude_file_from_permissive(const char* path) noexcept {
  return change<"exectl_remove_exclude_file_from_permissive">(path);
}
// The exectl batches take a size_t count, where the filectl and taskctl batches take an int. The
// file batches accept a count of 0 but reject a list that converts to nothing.
int pexar_scene_exectl_multi_add_file_in_permissive(const char** paths, std::size_t count) noexcept {
  return batch<"exectl_multi_add_file_in_permissive">(paths, count);
}
int pexar_scene_exectl_multi_remove_file_from_permissive(const char** paths, std::size_t count) noexcept {
  return batch<"exectl_multi_remove_file_from_permissive">(paths, count);
}
// The package batches reject a count of 0 at once with -1. An empty converted list is also
// rejected, with the text about converting package info.
int pexar_scene_exectl_multi_add_package_in_permissive(const char** packages, std::size_t count) noexcept {
  return batch<"exectl_multi_add_package_in_permissive">(packages, count);
}
int pexar_scene_exectl_multi_remove_package_from_permissive(const char** packages, std::size_t count) noexcept {
  return batch<"exectl_multi_remove_package_from_permissive">(packages, count);
}
// A getter reads the row's whole list and reports its length through count; the getter rows carry
// no audit object.
char** pexar_scene_exectl_get_policy_for_file_permissive(int* count) noexcept {
  return get<"exectl_get_policy_for_file_permissive">(count);
}
char** pexar_scene_exectl_get_policy_for_package_permissive(int* count) noexcept {
  return get<"exectl_get_policy_for_package_permissive">(count);
}
char** pexar_scene_exectl_get_exclude_file_policy_from_permissive(int* count) noexcept {
  return get<"exectl_get_exclude_file_policy_from_permissive">(count);
}

int pexar_scene_filectl_add_by_path(const char* path) noexcept { return change<"filectl_add_by_path">(path); }
int pexar_scene_filectl_remove_by_path(const char* path) noexcept { return change<"filectl_remove_by_path">(path); }
// The single package edits send no audit record, while the filectl package batches below audit
// with the filectl package object.
int pexar_scene_filectl_add_by_pkg(const char* package) noexcept { return change<"filectl_add_by_pkg">(package); }
int pexar_scene_filectl_remove_by_pkg(const char* package) noexcept { return change<"filectl_remove_by_pkg">(package); }
int pexar_scene_filectl_multi_add_by_path(const char** paths, int count) noexcept {
  return batch<"filectl_multi_add_by_path">(paths, count);
}
int pexar_scene_filectl_multi_remove_by_path(const char** paths, int count) noexcept {
  return batch<"filectl_multi_remove_by_path">(paths, count);
}
// An empty converted package list is not rejected here. The add and remove rows differ only in the
// third flag of their EmptyBatch, whose effect lies in str_list_multi_change.
int pexar_scene_filectl_multi_add_by_pkg(const char** packages, int count) noexcept {
  return batch<"filectl_multi_add_by_pkg">(packages, count);
}
int pexar_scene_filectl_multi_remove_by_pkg(const char** packages, int count) noexcept {
  return batch<"filectl_multi_remove_by_pkg">(packages, count);
}
char** pexar_scene_filectl_get_policy(int* count) noexcept { return get<"filectl_get_policy">(count); }
char** pexar_scene_filectl_get_pkg_policy(int* count) noexcept { return get<"filectl_get_pkg_policy">(count); }

// Module names carry the kmod value kind; module file paths go through kmodctl.cpp instead.
int pexar_scene_kmodctl_add_by_name(const char* name) noexcept { return change<"kmodctl_add_by_name">(name); }
int pexar_scene_kmodctl_remove_by_name(const char* name) noexcept { return change<"kmodctl_remove_by_name">(name); }
char** pexar_scene_kmodctl_get_policy(int* count) noexcept { return get<"kmodctl_get_policy">(count); }

// Unlike the filectl path list, the netctl path list constant names no normalised form.
int pexar_scene_netctl_add_by_path(const char* path) noexcept { return change<"netctl_add_by_path">(path); }
int pexar_scene_netctl_remove_by_path(const char* path) noexcept { return change<"netctl_remove_by_path">(path); }
int pexar_scene_netctl_add_by_package(const char* package) noexcept { return change<"netctl_add_by_package">(package); }
int pexar_scene_netctl_remove_by_package(const char* package) noexcept {
  return change<"netctl_remove_by_package">(package);
}
char** pexar_scene_netctl_get_path_policy(int* count) noexcept { return get<"netctl_get_path_policy">(count); }
char** pexar_scene_netctl_get_package_policy(int* count) noexcept { return get<"netctl_get_package_policy">(count); }

// These edit the zive list, which its list constant places in the caller's zive scene file.
int pexar_scene_pblkctl_add_by_path(const char* path) noexcept { return change<"pblkctl_add_by_path">(path); }
int pexar_scene_pblkctl_remove_by_path(const char* path) noexcept { return change<"pblkctl_remove_by_path">(path); }
char** pexar_scene_pblkctl_get_policy(int* count) noexcept { return get<"pblkctl_get_policy">(count); }

int pexar_scene_static_measure_add_by_path(const char* path) noexcept {
  return change<"static_measure_add_by_path">(path);
}
int pexar_scene_static_measure_remove_by_path(const char* path) noexcept {
  return change<"static_measure_remove_by_path">(path);
}
// Kernel-module files for static measurement have their own list and audit object, separate from
// plainly measured files.
int pexar_scene_static_measure_add_by_kmod_file(const char* path) noexcept {
  return change<"static_measure_add_by_kmod_file">(path);
}
int pexar_scene_static_measure_remove_by_kmod_file(const char* path) noexcept {
  return change<"static_measure_remove_by_kmod_file">(path);
}
char** pexar_scene_static_measure_get_policy_for_path(int* count) noexcept {
  return get<"static_measure_get_policy_for_path">(count);
}
char** pexar_scene_static_measure_get_policy_for_kmod_file(int* count) noexcept {
  return get<"static_measure_get_policy_for_kmod_file">(count);
}

int pexar_scene_taskctl_add_by_path(const char* path) noexcept { return change<"taskctl_add_by_path">(path); }
int pexar_scene_taskctl_remove_by_path(const char* path) noexcept { return change<"taskctl_remove_by_path">(path); }
// The taskctl batches pass an empty converted list on instead of rejecting it.
int pexar_scene_taskctl_multi_add_by_path(const char** paths, int count) noexcept {
  return batch<"taskctl_multi_add_by_path">(paths, count);
}
int pexar_scene_taskctl_multi_remove_by_path(const char** paths, int count) noexcept {
  return batch<"taskctl_multi_remove_by_path">(paths, count);
}
char** pexar_scene_taskctl_get_policy(int* count) noexcept { return get<"taskctl_get_policy">(count); }

// Callers and callees are edited here as path lists, but they are read back through value_get
// rows, which read the scene as a JSON document.
int pexar_scene_accessctl_add_caller(const char* name) noexcept { return change<"accessctl_add_caller">(name); }
int pexar_scene_accessctl_remove_caller(const char* name) noexcept { return change<"accessctl_remove_caller">(name); }
int pexar_scene_accessctl_add_callee(const char* path) noexcept { return change<"accessctl_add_callee">(path); }
int pexar_scene_accessctl_remove_callee(const char* path) noexcept { return change<"accessctl_remove_callee">(path); }
