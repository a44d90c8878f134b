// The C exports of module status, framework status, the sm state, the initial
// policy and the sm callers.
#include <pexar_scene.h>

#include <pexar/lib/module_status.hpp>

using pexar::lib::system_services;
namespace lib = pexar::lib;

// Each export passes its C arguments with system_services() to the pexar::lib function and returns
// its int result unchanged. module_type and status are passed as plain ints, with no range check
// in this layer.
int pexar_scene_set_module_status(int module_type, int status) noexcept {
  return lib::set_module_status(system_services(), module_type, status);
}
int pexar_scene_set_multi_module_status(int module_type, int status, int sync) noexcept {
  return lib::set_multi_module_status(system_services(), module_type, status, sync);
}
int pexar_scene_get_module_status(int module_type) noexcept {
  return lib::get_module_status(system_services(), module_type);
}
// The status is read from the JSON by its own lib function, separate from get_module_status.
int pexar_scene_get_module_status_from_json(int module_type) noexcept {
  return lib::get_module_status_from_json(system_services(), module_type);
}
int pexar_scene_get_sm_status(void) noexcept { return lib::get_sm_status(system_services()); }
// setstatus and getstatus map to the framework-status functions; setstatus also passes on the
// effective time.
int pexar_scene_setstatus(int status, int effective_time) noexcept {
  return lib::set_framework_status(system_services(), status, effective_time);
}
int pexar_scene_getstatus(void) noexcept { return lib::get_framework_status(system_services()); }
int pexar_scene_compile_init_policy(void) noexcept { return lib::compile_init_policy(system_services()); }
// Authorised sm callers are added and removed by path.
int pexar_scene_sm_add_authorized_caller(const char* path) noexcept {
  return lib::sm_add_authorized_caller(system_services(), path);
}
int pexar_scene_sm_remove_authorized_caller(const char* path) noexcept {
  return lib::sm_remove_authorized_caller(system_services(), path);
}
