// Scene file readers and writer, caller policy reader and writer.
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/scene_json.hpp>

#include "readers.hpp"

namespace pexar::scene {

namespace detail {

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string s = "unknown variant `" + std::string(text) + "`, expected ";
  if (names.size() == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += "`" + std::string(names[i]) + "`";
  }
  return s;
}

namespace {
// Reads a payload with the reader for its kind; nothing when it does not read.
template <class T, class Read>
std::optional<T> payload(const json::Value& v, Read read) {
  json::ValueSource src(v);
  auto r = read(src);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<VariableTypes> tagged_value(const json::Value& v) {
  const json::Value* tag = nullptr;
  const json::Value* content = nullptr;
  if (v.kind == Kind::Object) {
    const json::Value* value_member = nullptr;
    for (const auto& m : v.object) {
      if (m.key == "type") {
        if (tag) return std::nullopt;
        tag = &m.value;
      } else if (m.key == "value") {
        if (value_member) return std::nullopt;
        value_member = &m.value;
      }
    }
    if (!tag || !value_member) return std::nullopt;
    content = value_member;
  } else if (v.kind == Kind::Array) {
    if (v.array.size() != 2) return std::nullopt;  // the tag and exactly one value
    tag = &v.array[0];
    content = &v.array[1];
  } else {
    return std::nullopt;
  }
  std::optional<VariableKind> kind;
  if (tag->kind == Kind::String) {
    kind = variable_kind_from_tag(tag->text);
  } else if (tag->kind == Kind::UInt && tag->uint_value < kTaggedVariableKinds) {
    kind = static_cast<VariableKind>(tag->uint_value);
  }
  if (!kind) return std::nullopt;

  using VS = json::ValueSource;
  auto texts = [&]() { return payload<TextList>(*content, [](VS& s) { return json::read_string_list(s); }); };
  auto wrap = [](auto&& opt, auto make) -> std::optional<VariableTypes> {
    if (!opt) return std::nullopt;
    return make(std::move(*opt));
  };
  switch (*kind) {
    case VariableKind::Uid:
      return wrap(payload<std::vector<int32_t>>(*content, [](VS& s) { return read_i32_list(s); }),
                  VariableTypes::make<VariableKind::Uid>);
    case VariableKind::Username: return wrap(texts(), VariableTypes::make<VariableKind::Username>);
    case VariableKind::Kmod: return wrap(texts(), VariableTypes::make<VariableKind::Kmod>);
    case VariableKind::Path: return wrap(texts(), VariableTypes::make<VariableKind::Path>);
    case VariableKind::Package: return wrap(texts(), VariableTypes::make<VariableKind::Package>);
    case VariableKind::DeviceClass:
      return wrap(payload<DeviceClass>(*content, [](VS& s) { return read_device_class(s); }),
                  VariableTypes::make<VariableKind::DeviceClass>);
    case VariableKind::Pvid:
      return wrap(payload<std::vector<Pvid>>(*content,
                                             [](VS& s) { return read_list<Pvid>(s, [](VS& e) { return read_pvid(e); }); }),
                  VariableTypes::make<VariableKind::Pvid>);
    case VariableKind::Netcard:
      return wrap(payload<std::vector<Netcard>>(
                      *content, [](VS& s) { return read_list<Netcard>(s, [](VS& e) { return read_netcard(e); }); }),
                  VariableTypes::make<VariableKind::Netcard>);
    case VariableKind::Box:
      return wrap(payload<std::vector<BoxItem>>(
                      *content, [](VS& s) { return read_list<BoxItem>(s, [](VS& e) { return read_box_item(e); }); }),
                  VariableTypes::make<VariableKind::Box>);
    case VariableKind::Func: return wrap(texts(), VariableTypes::make<VariableKind::Func>);
    case VariableKind::Kid:
      return wrap(payload<Kid>(*content, [](VS& s) { return read_kid(s); }), VariableTypes::make<VariableKind::Kid>);
    case VariableKind::PathPackage: return wrap(texts(), VariableTypes::make<VariableKind::PathPackage>);
    default: return std::nullopt;
  }
}
}  // namespace

std::optional<VariableTypes> variable_value_from(const json::Value& v) {
  if (auto t = tagged_value(v)) return t;
  switch (v.kind) {
    case Kind::String: return VariableTypes::make<VariableKind::Text>(v.text);
    case Kind::UInt:
      if (v.uint_value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return VariableTypes::make<VariableKind::Int>(static_cast<int32_t>(v.uint_value));
      return std::nullopt;
    case Kind::Int:
      if (v.int_value >= std::numeric_limits<int32_t>::min())
        return VariableTypes::make<VariableKind::Int>(static_cast<int32_t>(v.int_value));
      return std::nullopt;
    case Kind::Bool: return VariableTypes::make<VariableKind::Bool>(v.boolean);
    default: return std::nullopt;
  }
}

}  // namespace detail

namespace {

// A whole JSON text read by `read`, with nothing but whitespace after it.
template <class T, class Read>
Result<T> read_text(std::string_view bytes, Read read) {
  json::TextSource src(bytes);
  auto r = read(src);
  if (!r) return std::move(r).error().to_error();
  if (auto end = src.finish(); !end) return std::move(end).error().to_error();
  return std::move(*r);
}

// One value of a parsed document read by `read` (no positions).
template <class T, class Read>
Result<T> read_document(const nlohmann::json& doc, Read read) {
  auto v = json::from_nlohmann(doc);
  if (!v) return std::move(v).error().to_error();
  json::ValueSource src(*v);
  auto r = read(src);
  if (!r) return std::move(r).error().to_error();
  return std::move(*r);
}

template <class T, class Read>
std::vector<T> items_from(const nlohmann::json& array, Read read) {
  std::vector<T> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    auto r = read_document<T>(e, read);
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

using OJ = nlohmann::ordered_json;

OJ string_array(const std::vector<std::string>& list) {
  OJ a = OJ::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

template <class T, class F>
OJ array_of(const std::vector<T>& list, F to_json) {
  OJ a = OJ::array();
  for (const auto& e : list) a.push_back(to_json(e));
  return a;
}

OJ optional_text(const std::optional<std::string>& s) { return s ? OJ(*s) : OJ(nullptr); }

OJ tagged(VariableKind kind, OJ payload) {
  OJ o = OJ::object();
  o["type"] = std::string(variable_kind_tag(kind));
  o["value"] = std::move(payload);
  return o;
}

OJ app_to_json(const App& a) {
  OJ o = OJ::object();
  if (const auto* p = std::get_if<AppPackage>(&a.value)) {
    OJ inner = OJ::object();
    inner["name"] = p->name;
    inner["readable_name"] = p->readable_name;
    inner["package_type"] = std::string(package_type_name(p->package_type));
    o["package"] = std::move(inner);
  } else {
    o["path"] = std::get<AppPath>(a.value).path;
  }
  return o;
}

OJ kid_policy_to_json(const KidPolicy& p) {
  OJ o = OJ::object();
  o["subject"] = p.subject;
  o["user"] = p.user;
  o["object"] = p.object;
  o["permission"] = array_of(p.permission, [](KidPermission k) { return OJ(std::string(kid_permission_name(k))); });
  return o;
}

OJ device_blacklist_to_json(const DeviceBlacklist& d) {
  OJ o = OJ::object();
  o["subject"] = d.subject;
  o["uid"] = d.uid;
  o["object"] = std::string(device_resource_name(d.object));
  return o;
}

OJ module_map_to_json(const ModuleMap& map) {
  OJ o = OJ::object();
  for (const auto& [key, module] : map) o[key] = module_to_json(module);
  return o;
}

}  // namespace

// ---- payload records ----

OJ pvid_to_json(const Pvid& p) {
  OJ o = OJ::object();
  o["usb_type"] = p.usb_type;
  o["pid"] = p.pid;
  o["vid"] = p.vid;
  o["serial"] = optional_text(p.serial);
  o["name"] = optional_text(p.name);
  return o;
}

OJ netcard_to_json(const Netcard& n) {
  OJ o = OJ::object();
  o["name"] = n.name;
  o["netcard_type"] = std::string(netcard_type_name(n.netcard_type));
  return o;
}

OJ box_item_to_json(const BoxItem& b) {
  OJ o = OJ::object();
  o["username"] = b.username;
  o["box"] = b.box_name;
  o["hide"] = b.hide;
  return o;
}

OJ kid_to_json(const Kid& k) {
  OJ o = OJ::object();
  o["policy"] = array_of(k.policy, kid_policy_to_json);
  o["app"] = array_of(k.app, app_to_json);
  o["resource"] = string_array(k.resource);
  o["device"] = array_of(k.device, device_blacklist_to_json);
  return o;
}

OJ device_class_to_json(const DeviceClass& c) {
  OJ o = OJ::object();
  o["type"] = std::string(device_class_tag(c.kind()));
  OJ list = OJ::array();
  std::visit(
      [&](const auto& types) {
        for (auto t : types) list.push_back(std::string(sub_type_name(t)));
      },
      c.types);
  o["value"] = std::move(list);
  return o;
}

OJ variable_value_to_json(const VariableTypes& value) {
  const auto kind = value.kind();
  if (const auto* list = value.text_list()) return tagged(kind, string_array(*list));
  switch (kind) {
    case VariableKind::Uid: {
      OJ a = OJ::array();
      for (int32_t u : *value.get_if<VariableKind::Uid>()) a.push_back(u);
      return tagged(kind, std::move(a));
    }
    case VariableKind::DeviceClass:
      return tagged(kind, device_class_to_json(*value.get_if<VariableKind::DeviceClass>()));
    case VariableKind::Pvid: return tagged(kind, array_of(*value.get_if<VariableKind::Pvid>(), pvid_to_json));
    case VariableKind::Netcard:
      return tagged(kind, array_of(*value.get_if<VariableKind::Netcard>(), netcard_to_json));
    case VariableKind::Box: return tagged(kind, array_of(*value.get_if<VariableKind::Box>(), box_item_to_json));
    case VariableKind::Kid: return tagged(kind, kid_to_json(*value.get_if<VariableKind::Kid>()));
    case VariableKind::Text: return OJ(*value.get_if<VariableKind::Text>());
    case VariableKind::Int: return OJ(*value.get_if<VariableKind::Int>());
    case VariableKind::Bool: return OJ(*value.get_if<VariableKind::Bool>());
    default: return OJ(nullptr);  // the text lists are handled above
  }
}

// ---- rules, variables, modules, policy ----

OJ rule_to_json(const PolicyRule& rule) {
  OJ o = OJ::object();
  if (rule.name) o["name"] = *rule.name;
  o["operation"] = rule.operation;
  o["user"] = rule.user;
  o["subject"] = rule.subject;
  o["object"] = rule.object;
  o["object_type"] = rule.object_type;
  o["permission"] = string_array(rule.permission);
  o["func"] = rule.func;
  o["eval_func"] = rule.eval_func;
  return o;
}

OJ variable_to_json(const Variable& variable) {
  OJ o = OJ::object();
  o["name"] = variable.name;
  o["value"] = variable_value_to_json(variable.value);
  return o;
}

OJ module_to_json(const Module& m) {
  OJ o = OJ::object();
  o["type"] = m.type;
  o["enabled"] = m.enabled;
  o["interactive"] = std::string(interactive_name(m.interactive));
  o["modules"] = module_map_to_json(m.modules);
  o["rules"] = array_of(m.rules, rule_to_json);
  o["variables"] = array_of(m.variables, variable_to_json);
  o["addon"] = m.addon;
  return o;
}

OJ policy_to_json(const Policy& p) {
  OJ o = OJ::object();
  o["scene"] = p.scene;
  o["enabled"] = p.enabled;
  o["addon"] = p.addon;
  o["priority"] = p.priority;
  o["audit"] = p.audit;
  o["interactive"] = std::string(interactive_name(p.interactive));
  o["third_party"] = p.third_party;
  o["version"] = p.version;
  o["modules"] = module_map_to_json(p.modules);
  return o;
}

Result<std::string> dump_pretty(const OJ& document) {
  try {
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error::foreign(e.what());
  }
}

Result<std::string> write_policy_json(const Policy& policy) { return dump_pretty(policy_to_json(policy)); }

// ---- readers ----

using json::TextSource;
using json::ValueSource;

Result<Policy> read_policy_json(std::string_view bytes) {
  return read_text<Policy>(bytes, [](TextSource& s) { return detail::read_policy(s); });
}

Result<Policy> read_policy_value(nlohmann::json document) {
  return read_document<Policy>(document, [](ValueSource& s) { return detail::read_policy(s); });
}

Result<VariableTypes> read_variable_value(const nlohmann::json& value) {
  return read_document<VariableTypes>(value, [](ValueSource& s) { return detail::read_variable_value(s); });
}
Result<Variable> read_variable(const nlohmann::json& value) {
  return read_document<Variable>(value, [](ValueSource& s) { return detail::read_variable(s); });
}
Result<PolicyRule> read_rule(const nlohmann::json& value) {
  return read_document<PolicyRule>(value, [](ValueSource& s) { return detail::read_rule(s); });
}
Result<Module> read_module(const nlohmann::json& value) {
  return read_document<Module>(value, [](ValueSource& s) { return detail::read_module(s); });
}
Result<Pvid> read_pvid(const nlohmann::json& value) {
  return read_document<Pvid>(value, [](ValueSource& s) { return detail::read_pvid(s); });
}
Result<Netcard> read_netcard(const nlohmann::json& value) {
  return read_document<Netcard>(value, [](ValueSource& s) { return detail::read_netcard(s); });
}
Result<BoxItem> read_box_item(const nlohmann::json& value) {
  return read_document<BoxItem>(value, [](ValueSource& s) { return detail::read_box_item(s); });
}
Result<Kid> read_kid(const nlohmann::json& value) {
  return read_document<Kid>(value, [](ValueSource& s) { return detail::read_kid(s); });
}
Result<KidPolicy> read_kid_policy(const nlohmann::json& value) {
  return read_document<KidPolicy>(value, [](ValueSource& s) { return detail::read_kid_policy(s); });
}
Result<App> read_app(const nlohmann::json& value) {
  return read_document<App>(value, [](ValueSource& s) { return detail::read_app(s); });
}
Result<DeviceBlacklist> read_device_blacklist(const nlohmann::json& value) {
  return read_document<DeviceBlacklist>(value, [](ValueSource& s) { return detail::read_device_blacklist(s); });
}
Result<DeviceClass> read_device_class(const nlohmann::json& value) {
  return read_document<DeviceClass>(value, [](ValueSource& s) { return detail::read_device_class(s); });
}

std::vector<Pvid> pvid_items_from_json(const nlohmann::json& array) {
  return items_from<Pvid>(array, [](ValueSource& s) { return detail::read_pvid(s); });
}
std::vector<Netcard> netcard_items_from_json(const nlohmann::json& array) {
  return items_from<Netcard>(array, [](ValueSource& s) { return detail::read_netcard(s); });
}
std::vector<BoxItem> box_items_from_json(const nlohmann::json& array) {
  return items_from<BoxItem>(array, [](ValueSource& s) { return detail::read_box_item(s); });
}

// ---- caller policy ----

Result<PolicyPath> parse_caller_policy(std::string_view bytes) {
  return read_text<PolicyPath>(bytes, [](TextSource& s) { return detail::read_policy_path(s); });
}

Result<std::string> write_caller_policy(const PolicyPath& policy) {
  OJ items = OJ::array();
  for (const auto& item : policy.scene) {
    OJ o = OJ::object();
    o["name"] = item.name;
    o["programs"] = string_array(item.programs);
    o["packages"] = string_array(item.packages);
    OJ file = OJ::object();
    file["policy_path"] = item.scene_file.policy_path;
    file["policy_zive_path"] = item.scene_file.policy_zive_path;
    o["scene_file"] = std::move(file);
    items.push_back(std::move(o));
  }
  OJ root = OJ::object();
  root["scene"] = std::move(items);
  return dump_pretty(root);
}

const PolicyPathItem* PolicyPath::find(std::string_view name) const {
  for (const auto& item : scene)
    if (item.name == name) return &item;
  return nullptr;
}
PolicyPathItem* PolicyPath::find(std::string_view name) {
  for (auto& item : scene)
    if (item.name == name) return &item;
  return nullptr;
}

}  // namespace pexar::scene
