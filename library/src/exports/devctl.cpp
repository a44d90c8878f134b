// The C exports of device control.
#include <pexar_scene.h>

#include <pexar/devctl/exports.hpp>

using pexar::lib::system_services;
namespace devctl = pexar::lib::devctl;

// Add and remove come in pairs for three item kinds: type, pvid and netcard name. Each takes a
// caller-owned array and its int count and forwards both unchanged, with system_services() put in
// front.
int pexar_scene_add_devctl_by_type(const DevctlTypeItem* items, int count) noexcept {
  return devctl::add_by_type(system_services(), items, count);
}
int pexar_scene_remove_devctl_by_type(const DevctlTypeItem* items, int count) noexcept {
  return devctl::remove_by_type(system_services(), items, count);
}
int pexar_scene_add_devctl_by_pvid(const DevctlPvidItem* items, int count) noexcept {
  return devctl::add_by_pvid(system_services(), items, count);
}
int pexar_scene_remove_devctl_by_pvid(const DevctlPvidItem* items, int count) noexcept {
  return devctl::remove_by_pvid(system_services(), items, count);
}
int pexar_scene_add_devctl_by_netcard_name(const DevctlNetcardItem* items, int count) noexcept {
  return devctl::add_by_netcard_name(system_services(), items, count);
}
int pexar_scene_remove_devctl_by_netcard_name(const DevctlNetcardItem* items, int count) noexcept {
  return devctl::remove_by_netcard_name(system_services(), items, count);
}
// The getters return an array and write its length through count. What owns that array, and how it
// is released, is decided by the devctl functions, not here.
DevctlTypeItem* pexar_scene_get_devctl_all_types(int* count) noexcept {
  return devctl::get_all_types(system_services(), count);
}
DevctlTypeItem* pexar_scene_get_devctl_by_type(int dev_type, int* count) noexcept {
  return devctl::get_by_type(system_services(), dev_type, count);
}
DevctlPvidItem* pexar_scene_get_devctl_all_pvid(int* count) noexcept {
  return devctl::get_all_pvid(system_services(), count);
}
DevctlNetcardItem* pexar_scene_get_devctl_netcard(int* count) noexcept {
  return devctl::get_netcard(system_services(), count);
}
// The disabled queries forward the fields of one item rather than an array, and they return the
// devctl result directly.
int pexar_scene_devctl_is_type_disabled(int dev_type, int sub_type) noexcept {
  return devctl::is_type_disabled(system_services(), dev_type, sub_type);
}
// pid and vid stay unsigned all the way through. serial is passed on as the raw C string without a
// check here.
int pexar_scene_devctl_is_pvid_disabled(int usb_type, unsigned int pid, unsigned int vid,
                                        const char* serial) noexcept {
  return devctl::is_pvid_disabled(system_services(), usb_type, pid, vid, serial);
}
int pexar_scene_devctl_is_netcard_disabled(int netcard_type, const char* name) noexcept {
  return devctl::is_netcard_disabled(system_services(), netcard_type, name);
}
// The USB group permission and the alarm status each have a setter and a getter. Each forwards one
// int, or nothing for the getters.
int pexar_scene_devctl_set_usb_group_perm(int perm) noexcept {
  return devctl::set_usb_group_perm(system_services(), perm);
}
int pexar_scene_devctl_get_usb_group_perm(void) noexcept { return devctl::get_usb_group_perm(system_services()); }
int pexar_scene_devctl_set_alarm_status(int status) noexcept {
  return devctl::set_alarm_status(system_services(), status);
}
int pexar_scene_devctl_get_alarm_status(void) noexcept { return devctl::get_alarm_status(system_services()); }
// Reads device info into an array of DeviceInfoRecord and writes its length through count.
DeviceInfoRecord* pexar_scene_read_sys_device_info(int* count) noexcept {
  return devctl::read_sys_device_info(system_services(), count);
}
