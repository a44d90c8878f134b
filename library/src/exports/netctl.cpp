// The C exports of the network no-alarm lists, where the value (a path or a
// package name) chooses the list.
#include <pexar_scene.h>

#include "list_exports.hpp"

using namespace pexar::lib::exports;

int pexar_scene_netctl_add_path_or_pkg_to_no_alarm(const char* value) noexcept {
  return no_alarm_change<"netctl_add_path_or_pkg_to_no_alarm">(value);
}
int pexar_scene_netctl_remove_path_or_pkg_from_no_alarm(const char* value) noexcept {
  return no_alarm_change<"netctl_remove_path_or_pkg_from_no_alarm">(value);
}
int pexar_scene_netctl_path_or_pkg_exists_in_no_alarm(const char* value) noexcept { return no_alarm_has(value); }
