// Device-control values of the scene model: device classes with their interface,
// device and USB types, list permissions, USB devices by id and network cards.
//
// Numbers are what the C records carry; texts are what the scene JSON, variable
// names and policy text use. Every table is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pexar/error/expected.hpp>

namespace pexar::scene {

// Interface types, numbered from 1.
enum class InterfaceType : int32_t {
  Serial = 1, Parallel = 2, Ieee1394 = 3, Pcmcia = 4, Typec = 5, Hdmi = 6,
  Dp = 7, Scanner = 8, Pcie = 9, Sata = 10, Mmc = 11,
};
inline constexpr int kInterfaceTypeCount = 11;

// Device types, numbered from 1.
enum class DeviceType : int32_t {
  Bluetooth = 1, Infrared = 2, Modem = 3, Mmc = 4, ScsiRaid = 5, Wince = 6,
  FloppyDrive = 7, Video = 8, MultiSerialCard = 9, Ethernet = 10, Wireless = 11, Printer = 12,
  PrinterLocal = 13, PrinterNet = 14, Cdrom = 15, VolumeShadow = 16, Tape = 17, AudioMic = 18,
};
inline constexpr int kDeviceTypeCount = 18;

// USB interface classes, numbered from 0.
enum class UsbType : int32_t {
  Usb = 0, PerInterface = 1, Audio = 2, Comm = 3, Hid = 4, Physical = 5, StillImage = 6,
  Printer = 7, MassStorage = 8, Hub = 9, CdcData = 10, Cscid = 11, ContentSec = 12, Video = 13,
  WirelessController = 14, Misc = 15, AppSpec = 16, VendorSpec = 17, PersonalHealth = 18,
  Diagnostic = 19, Usb8020 = 20,
};
inline constexpr int kUsbTypeCount = 21;

// Permission of a device-control list (codes 1, 2, 5, 6, 7, 8; no 0, 3 or 4).
enum class Perm : int32_t {
  Enable = 1, Disable = 2, Readonly = 5, ReadWrite = 6, ReadExec = 7, ReadWriteExec = 8,
};
inline constexpr Perm kAllPerms[] = {Perm::Enable,    Perm::Disable,  Perm::Readonly,
                                     Perm::ReadWrite, Perm::ReadExec, Perm::ReadWriteExec};

// Permission of all USB devices as a group.
enum class UsbGroupPerm : int32_t { Default = 0, Enable = 1, Disable = 2 };

enum class NetcardType : int32_t { WirelessCard = 1, Netcard = 2 };

// Texts of the tables.
std::string_view interface_type_name(InterfaceType t);
std::string_view device_type_name(DeviceType t);
std::string_view usb_type_name(UsbType t);
std::string_view device_perm_name(Perm p);
std::string_view netcard_type_name(NetcardType t);        // "wireless_card", "netcard"
std::string_view netcard_type_debug_name(NetcardType t);  // "WirelessCard", "Netcard"
// "interface" for 1, "device" for 2, "usb" for any other number.
std::string_view device_class_kind_name(int32_t class_number);
// "default" for 0, "enable" for 1, "disable" for any other value.
std::string_view usb_group_perm_name(int32_t value);

// Whole-text, case-sensitive parses; the error is the text
// "failed to convert to <Enum> :invalid value \"<text>\"".
Expected<InterfaceType, std::string> parse_interface_type(std::string_view text);
Expected<DeviceType, std::string> parse_device_type(std::string_view text);
Expected<UsbType, std::string> parse_usb_type(std::string_view text);
Expected<UsbGroupPerm, std::string> parse_usb_group_perm(std::string_view text);
Expected<NetcardType, std::string> parse_netcard_type(std::string_view text);
std::optional<Perm> parse_device_perm(std::string_view text);

// Numbers of the C records to values; nothing for a number outside the table.
std::optional<InterfaceType> interface_type_from_code(int64_t code);
std::optional<DeviceType> device_type_from_code(int64_t code);
std::optional<UsbType> usb_type_from_code(int64_t code);
std::optional<Perm> device_perm_from_code(int64_t code);
std::optional<NetcardType> netcard_type_from_code(int64_t code);

// Variable names of the devctl module: "<class>_<perm>_list" (class number 1, 2, 3)
// and "pvid_<perm>_list".
std::string type_list_variable_name(int32_t class_number, Perm perm);
std::string pvid_list_variable_name(Perm perm);
inline constexpr std::string_view kNetcardDisableList = "netcard_disable_list";
inline constexpr std::string_view kUsbGroupPermVariable = "usb_group_perm";

// One device class with its list of sub types. The alternative's index is the
// class's position (0 interface, 1 device, 2 usb); its class number is index + 1.
enum class DeviceClassKind : int { Interface = 0, Device = 1, Usb = 2 };
std::string_view device_class_tag(DeviceClassKind kind);  // "interface", "device", "usb"

struct DeviceClass {
  std::variant<std::vector<InterfaceType>, std::vector<DeviceType>, std::vector<UsbType>> types;

  DeviceClassKind kind() const { return static_cast<DeviceClassKind>(types.index()); }
  int32_t class_number() const { return static_cast<int32_t>(types.index()) + 1; }

  friend bool operator==(const DeviceClass&, const DeviceClass&) = default;
};

// A USB device entry of a device-id list.
struct Pvid {
  int32_t usb_type = 0;  // a UsbType code, stored unchecked
  uint32_t pid = 0;
  uint32_t vid = 0;
  std::optional<std::string> serial;
  std::optional<std::string> name;

  friend bool operator==(const Pvid&, const Pvid&) = default;
};

// A network card entry.
struct Netcard {
  std::string name;
  NetcardType netcard_type = NetcardType::Netcard;

  friend bool operator==(const Netcard&, const Netcard&) = default;
};

// Identity: the same device when usb_type, pid, vid and serial agree (name ignored;
// an empty serial differs from none); the same card when name and type agree.
bool same_device(const Pvid& a, const Pvid& b);
bool same_card(const Netcard& a, const Netcard& b);

// Debug texts embedded in error messages, e.g.
// Pvid { usb_type: 8, pid: 4660, vid: 22136, serial: Some("abc"), name: None }
// Netcard { name: "wlan0", netcard_type: WirelessCard }
std::string debug_text(const Pvid& p);
std::string debug_text(const Netcard& n);

}  // namespace pexar::scene
