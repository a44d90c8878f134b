// Record readers of the scene model, written once over either JSON source
// (json::TextSource for JSON text, json::ValueSource for buffered values and
// parsed documents). Internal to pexar_scene_model.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pexar/json/source.hpp>
#include <pexar/json/struct_reader.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::scene::detail {

using json::FieldSpec;
using json::Kind;
using json::ReadError;
using json::ReadResult;

// The one message for every variable value that matches no alternative; it is also used for the
// untagged kinds that reach read_variable_payload.
inline constexpr std::string_view kNoVariantMatched =
    "data did not match any variant of untagged enum VariableTypes";

// Assigns the value a reader produced, or passes its error on.
template <class T, class U>
ReadResult<void> assign(T& field, ReadResult<U> r) {
  // On failure the field keeps its previous value; only a successful read overwrites it.
  if (!r) return unexpected(std::move(r).error());
  field = std::move(*r);
  return {};
}

// ---- enumerations ----

// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a` or `b`" for two).
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);

// An enumeration of device control, by its text (exact), its position as a
// non-negative number, or an object whose one key is the text and whose value is
// null or an empty object.
template <class E, class Src>
ReadResult<E> read_device_enum(Src& src, std::string_view enum_name,
                               std::span<const std::string_view> names,
                               E (*from_position)(std::size_t)) {
  // The whole value is buffered first, so its kind can be examined and the text, number or object
  // form chosen after the fact.
  auto value = src.capture();
  if (!value) return unexpected(std::move(value).error());
  const json::Value& v = *value;
  // The lookup is exact and case-sensitive. The index it finds goes to from_position, so the order
  // of `names` fixes each variant's value.
  auto by_text = [&](const std::string& text) -> ReadResult<E> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return from_position(i);
    return unexpected(src.error(unknown_variant(text, names)));
  };
  switch (v.kind) {
    case Kind::String: return by_text(v.text);
    case Kind::UInt:
      // With names {"wireless_card", "netcard"}, the number 1 reads as the second variant, while 2
      // is refused as outside 0 <= i < 2. Negative numbers are not UInt and fall to the default
      // branch.
      if (v.uint_value < names.size()) return from_position(static_cast<std::size_t>(v.uint_value));
      return unexpected(src.error("invalid value: integer `" + std::to_string(v.uint_value) +
                                  "`, expected variant index 0 <= i < " + std::to_string(names.size())));
    case Kind::Object: {
      // This is the single-key unit form: {"netcard": null} or {"netcard": {}} reads like the
      // string "netcard". An object with zero keys or with two or more keys is refused below.
      if (v.object.size() == 1) {
        const auto& inner = v.object[0].value;
        bool unit = inner.kind == Kind::Null || (inner.kind == Kind::Object && inner.object.empty());
        if (!unit) return unexpected(src.error("invalid type: " + json::describe(inner) + ", expected unit variant"));
        return by_text(v.object[0].key);
      }
      return unexpected(src.error("invalid value: map, expected map with a single key"));
    }
    default:
      // Strings, non-negative integers and objects are the only forms accepted; anything else
      // reports an invalid type that names the enum.
      return unexpected(src.error(json::invalid_type_message(v, "enum " + std::string(enum_name))));
  }
}

// A sub type of a device class, by its class's description.
template <class Type, class Src>
ReadResult<Type> read_sub_type(Src& src) {
  using Info = DeviceClassInfo<Type>;
  // The i-th name of the class maps to Info::first + i, so the names must be listed in the order
  // of the sub type's values.
  return read_device_enum<Type>(src, Info::enum_name, Info::names, [](std::size_t i) {
    return static_cast<Type>(Info::first + static_cast<int32_t>(i));
  });
}
template <class Src>
ReadResult<NetcardType> read_netcard_type(Src& src) {
  // Built once per source type; read_device_enum uses it both for the lookup and for the error
  // text.
  static const std::vector<std::string_view> names = {"wireless_card", "netcard"};
  // Positions are shifted by one: wireless_card is 1 and netcard is 2.
  return read_device_enum<NetcardType>(src, "NetcardType", names,
                                       [](std::size_t i) { return static_cast<NetcardType>(i + 1); });
}

// Kid enumerations: JSON strings only.
template <class Src>
ReadResult<KidPermission> read_kid_permission(Src& src) {
  // Only the error message uses this list. parse_kid_permission alone decides which strings are
  // accepted, so the two must be kept in step.
  static const std::vector<std::string_view> names = {"read", "write", "execute", "delete", "rename"};
  // Unlike the device enums, no numeric position and no single-key object form is accepted here.
  auto s = src.read_string("a string");
  if (!s) return unexpected(std::move(s).error());
  if (auto p = parse_kid_permission(*s)) return *p;
  return unexpected(src.error(unknown_variant(*s, names)));
}

template <class Src>
ReadResult<PackageType> read_package_type(Src& src) {
  static const std::vector<std::string_view> names = {"system", "app"};
  auto s = src.read_string("a string");
  if (!s) return unexpected(std::move(s).error());
  if (auto p = parse_package_type(*s)) return *p;
  return unexpected(src.error(unknown_variant(*s, names)));
}

template <class Src>
ReadResult<DeviceResource> read_device_resource(Src& src) {
  auto s = src.read_string("string representation of DeviceResource enum");
  if (!s) return unexpected(std::move(s).error());
  auto r = parse_device_resource(*s);
  // The parser's own error text goes to src.error unchanged.
  if (!r) return unexpected(src.error(r.error()));
  return *r;
}

template <class Src>
ReadResult<Interactive> read_interactive(Src& src) {
  auto s = src.read_string("string representation of interactive enum");
  if (!s) return unexpected(std::move(s).error());
  auto r = parse_interactive(*s);
  // Unlike read_device_resource, this message names the rejected text ahead of the parser's
  // reason.
  if (!r) return unexpected(src.error("invalid interactive value " + *s + ": " + r.error()));
  return *r;
}

// ---- lists ----

template <class T, class Src, class ReadOne>
ReadResult<std::vector<T>> read_list(Src& src, ReadOne read_one) {
  // Elements are appended in input order. The first element that fails stops the read and its
  // error is returned, so no partial list escapes. An empty array gives an empty vector.
  std::vector<T> out;
  // read_sequence walks the array and hands each element's source to the callback.
  auto r = json::read_sequence(src, [&](Src& v) -> ReadResult<void> {
    auto e = read_one(v);
    if (!e) return unexpected(std::move(e).error());
    out.push_back(std::move(*e));
    return {};
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

template <class Src>
ReadResult<std::vector<int32_t>> read_i32_list(Src& src) {
  // Each element must read as an i32; this reader serves the uid variable payload.
  return read_list<int32_t>(src, [](Src& v) { return v.read_i32(); });
}

// ---- device records ----

inline constexpr FieldSpec kPvidFields[] = {
    {"usb_type"}, {"pid"}, {"vid"}, {"serial", false, true}, {"name", false, true}};

template <class Src>
ReadResult<Pvid> read_pvid(Src& src) {
  Pvid p;
  auto r = json::read_struct(src, "Pvid", kPvidFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      // The case index is the field's position in kPvidFields, so the array and the switch must be
      // reordered together.
      case 0: return assign(p.usb_type, v.read_i32());
      case 1: return assign(p.pid, v.read_u32());
      case 2: return assign(p.vid, v.read_u32());
      case 3: return assign(p.serial, v.read_optional_string());
      // Index 4 is name. serial and name are read as optional strings, while usb_type, pid and vid
      // go through the numeric readers.
      default: return assign(p.name, v.read_optional_string());
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return p;
}

inline constexpr FieldSpec kNetcardFields[] = {{"name"}, {"netcard_type"}};

template <class Src>
ReadResult<Netcard> read_netcard(Src& src) {
  Netcard n;
  auto r = json::read_struct(src, "Netcard", kNetcardFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    // Index 0 is name; any other index is netcard_type, the second entry of kNetcardFields.
    if (i == 0) return assign(n.name, v.read_string());
    return assign(n.netcard_type, read_netcard_type(v));
  });
  if (!r) return unexpected(std::move(r).error());
  return n;
}

// A device class: {"type": tag, "value": list} (other members skipped, "type" and
// "value" exactly once each) or [tag, list]; the tag is the class text or its
// position 0 to 2.
template <class Src>
ReadResult<DeviceClass> read_device_class(Src& src) {
  // The value is buffered because the object form may put value before type, so the tag may not be
  // known by the time the payload is reached.
  auto captured = src.capture();
  if (!captured) return unexpected(std::move(captured).error());
  const json::Value& v = *captured;
  const json::Value* tag = nullptr;
  const json::Value* payload = nullptr;
  if (v.kind == Kind::Object) {
    // Members other than type and value are skipped. A second type or a second value is refused
    // rather than replacing the first.
    for (const auto& m : v.object) {
      const json::Value** slot = m.key == "type" ? &tag : m.key == "value" ? &payload : nullptr;
      if (!slot) continue;
      if (*slot) return unexpected(src.error("duplicate field `" + m.key + "`"));
      *slot = &m.value;
    }
    if (!tag) return unexpected(src.error("missing field `type`"));
    if (!payload) return unexpected(src.error("missing field `value`"));
  } else if (v.kind == Kind::Array) {
    // The array form must hold exactly two elements, the tag and then the list; one or three
    // elements are refused and the message reports the length.
    if (v.array.size() != 2)
      return unexpected(src.error("invalid length " + std::to_string(v.array.size()) +
                                  ", expected tuple of 2 elements"));
    // The array form has no field names, so the first element is always taken as the tag.
    tag = &v.array[0];
    payload = &v.array[1];
  } else {
    return unexpected(src.error(json::invalid_type_message(v, "struct DeviceClass")));
  }
  // Stays -1 for a tag of any other kind, such as a negative number, a number of 3 or above, or an
  // object.
  int kind = -1;
  if (tag->kind == Kind::String) {
    // The tag is compared with the tag text of each of the three classes. A text that matches none
    // leaves kind at -1 and is refused below.
    for (int i = 0; i < 3; ++i)
      if (tag->text == device_class_tag(static_cast<DeviceClassKind>(i))) kind = i;
  } else if (tag->kind == Kind::UInt && tag->uint_value < 3) {
    kind = static_cast<int>(tag->uint_value);
  }
  if (kind < 0) return unexpected(src.error("unknown variant, expected one of `interface`, `device`, `usb`"));
  // The payload was buffered with the rest of the value, so its list is read through a
  // ValueSource, whatever the outer source is.
  json::ValueSource list(*payload);
  DeviceClass c;
  // visit_device_class numbers the classes from 1, hence kind + 1. The callback receives the
  // class's sub type, and read_sub_type reads each list element as that type.
  auto read = visit_device_class(kind + 1, [&]<class Type>(std::type_identity<Type>) -> ReadResult<void> {
    auto l = read_list<Type>(list, [](json::ValueSource& e) { return read_sub_type<Type>(e); });
    if (!l) return unexpected(std::move(l).error());
    c.types = std::move(*l);
    return {};
  });
  if (!read) return unexpected(std::move(read).error());
  return c;
}

// ---- box ----

inline constexpr FieldSpec kBoxItemFields[] = {{"username"}, {"box"}, {"hide"}};

template <class Src>
ReadResult<BoxItem> read_box_item(Src& src) {
  // The cases follow kBoxItemFields: username first, then box into box_name, then hide as a
  // boolean.
  BoxItem b;
  auto r = json::read_struct(src, "BoxItem", kBoxItemFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(b.username, v.read_string());
      case 1: return assign(b.box_name, v.read_string());
      default: return assign(b.hide, v.read_bool());
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return b;
}

// ---- kid ----

inline constexpr FieldSpec kKidPolicyFields[] = {{"subject"}, {"user"}, {"object"}, {"permission"}};

template <class Src>
ReadResult<KidPolicy> read_kid_policy(Src& src) {
  KidPolicy p;
  auto r = json::read_struct(src, "Policy", kKidPolicyFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(p.subject, v.read_string());
      case 1: return assign(p.user, v.read_string());
      case 2: return assign(p.object, v.read_string());
      default:
        // Each permission entry must be a string that names a KidPermission; a single unknown
        // entry refuses the whole policy.
        return assign(p.permission,
                      read_list<KidPermission>(v, [](Src& e) { return read_kid_permission(e); }));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return p;
}

inline constexpr FieldSpec kAppPackageFields[] = {{"name"}, {"readable_name"}, {"package_type"}};

// {"path": text} or {"package": {name, readable_name, package_type}}.
template <class Src>
ReadResult<App> read_app(Src& src) {
  auto kind = src.kind();
  if (!kind) return unexpected(std::move(kind).error());
  // This is checked before iterating, so a non-object reports an invalid type for enum App instead
  // of an object error.
  if (*kind != Kind::Object) return unexpected(src.invalid_type("enum App"));
  App app;
  std::size_t members = 0;
  auto r = src.object([&](std::string key, Src& v) -> ReadResult<void> {
    // A second member is refused as soon as it is met, before its value is read.
    if (++members > 1) return v.error("invalid value: map, expected map with a single key");
    if (key == "path") {
      auto s = v.read_string();
      if (!s) return unexpected(std::move(s).error());
      // For example, {"path": "/usr/bin/x"} gives an AppPath holding that text.
      app.value = AppPath{std::move(*s)};
      return {};
    }
    if (key == "package") {
      AppPackage p;
      auto pr = json::read_struct(v, "App::Package", kAppPackageFields,
                                  [&](std::size_t i, Src& f) -> ReadResult<void> {
                                    switch (i) {
                                      case 0: return assign(p.name, f.read_string());
                                      case 1: return assign(p.readable_name, f.read_string());
                                      default: return assign(p.package_type, read_package_type(f));
                                    }
                                  });
      // An error from the package's fields is passed on as it is.
      if (!pr) return pr;
      app.value = std::move(p);
      return {};
    }
    static constexpr std::string_view kAppKinds[] = {"package", "path"};
    // Any other key is an unknown variant, and the message lists package and path.
    return v.error(unknown_variant(key, kAppKinds));
  });
  if (!r) return unexpected(std::move(r).error());
  // Catches the empty object {}, which the member callback never sees.
  if (members != 1) return unexpected(src.error("invalid value: map, expected map with a single key"));
  return app;
}

inline constexpr FieldSpec kDeviceBlacklistFields[] = {{"subject"}, {"uid"}, {"object"}};

template <class Src>
ReadResult<DeviceBlacklist> read_device_blacklist(Src& src) {
  DeviceBlacklist d;
  auto r = json::read_struct(src, "DeviceBlacklist", kDeviceBlacklistFields,
                             [&](std::size_t i, Src& v) -> ReadResult<void> {
                               switch (i) {
                                 case 0: return assign(d.subject, v.read_string());
                                 case 1: return assign(d.uid, v.read_u32());
                                 // object is not a plain string: it must parse as a
                                 // DeviceResource, or the entry fails.
                                 default: return assign(d.object, read_device_resource(v));
                               }
                             });
  if (!r) return unexpected(std::move(r).error());
  return d;
}

inline constexpr FieldSpec kKidFields[] = {{"policy"}, {"app"}, {"resource"}, {"device"}};

template <class Src>
ReadResult<Kid> read_kid(Src& src) {
  Kid k;
  auto r = json::read_struct(src, "Kid", kKidFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      // All four members are lists, and a failing element in any of them fails the whole Kid.
      case 0: return assign(k.policy, read_list<KidPolicy>(v, [](Src& e) { return read_kid_policy(e); }));
      case 1: return assign(k.app, read_list<App>(v, [](Src& e) { return read_app(e); }));
      case 2: return assign(k.resource, json::read_string_list(v));
      default:
        return assign(k.device, read_list<DeviceBlacklist>(v, [](Src& e) { return read_device_blacklist(e); }));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return k;
}

// ---- variable values ----

template <VariableKind K, class Src, class Read>
ReadResult<VariableTypes> payload_of(Src& src, Read read) {
  // K picks the VariableTypes alternative that holds the reader's result.
  auto r = read(src);
  if (!r) return unexpected(std::move(r).error());
  return VariableTypes::make<K>(std::move(*r));
}

// The tagged alternative `kind` with its payload, read by the payload's reader.
template <class Src>
ReadResult<VariableTypes> read_variable_payload(VariableKind kind, Src& src) {
  using VK = VariableKind;
  // The username, kmod, path, package, func and path-package payloads are all plain string lists
  // and share this reader.
  const auto texts = [](Src& s) { return json::read_string_list(s); };
  switch (kind) {
    case VK::Uid: return payload_of<VK::Uid>(src, [](Src& s) { return read_i32_list(s); });
    case VK::Username: return payload_of<VK::Username>(src, texts);
    case VK::Kmod: return payload_of<VK::Kmod>(src, texts);
    case VK::Path: return payload_of<VK::Path>(src, texts);
    case VK::Package: return payload_of<VK::Package>(src, texts);
    // DeviceClass is a single record, not a list, unlike the other record payloads.
    case VK::DeviceClass: return payload_of<VK::DeviceClass>(src, [](Src& s) { return read_device_class(s); });
    case VK::Pvid:
      return payload_of<VK::Pvid>(src, [](Src& s) { return read_list<Pvid>(s, [](Src& e) { return read_pvid(e); }); });
    case VK::Netcard:
      return payload_of<VK::Netcard>(
          src, [](Src& s) { return read_list<Netcard>(s, [](Src& e) { return read_netcard(e); }); });
    case VK::Box:
      return payload_of<VK::Box>(
          src, [](Src& s) { return read_list<BoxItem>(s, [](Src& e) { return read_box_item(e); }); });
    case VK::Func: return payload_of<VK::Func>(src, texts);
    case VK::Kid: return payload_of<VK::Kid>(src, [](Src& s) { return read_kid(s); });
    case VK::PathPackage: return payload_of<VK::PathPackage>(src, texts);
    default: return unexpected(src.error(std::string(kNoVariantMatched)));  // Text, Int and Bool carry no tag
  }
}

// The value of a variable, from its buffered JSON value: the tagged forms first,
// then a string, an i32 and a boolean; nothing when no alternative matches.
std::optional<VariableTypes> variable_value_from(const json::Value& v);

// The tagged forms read straight from the text, without buffering, when the tag
// comes first: {"type": tag, "value": payload, ...} or [tag, payload]. Nothing
// when the value has another shape or order or does not read as a tagged form;
// the text is then read again from the value's start through the buffered form,
// which decides (so a syntax error is reported in input order and every failure
// ends as the one message).
std::optional<VariableTypes> tagged_value_in_order(json::TextSource& src);

template <class Src>
ReadResult<VariableTypes> read_variable_value(Src& src) {
  std::optional<VariableTypes> value;
  // A ValueSource already holds the whole value, so the buffered decision runs on it directly.
  if constexpr (std::is_same_v<Src, json::ValueSource>) {
    value = variable_value_from(src.value());
  } else {
    // A copy of the text cursor, taken before the fast path, so the value can be read again from
    // its first byte.
    const Src start = src;
    value = tagged_value_in_order(src);
    if (!value) {
      // Rewinding is needed because the fast path may have consumed part of the value before
      // giving up; capturing from that point would buffer the wrong text.
      src = start;
      auto v = src.capture();
      if (!v) return unexpected(std::move(v).error());
      value = variable_value_from(*v);
    }
  }
  if (value) return std::move(*value);
  // Every failed alternative ends here with the one untagged-enum message, never with the error of
  // any single alternative.
  return unexpected(src.error(std::string(kNoVariantMatched)));
}

// ---- rules, variables, modules, policy ----

inline constexpr FieldSpec kRuleFields[] = {
    {"name", false, true}, {"operation"}, {"user"}, {"subject"}, {"object"},
    {"object_type"},       {"permission"}, {"func"}, {"eval_func"}};

template <class Src>
ReadResult<PolicyRule> read_rule(Src& src) {
  PolicyRule rule;
  // The cases follow the order of kRuleFields. Only name is read as an optional string; permission
  // is read as a string list and the rest as strings.
  auto r = json::read_struct(src, "PolicyRule", kRuleFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(rule.name, v.read_optional_string());
      case 1: return assign(rule.operation, v.read_string());
      case 2: return assign(rule.user, v.read_string());
      case 3: return assign(rule.subject, v.read_string());
      case 4: return assign(rule.object, v.read_string());
      case 5: return assign(rule.object_type, v.read_string());
      case 6: return assign(rule.permission, json::read_string_list(v));
      case 7: return assign(rule.func, v.read_string());
      default: return assign(rule.eval_func, v.read_string());
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return rule;
}

inline constexpr FieldSpec kVariableFields[] = {{"name"}, {"value"}};

template <class Src>
ReadResult<Variable> read_variable(Src& src) {
  Variable var;
  auto r = json::read_struct(src, "Variable", kVariableFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    if (i == 0) return assign(var.name, v.read_string());
    // Read with read_variable_value, so the value is tried against the tagged forms first and then
    // against the plain forms.
    return assign(var.value, read_variable_value(v));
  });
  if (!r) return unexpected(std::move(r).error());
  return var;
}

// Declared ahead because modules nest: read_module_map reads each member with read_module, and
// read_module reads its own modules member with read_module_map.
template <class Src>
ReadResult<Module> read_module(Src& src);

template <class Src>
ReadResult<ModuleMap> read_module_map(Src& src) {
  auto kind = src.kind();
  if (!kind) return unexpected(std::move(kind).error());
  // Only an object is accepted. Each member's key becomes the map key, and its value is read as a
  // Module.
  if (*kind != Kind::Object) return unexpected(src.invalid_type("a map"));
  ModuleMap map;
  auto r = src.object([&](std::string key, Src& v) -> ReadResult<void> {
    auto m = read_module(v);
    if (!m) return unexpected(std::move(m).error());
    map.insert_or_assign(std::move(key), std::move(*m));  // a repeated key: the later module
    return {};
  });
  if (!r) return unexpected(std::move(r).error());
  return map;
}

inline constexpr FieldSpec kModuleFields[] = {
    {"type"},  {"enabled"}, {"enable_dyn_changed", false, false}, {"interactive"}, {"modules"},
    {"rules"}, {"variables"}, {"addon"}, {"section_changed", false, false}};

template <class Src>
ReadResult<Module> read_module(Src& src) {
  Module m;
  // The cases follow the order of kModuleFields; index 4 is the nested module map.
  auto r = json::read_struct(src, "Module", kModuleFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(m.type, v.read_string());
      case 1: return assign(m.enabled, v.read_bool());
      case 2: return assign(m.enable_dyn_changed, v.read_bool());
      case 3: return assign(m.interactive, read_interactive(v));
      case 4: return assign(m.modules, read_module_map(v));
      case 5: return assign(m.rules, read_list<PolicyRule>(v, [](Src& e) { return read_rule(e); }));
      case 6: return assign(m.variables, read_list<Variable>(v, [](Src& e) { return read_variable(e); }));
      case 7: return assign(m.addon, v.read_string());
      default: return assign(m.section_changed, v.read_bool());
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return m;
}

inline constexpr FieldSpec kPolicyFields[] = {{"scene"}, {"enabled"}, {"addon"},
                                              {"priority"}, {"audit"}, {"interactive"},
                                              {"third_party"}, {"version"}, {"modules"}};

template <class Src>
ReadResult<Policy> read_policy(Src& src) {
  Policy p;
  // The cases follow kPolicyFields. The top-level modules at index 8 go through read_module_map
  // and so may nest further.
  auto r = json::read_struct(src, "Policy", kPolicyFields, [&](std::size_t i, Src& v) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(p.scene, v.read_string());
      case 1: return assign(p.enabled, v.read_bool());
      case 2: return assign(p.addon, v.read_string());
      case 3: return assign(p.priority, v.read_i32());
      case 4: return assign(p.audit, v.read_bool());
      case 5: return assign(p.interactive, read_interactive(v));
      case 6: return assign(p.third_party, v.read_bool());
      case 7: return assign(p.version, v.read_i32());
      default: return assign(p.modules, read_module_map(v));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return p;
}

// ---- caller policy ----

inline constexpr FieldSpec kSceneFileFields[] = {{"policy_path"}, {"policy_zive_path"}};
inline constexpr FieldSpec kPolicyPathItemFields[] = {{"name"}, {"programs"}, {"packages"}, {"scene_file"}};
inline constexpr FieldSpec kPolicyPathFields[] = {{"scene"}};

template <class Src>
ReadResult<PolicySceneFile> read_policy_scene_file(Src& src) {
  PolicySceneFile f;
  auto r = json::read_struct(src, "PolicySceneFile", kSceneFileFields,
                             [&](std::size_t i, Src& v) -> ReadResult<void> {
                               // Index 0 is policy_path; any other index is policy_zive_path, and
                               // both are read as strings.
                               if (i == 0) return assign(f.policy_path, v.read_string());
                               return assign(f.policy_zive_path, v.read_string());
                             });
  if (!r) return unexpected(std::move(r).error());
  return f;
}

template <class Src>
ReadResult<PolicyPathItem> read_policy_path_item(Src& src) {
  PolicyPathItem item;
  auto r = json::read_struct(src, "PolicyPathItem", kPolicyPathItemFields,
                             [&](std::size_t i, Src& v) -> ReadResult<void> {
                               switch (i) {
                                 case 0: return assign(item.name, v.read_string());
                                 case 1: return assign(item.programs, json::read_string_list(v));
                                 case 2: return assign(item.packages, json::read_string_list(v));
                                 // scene_file is a nested record that holds this entry's main and
                                 // zive scene paths.
                                 default: return assign(item.scene_file, read_policy_scene_file(v));
                               }
                             });
  if (!r) return unexpected(std::move(r).error());
  return item;
}

template <class Src>
ReadResult<PolicyPath> read_policy_path(Src& src) {
  PolicyPath p;
  // With a single field the index is ignored. scene is a list of path items, and one bad item
  // fails the whole caller policy.
  auto r = json::read_struct(src, "PolicyPath", kPolicyPathFields, [&](std::size_t, Src& v) -> ReadResult<void> {
    return assign(p.scene, read_list<PolicyPathItem>(v, [](Src& e) { return read_policy_path_item(e); }));
  });
  if (!r) return unexpected(std::move(r).error());
  return p;
}

}  // namespace pexar::scene::detail
