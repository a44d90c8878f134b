// Device-control values of the scene model: device classes with their interface,
// device and USB types, list permissions, USB devices by id and network cards.
//
// Numbers are what the C records carry; texts are what the scene JSON, variable
// names and policy text use. Every table is complete.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pexar/error/expected.hpp>

namespace pexar::scene {

// Interface types, numbered from 1.
enum class InterfaceType : int32_t {
  Serial = 1, Parallel = 2, Ieee1394 = 3, Pcmcia = 4, Typec = 5, Hdmi = 6,
  Dp = 7, Scanner = 8, Pcie = 9, Sata = 10, Mmc = 11,
};

// Device types, numbered from 1.
enum class DeviceType : int32_t {
  Bluetooth = 1, Infrared = 2, Modem = 3, Mmc = 4, ScsiRaid = 5, Wince = 6,
  FloppyDrive = 7, Video = 8, MultiSerialCard = 9, Ethernet = 10, Wireless = 11, Printer = 12,
  PrinterLocal = 13, PrinterNet = 14, Cdrom = 15, VolumeShadow = 16, Tape = 17, AudioMic = 18,
};

// USB interface classes, numbered from 0.
enum class UsbType : int32_t {
  Usb = 0, PerInterface = 1, Audio = 2, Comm = 3, Hid = 4, Physical = 5, StillImage = 6,
  Printer = 7, MassStorage = 8, Hub = 9, CdcData = 10, Cscid = 11, ContentSec = 12, Video = 13,
  WirelessController = 14, Misc = 15, AppSpec = 16, VendorSpec = 17, PersonalHealth = 18,
  Diagnostic = 19, Usb8020 = 20,
};

// The three device classes; the number is the class number of the C records.
enum class DeviceClassKind : int { Interface = 0, Device = 1, Usb = 2 };

// One description per device class: its kind, its tag (the class's text in the
// scene, in list names and in messages), the name of its sub-type enum, the
// number of its first sub type, the texts of its sub types in number order, and the
// alert types (those whose blocking lines get "interactive = 2" while the module's
// mode is not 0). The readers, writers and parses of the scene, the list editors of
// the library and the rule text all work from these descriptions.
template <class Type>
struct DeviceClassInfo;

template <>
struct DeviceClassInfo<InterfaceType> {
  static constexpr DeviceClassKind kind = DeviceClassKind::Interface;
  static constexpr std::string_view tag = "interface";
  static constexpr std::string_view enum_name = "InterfaceType";
  static constexpr int32_t first = 1;
  static constexpr std::array<std::string_view, 11> names = {
      "serial", "parallel", "ieee1394", "pcmcia", "typec", "hdmi",
      "dp",     "scanner",  "pcie",     "sata",   "mmc"};
  static constexpr std::array<InterfaceType, 1> alerts = {InterfaceType::Hdmi};
};

template <>
struct DeviceClassInfo<DeviceType> {
  static constexpr DeviceClassKind kind = DeviceClassKind::Device;
  static constexpr std::string_view tag = "device";
  static constexpr std::string_view enum_name = "DeviceType";
  static constexpr int32_t first = 1;
  static constexpr std::array<std::string_view, 18> names = {
      "bluetooth",     "infrared",     "modem",         "mmc",         "scsi_raid",
      "wince",         "floppy_drive", "video",         "multi_serial_card", "ethernet",
      "wireless",      "printer",      "printer_local", "printer_net", "cdrom",
      "volume_shadow", "tape",         "audio_mic"};
  static constexpr std::array<DeviceType, 7> alerts = {
      DeviceType::Bluetooth, DeviceType::Video,   DeviceType::Ethernet, DeviceType::Wireless,
      DeviceType::Printer,   DeviceType::Cdrom,   DeviceType::AudioMic};
};

template <>
struct DeviceClassInfo<UsbType> {
  static constexpr DeviceClassKind kind = DeviceClassKind::Usb;
  static constexpr std::string_view tag = "usb";
  static constexpr std::string_view enum_name = "UsbType";
  static constexpr int32_t first = 0;
  static constexpr std::array<std::string_view, 21> names = {
      "usb",      "per_interface", "audio",       "comm",        "hid",
      "physical", "still_image",   "printer",     "mass_storage", "hub",
      "cdc_data", "cscid",         "content_sec", "video",       "wireless_controller",
      "misc",     "app_spec",      "vendor_spec", "personal_health", "diagnostic",
      "8020"};
  static constexpr std::array<UsbType, 5> alerts = {UsbType::Audio, UsbType::Printer, UsbType::Video,
                                                    UsbType::WirelessController, UsbType::Usb8020};
};

inline constexpr int kInterfaceTypeCount = static_cast<int>(DeviceClassInfo<InterfaceType>::names.size());
inline constexpr int kDeviceTypeCount = static_cast<int>(DeviceClassInfo<DeviceType>::names.size());
inline constexpr int kUsbTypeCount = static_cast<int>(DeviceClassInfo<UsbType>::names.size());

// The class number of a sub-type enum: 1 interface, 2 device, 3 usb.
template <class Type>
inline constexpr int32_t kClassNumberOf = static_cast<int32_t>(DeviceClassInfo<Type>::kind) + 1;

// "failed to convert to <Enum> :invalid value \"<text>\""
std::string invalid_value_text(std::string_view enum_name, std::string_view text);

// The sub type with this number, or nothing outside the class's range.
template <class Type>
constexpr std::optional<Type> sub_type_from_code(int64_t code) {
  using Info = DeviceClassInfo<Type>;
  if (code < Info::first || code >= Info::first + static_cast<int64_t>(Info::names.size())) return std::nullopt;
  return static_cast<Type>(code);
}

// The sub type's text ("" for a number outside the table).
template <class Type>
constexpr std::string_view sub_type_name(Type t) {
  using Info = DeviceClassInfo<Type>;
  const int64_t i = static_cast<int64_t>(t) - Info::first;
  return i >= 0 && i < static_cast<int64_t>(Info::names.size()) ? Info::names[static_cast<std::size_t>(i)]
                                                                : std::string_view();
}

// Whole-text, case-sensitive parse of a sub type of the class.
template <class Type>
Expected<Type, std::string> parse_sub_type(std::string_view text) {
  using Info = DeviceClassInfo<Type>;
  for (std::size_t i = 0; i < Info::names.size(); ++i)
    if (Info::names[i] == text) return static_cast<Type>(Info::first + static_cast<int32_t>(i));
  return unexpected(invalid_value_text(Info::enum_name, text));
}

template <class Type>
constexpr bool is_alert_type(Type t) {
  for (Type a : DeviceClassInfo<Type>::alerts)
    if (a == t) return true;
  return false;
}

// The sub-type enum of a class number: InterfaceType for 1, DeviceType for 2 and
// UsbType for any other number (as device_class_kind_name reads numbers).
// Calls f(std::type_identity<Type>{}) and returns what it returns.
template <class F>
decltype(auto) visit_device_class(int32_t class_number, F&& f) {
  if (class_number == 1) return std::forward<F>(f)(std::type_identity<InterfaceType>{});
  if (class_number == 2) return std::forward<F>(f)(std::type_identity<DeviceType>{});
  return std::forward<F>(f)(std::type_identity<UsbType>{});
}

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
// The multi-line form: "Netcard {", then each field on a line of its own indented by
// four blanks and ending in ",", then "}".
std::string debug_text_pretty(const Netcard& n);

}  // namespace pexar::scene
