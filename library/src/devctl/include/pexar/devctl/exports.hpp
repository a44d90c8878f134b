// The device-control exports, each a whole export (host check included) on the
// given services; the C symbols call them with system_services().
#pragma once

#include <pexar_scene.h>

#include <pexar/lib/services.hpp>

namespace pexar::lib::devctl {

// Each edit export takes an array of `count` C records, covering types, device ids or network
// cards.
int add_by_type(Services& s, const DevctlTypeItem* items, int count) noexcept;
int remove_by_type(Services& s, const DevctlTypeItem* items, int count) noexcept;
int add_by_pvid(Services& s, const DevctlPvidItem* items, int count) noexcept;
int remove_by_pvid(Services& s, const DevctlPvidItem* items, int count) noexcept;
int add_by_netcard_name(Services& s, const DevctlNetcardItem* items, int count) noexcept;
int remove_by_netcard_name(Services& s, const DevctlNetcardItem* items, int count) noexcept;

// Each list export returns an array of C records and writes its length to `count`. get_by_type
// narrows the list to one device type.
DevctlTypeItem* get_all_types(Services& s, int* count) noexcept;
DevctlTypeItem* get_by_type(Services& s, int dev_type, int* count) noexcept;
DevctlPvidItem* get_all_pvid(Services& s, int* count) noexcept;
DevctlNetcardItem* get_netcard(Services& s, int* count) noexcept;

// Each check asks whether an entry is disabled: by type and sub type, by device id with its
// serial, or by network card name.
int is_type_disabled(Services& s, int dev_type, int sub_type) noexcept;
int is_pvid_disabled(Services& s, int usb_type, unsigned int pid, unsigned int vid, const char* serial) noexcept;
int is_netcard_disabled(Services& s, int netcard_type, const char* name) noexcept;

// Setters and getters for two single settings, the USB group permission and the alarm status.
int set_usb_group_perm(Services& s, int perm) noexcept;
int get_usb_group_perm(Services& s) noexcept;
int set_alarm_status(Services& s, int status) noexcept;
int get_alarm_status(Services& s) noexcept;

// Returns the framework's device records and writes their number to `count`.
DeviceInfoRecord* read_sys_device_info(Services& s, int* count) noexcept;

}  // namespace pexar::lib::devctl
