// Tables, names, parses, identity rules and debug texts of the scene values.
#include <pexar/scene/box.hpp>
#include <pexar/scene/debug.hpp>
#include <pexar/scene/device.hpp>
#include <pexar/scene/kid.hpp>
#include <pexar/scene/model.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>

namespace pexar::scene {

namespace {

// The position of each tag is its VariableKind value: variable_kind_tag and variable_kind_from_tag
// cast between index and kind. Reordering this table changes which kind a tag or numeric tag
// selects.
constexpr std::array<std::string_view, 12> kVariableTags = {
    "uid", "username", "kmod", "path", "package", "device_class",
    "pvid", "netcard", "box", "func", "kid", "path_package"};

// Linear scan that returns the index of the first equal entry, or nullopt.
template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& table, std::string_view text) {
  for (size_t i = 0; i < N; ++i)
    if (table[i] == text) return i;
  return std::nullopt;
}

std::string invalid_value(std::string_view type_name, std::string_view text) {
  return invalid_value_text(type_name, text);
}

// Negative or too-large indexes give an empty view instead of reading past the table.
template <size_t N>
std::string_view table_name(const std::array<std::string_view, N>& table, int64_t index) {
  return index >= 0 && static_cast<size_t>(index) < N ? table[static_cast<size_t>(index)]
                                                       : std::string_view();
}

std::string field(std::string_view name, std::string_view value) {
  std::string s(name);
  s += ": ";
  s += value;
  return s;
}

// Joins pre-formatted fields on one line. For example, ("Netcard", {"name: \"e\"", "netcard_type:
// Netcard"}) gives `Netcard { name: "e", netcard_type: Netcard }`, while no fields give "Netcard {
// }".
std::string record(std::string_view type, std::initializer_list<std::string> fields) {
  std::string s(type);
  s += " { ";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) s += ", ";
    first = false;
    s += f;
  }
  s += " }";
  return s;
}

// The multi-line form: "<type> {", one indented "<field>," line each, "}".
std::string pretty_record(std::string_view type, std::initializer_list<std::string> fields) {
  // Every field line, including the last, ends with a comma.
  std::string s(type);
  s += " {\n";
  for (const auto& f : fields) s += "    " + f + ",\n";
  s += '}';
  return s;
}

// Gives Some("x") with the text quoted by debug_quote, or None.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
}

}  // namespace

// ---- device values ----

std::string invalid_value_text(std::string_view enum_name, std::string_view text) {
  // For example, ("NetcardType", "x") yields `failed to convert to NetcardType :invalid value
  // "x"`, with the spacing exactly as built here.
  std::string s = "failed to convert to ";
  s += enum_name;
  s += " :invalid value \"";
  s += text;
  s += '"';
  return s;
}

std::string_view interface_type_name(InterfaceType t) { return sub_type_name(t); }
std::string_view device_type_name(DeviceType t) { return sub_type_name(t); }
std::string_view usb_type_name(UsbType t) { return sub_type_name(t); }

// Names are lower snake case. A value outside the six listed gives an empty view.
std::string_view device_perm_name(Perm p) {
  switch (p) {
    case Perm::Enable: return "enable";
    case Perm::Disable: return "disable";
    case Perm::Readonly: return "readonly";
    case Perm::ReadWrite: return "read_write";
    case Perm::ReadExec: return "read_exec";
    case Perm::ReadWriteExec: return "read_write_exec";
  }
  return {};
}

// Matches the text against the name of every entry in kAllPerms, so names and parsing cannot drift
// apart. Unknown text gives nullopt.
std::optional<Perm> parse_device_perm(std::string_view text) {
  for (Perm p : kAllPerms)
    if (device_perm_name(p) == text) return p;
  return std::nullopt;
}

// Any value other than WirelessCard is named "netcard".
std::string_view netcard_type_name(NetcardType t) {
  return t == NetcardType::WirelessCard ? "wireless_card" : "netcard";
}
std::string_view netcard_type_debug_name(NetcardType t) {
  return t == NetcardType::WirelessCard ? "WirelessCard" : "Netcard";
}

// Dispatches the class number to its compile-time type and returns that type's tag.
std::string_view device_class_kind_name(int32_t class_number) {
  return visit_device_class(class_number,
                            []<class Type>(std::type_identity<Type>) { return DeviceClassInfo<Type>::tag; });
}

// Only 0 and 1 have their own names; every other value, including negatives, is named "disable".
std::string_view usb_group_perm_name(int32_t value) {
  return value == 0 ? "default" : value == 1 ? "enable" : "disable";
}

// Class numbers sit one above the DeviceClassKind values, so kind 0 is looked up as class number
// 1.
std::string_view device_class_tag(DeviceClassKind kind) {
  return device_class_kind_name(static_cast<int32_t>(kind) + 1);
}

Expected<InterfaceType, std::string> parse_interface_type(std::string_view text) {
  return parse_sub_type<InterfaceType>(text);
}
Expected<DeviceType, std::string> parse_device_type(std::string_view text) {
  return parse_sub_type<DeviceType>(text);
}
Expected<UsbType, std::string> parse_usb_type(std::string_view text) { return parse_sub_type<UsbType>(text); }
Expected<UsbGroupPerm, std::string> parse_usb_group_perm(std::string_view text) {
  if (text == "default") return UsbGroupPerm::Default;
  if (text == "enable") return UsbGroupPerm::Enable;
  if (text == "disable") return UsbGroupPerm::Disable;
  return unexpected(invalid_value("UsbGroupPerm", text));
}
Expected<NetcardType, std::string> parse_netcard_type(std::string_view text) {
  if (text == "wireless_card") return NetcardType::WirelessCard;
  if (text == "netcard") return NetcardType::Netcard;
  return unexpected(invalid_value("NetcardType", text));
}

std::optional<InterfaceType> interface_type_from_code(int64_t code) {
  return sub_type_from_code<InterfaceType>(code);
}
std::optional<DeviceType> device_type_from_code(int64_t code) { return sub_type_from_code<DeviceType>(code); }
std::optional<UsbType> usb_type_from_code(int64_t code) { return sub_type_from_code<UsbType>(code); }
// Compares the code with each Perm's underlying value, so only codes equal to a listed Perm are
// accepted.
std::optional<Perm> device_perm_from_code(int64_t code) {
  for (Perm p : kAllPerms)
    if (static_cast<int64_t>(p) == code) return p;
  return std::nullopt;
}
std::optional<NetcardType> netcard_type_from_code(int64_t code) {
  // Only 1 and 2 are accepted, and they are cast directly, so the enum values must equal these
  // codes.
  if (code == 1 || code == 2) return static_cast<NetcardType>(code);
  return std::nullopt;
}

// Builds "<class tag>_<perm name>_list", for example a ReadWrite perm gives
// "<tag>_read_write_list".
std::string type_list_variable_name(int32_t class_number, Perm perm) {
  std::string s(device_class_kind_name(class_number));
  s += '_';
  s += device_perm_name(perm);
  s += "_list";
  return s;
}
// For example, Perm::Disable gives "pvid_disable_list".
std::string pvid_list_variable_name(Perm perm) {
  return "pvid_" + std::string(device_perm_name(perm)) + "_list";
}

// The display name is not compared, so two entries that differ only in name count as the same
// device.
bool same_device(const Pvid& a, const Pvid& b) {
  return a.usb_type == b.usb_type && a.pid == b.pid && a.vid == b.vid && a.serial == b.serial;
}
bool same_card(const Netcard& a, const Netcard& b) {
  return a.name == b.name && a.netcard_type == b.netcard_type;
}

std::string debug_text(const Pvid& p) {
  return record("Pvid", {field("usb_type", std::to_string(p.usb_type)),
                         field("pid", std::to_string(p.pid)), field("vid", std::to_string(p.vid)),
                         field("serial", debug_optional(p.serial)),
                         field("name", debug_optional(p.name))});
}
std::string debug_text(const Netcard& n) {
  return record("Netcard", {field("name", debug_quote(n.name)),
                            field("netcard_type", netcard_type_debug_name(n.netcard_type))});
}
std::string debug_text_pretty(const Netcard& n) {
  return pretty_record("Netcard", {field("name", debug_quote(n.name)),
                                   field("netcard_type", netcard_type_debug_name(n.netcard_type))});
}

// ---- boxes ----

bool same_box(const BoxItem& a, const BoxItem& b) {
  // The hide flag is ignored, so entries that differ only in hide count as the same box.
  return a.username == b.username && a.box_name == b.box_name;
}
std::string debug_text(const BoxItem& b) {
  return record("BoxItem", {field("username", debug_quote(b.username)),
                            field("box_name", debug_quote(b.box_name)),
                            field("hide", b.hide ? "true" : "false")});
}

// ---- kid values ----

namespace {
// Both tables are indexed by the KidPermission value and must stay in the same order as that enum
// and as each other.
constexpr std::array<std::string_view, 5> kKidPermissionNames = {"read", "write", "execute", "delete",
                                                                 "rename"};
constexpr std::array<std::string_view, 5> kKidPermissionDebug = {"Read", "Write", "Execute", "Delete",
                                                                 "Rename"};
}  // namespace

std::string_view kid_permission_name(KidPermission p) {
  return table_name(kKidPermissionNames, static_cast<int64_t>(p));
}
std::string_view kid_permission_debug_name(KidPermission p) {
  return table_name(kKidPermissionDebug, static_cast<int64_t>(p));
}
// The table index is cast straight to KidPermission, for example "execute" at index 2.
std::optional<KidPermission> parse_kid_permission(std::string_view text) {
  if (auto i = index_of(kKidPermissionNames, text)) return static_cast<KidPermission>(*i);
  return std::nullopt;
}
// The bits do not follow enum order: Delete (0x100) and Rename (0x1000) fall between Write (0x10)
// and Execute (0x10000). A value outside the switch gives 0.
uint32_t kid_permission_mask_bit(KidPermission p) {
  switch (p) {
    case KidPermission::Read: return 0x1;
    case KidPermission::Write: return 0x10;
    case KidPermission::Execute: return 0x10000;
    case KidPermission::Delete: return 0x100;
    case KidPermission::Rename: return 0x1000;
  }
  return 0;
}

std::string_view package_type_name(PackageType t) { return t == PackageType::System ? "system" : "app"; }
std::string_view package_type_debug_name(PackageType t) {
  return t == PackageType::System ? "System" : "App";
}
std::optional<PackageType> parse_package_type(std::string_view text) {
  if (text == "system") return PackageType::System;
  if (text == "app") return PackageType::App;
  return std::nullopt;
}
// Only codes 2 and 3 are accepted and cast directly to PackageType.
std::optional<PackageType> package_type_from_code(int64_t code) {
  if (code == 2 || code == 3) return static_cast<PackageType>(code);
  return std::nullopt;
}

std::string_view device_resource_name(DeviceResource r) {
  return r == DeviceResource::Camera ? "camera" : "microphone";
}
std::string_view device_resource_debug_name(DeviceResource r) {
  return r == DeviceResource::Camera ? "Camera" : "Microphone";
}
Expected<DeviceResource, std::string> parse_device_resource(std::string_view text) {
  if (text == "camera") return DeviceResource::Camera;
  if (text == "microphone") return DeviceResource::Microphone;
  return unexpected(invalid_value("DeviceResource", text));
}
std::optional<DeviceResource> device_resource_from_code(int64_t code) {
  // Only 1 and 2 are accepted and cast directly.
  if (code == 1 || code == 2) return static_cast<DeviceResource>(code);
  return std::nullopt;
}

// Returns the package name for the package form and the path for the path form.
const std::string& App::name() const {
  if (const auto* p = std::get_if<AppPackage>(&value)) return p->name;
  return std::get<AppPath>(value).path;
}

// Both the alternative and the name must match. A package's readable name and type are ignored,
// and a package and a path with the same text are different apps.
bool same_app(const App& a, const App& b) {
  return a.value.index() == b.value.index() && a.name() == b.name();
}
// Permissions are not compared, so policies that differ only in permissions count as the same.
bool same_kid_policy(const KidPolicy& a, const KidPolicy& b) {
  return a.subject == b.subject && a.user == b.user && a.object == b.object;
}
bool same_device_entry(const DeviceBlacklist& a, const DeviceBlacklist& b) {
  return a.subject == b.subject && a.uid == b.uid && a.object == b.object;
}

// The permission list uses the capitalised debug names, for example [Read, Write]. The record is
// labelled "Policy", not "KidPolicy".
std::string debug_text(const KidPolicy& p) {
  std::string perms = "[";
  for (size_t i = 0; i < p.permission.size(); ++i) {
    if (i) perms += ", ";
    perms += kid_permission_debug_name(p.permission[i]);
  }
  perms += "]";
  return record("Policy", {field("subject", debug_quote(p.subject)), field("user", debug_quote(p.user)),
                           field("object", debug_quote(p.object)), field("permission", perms)});
}
std::string debug_text(const App& a) {
  if (const auto* p = std::get_if<AppPackage>(&a.value))
    return record("Package", {field("name", debug_quote(p->name)),
                              field("readable_name", debug_quote(p->readable_name)),
                              field("package_type", package_type_debug_name(p->package_type))});
  return "Path(" + debug_quote(std::get<AppPath>(a.value).path) + ")";
}
std::string debug_text(const DeviceBlacklist& d) {
  return record("DeviceBlacklist", {field("subject", debug_quote(d.subject)),
                                    field("uid", std::to_string(d.uid)),
                                    field("object", device_resource_debug_name(d.object))});
}
std::string debug_resource(std::string_view path) { return debug_quote(path); }

// ---- debug quoting ----

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  char buf[16];
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // Only the byte where the bad sequence starts is shown; U8_NEXT has already moved i past the
    // sequence.
    if (c < 0) {  // a byte that is not UTF-8: shown as a hex byte escape
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(s[start]));
      out += buf;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // Control, format, surrogate, private-use, unassigned, line and paragraph separator
    // characters, spaces other than U+0020, and grapheme-extending marks such as U+0301 are
    // escaped instead of copied.
    int8_t cat = u_charType(c);
    bool printable = !(cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR || cat == U_SURROGATE ||
                       cat == U_PRIVATE_USE_CHAR || cat == U_UNASSIGNED || cat == U_LINE_SEPARATOR ||
                       cat == U_PARAGRAPH_SEPARATOR || (cat == U_SPACE_SEPARATOR && c != ' ')) &&
                     !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    if (printable) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// ---- model ----

std::string_view interactive_name(Interactive i) {
  // A value outside the three listed gives an empty view.
  switch (i) {
    case Interactive::Disabled: return "disabled";
    case Interactive::Authorize: return "authorize";
    case Interactive::Notice: return "notice";
  }
  return {};
}

Expected<Interactive, std::string> parse_interactive(std::string_view text) {
  if (text == "disabled") return Interactive::Disabled;
  if (text == "authorize") return Interactive::Authorize;
  if (text == "notice") return Interactive::Notice;
  return unexpected(invalid_value("Interactive", text));
}

// Kinds past the table's end give an empty view.
std::string_view variable_kind_tag(VariableKind k) {
  auto i = static_cast<size_t>(k);
  return i < kVariableTags.size() ? kVariableTags[i] : std::string_view();
}

std::optional<VariableKind> variable_kind_from_tag(std::string_view tag) {
  if (auto i = index_of(kVariableTags, tag)) return static_cast<VariableKind>(*i);
  return std::nullopt;
}

TextList* VariableTypes::text_list() {
  return const_cast<TextList*>(static_cast<const VariableTypes*>(this)->text_list());
}
// Username, Kmod, Path, Package, Func and PathPackage all hold a TextList; every other kind gives
// null. The non-const overload above reuses this one and casts the result.
const TextList* VariableTypes::text_list() const {
  switch (kind()) {
    case VariableKind::Username: return get_if<VariableKind::Username>();
    case VariableKind::Kmod: return get_if<VariableKind::Kmod>();
    case VariableKind::Path: return get_if<VariableKind::Path>();
    case VariableKind::Package: return get_if<VariableKind::Package>();
    case VariableKind::Func: return get_if<VariableKind::Func>();
    case VariableKind::PathPackage: return get_if<VariableKind::PathPackage>();
    default: return nullptr;
  }
}

// The first variable with the name wins; no match gives null.
Variable* Module::find_variable(std::string_view name) {
  for (auto& v : variables)
    if (v.name == name) return &v;
  return nullptr;
}
const Variable* Module::find_variable(std::string_view name) const {
  for (const auto& v : variables)
    if (v.name == name) return &v;
  return nullptr;
}

// Looks the key up directly as a string_view, with no std::string built. A missing module gives
// null.
Module* Policy::find_module(std::string_view key) {
  auto it = modules.find(key);
  return it == modules.end() ? nullptr : &it->second;
}
const Module* Policy::find_module(std::string_view key) const {
  auto it = modules.find(key);
  return it == modules.end() ? nullptr : &it->second;
}

// Only the first variable of the "kidctl" module is examined. A missing module gives "module not
// found", while an empty variable list or a first variable of another kind gives "failed to match
// kid variable".
Result<const Kid*> kid_value_of_scene(const Policy& policy) {
  const Module* kidctl = policy.find_module("kidctl");
  if (!kidctl) return Error::message("module not found");
  if (kidctl->variables.empty()) return SceneError::general("failed to match kid variable");
  const Kid* kid = kidctl->variables.front().value.get_if<VariableKind::Kid>();
  if (!kid) return SceneError::general("failed to match kid variable");
  return kid;
}

// Reuses the const lookup and removes const from the result, since the policy itself is mutable
// here.
Result<Kid*> kid_value_of_scene(Policy& policy) {
  auto r = kid_value_of_scene(static_cast<const Policy&>(policy));
  if (!r) return std::move(r).error();
  return const_cast<Kid*>(*r);
}

}  // namespace pexar::scene
