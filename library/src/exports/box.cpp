// The C exports of user boxes and user protection.
#include <pexar_scene.h>

#include <pexar/boxctl/boxes.hpp>

using pexar::lib::system_services;
namespace box = pexar::boxctl;

// Each box export hands its arguments unchanged to the boxctl function of the same role, with
// system_services() as the services object. The result comes back as is, so the result codes are
// defined by boxctl.
int pexar_scene_box_set_attr(const char* username, const char* name, int attr) noexcept {
  return box::box_set_attr(system_services(), username, name, attr);
}
int pexar_scene_box_get_attr(const char* username, const char* name) noexcept {
  return box::box_get_attr(system_services(), username, name);
}
int pexar_scene_box_remove_box(const char* username, const char* name) noexcept {
  return box::box_remove_box(system_services(), username, name);
}
// The protection calls take only a user name, unlike the attribute and removal calls above, which
// also take a box name.
int pexar_scene_box_add_user_protect(const char* username) noexcept {
  return box::box_add_user_protect(system_services(), username);
}
int pexar_scene_box_remove_user_protect(const char* username) noexcept {
  return box::box_remove_user_protect(system_services(), username);
}
int pexar_scene_box_is_user_protected(const char* username) noexcept {
  return box::box_is_user_protected(system_services(), username);
}
