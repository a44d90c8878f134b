// The C exports of kernel-module protection by module file.
#include <pexar_scene.h>

#include <pexar/kmodctl/kmod.hpp>

using pexar::lib::system_services;
namespace kmodctl = pexar::kmodctl;

// These call kmodctl's own functions rather than a list row: the entry is given by module file
// path, and the name lookup returns kmodctl's char pointer unchanged.
int pexar_scene_kmodctl_add_by_path(const char* path) noexcept {
  return kmodctl::add_by_path(system_services(), path);
}
int pexar_scene_kmodctl_remove_by_path(const char* path) noexcept {
  return kmodctl::remove_by_path(system_services(), path);
}
char* pexar_scene_get_module_name_from_ko_path(const char* path) noexcept {
  return kmodctl::module_name_from_ko_path(system_services(), path);
}
