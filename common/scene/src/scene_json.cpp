// Scene file readers and writer, caller policy reader and writer.
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/scene_json.hpp>

#include <pexar/json/pretty_writer.hpp>

#include "readers.hpp"

namespace pexar::scene {

namespace detail {

// Builds the message for a text that matches none of the given names. Two names give "unknown
// variant `x`, expected `a` or `b`"; any other count gives "expected one of `a`, `b`, `c`", with
// the names comma-joined in table order.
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
// The alternative a tag names: one of the tag texts or an index below 12.
std::optional<VariableKind> kind_of_tag(const json::Value& tag) {
  // A string goes through the tag table, so "uid" and the integer 0 name the same kind, because
  // both map a table index straight onto VariableKind. Any other JSON kind, or an integer at or
  // above the limit, gives no kind.
  if (tag.kind == Kind::String) return variable_kind_from_tag(tag.text);
  if (tag.kind == Kind::UInt && tag.uint_value < kTaggedVariableKinds) return static_cast<VariableKind>(tag.uint_value);
  return std::nullopt;
}

// Accepts the object form {"type": t, "value": p} or the two-element array form [t, p]. Other
// object keys are ignored. A repeated "type" or "value" key, a missing one, or an array of any
// other length gives nullopt. The payload is then read according to the tag's kind, and a failure
// there also gives nullopt rather than an error.
std::optional<VariableTypes> tagged_value(const json::Value& v) {
  const json::Value* tag = nullptr;
  const json::Value* content = nullptr;
  if (v.kind == Kind::Object) {
    for (const auto& m : v.object) {
      const json::Value** slot = m.key == "type" ? &tag : m.key == "value" ? &content : nullptr;
      if (!slot) continue;
      // A key seen twice makes the whole value ambiguous, so it is rejected instead of letting the
      // later key win.
      if (*slot) return std::nullopt;
      *slot = &m.value;
    }
    if (!tag || !content) return std::nullopt;
  } else if (v.kind == Kind::Array) {
    if (v.array.size() != 2) return std::nullopt;  // the tag and exactly one value
    tag = &v.array[0];
    content = &v.array[1];
  } else {
    return std::nullopt;
  }
  auto kind = kind_of_tag(*tag);
  if (!kind) return std::nullopt;
  json::ValueSource src(*content);
  auto r = read_variable_payload(*kind, src);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// Tries the tagged form first, then falls back to bare scalars. A string becomes Text and a
// boolean becomes Bool. An integer becomes Int only if it fits: an unsigned 3000000000 exceeds
// 2147483647 and gives nullopt. Arrays, null and untagged objects give nullopt.
std::optional<VariableTypes> variable_value_from(const json::Value& v) {
  if (auto t = tagged_value(v)) return t;
  switch (v.kind) {
    case Kind::String: return VariableTypes::make<VariableKind::Text>(v.text);
    case Kind::UInt:
      if (v.uint_value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return VariableTypes::make<VariableKind::Int>(static_cast<int32_t>(v.uint_value));
      return std::nullopt;
    case Kind::Int:
      // Signed values below the int32 minimum are rejected, so -2147483649 gives nullopt.
      if (v.int_value >= std::numeric_limits<int32_t>::min())
        return VariableTypes::make<VariableKind::Int>(static_cast<int32_t>(v.int_value));
      return std::nullopt;
    case Kind::Bool: return VariableTypes::make<VariableKind::Bool>(v.boolean);
    default: return std::nullopt;
  }
}

// Streaming counterpart of tagged_value that reads straight from text in one pass. Any mismatch
// aborts the read and returns nullopt. An object whose tag arrives after "value", or whose tag
// appears twice, stops the read. Unrelated keys are skipped. An array longer than two elements
// stops on the third.
std::optional<VariableTypes> tagged_value_in_order(json::TextSource& src) {
  auto kind = src.kind();
  if (!kind || (*kind != Kind::Object && *kind != Kind::Array)) return std::nullopt;
  std::optional<VariableKind> tag;
  std::optional<VariableTypes> value;
  // Ends the attempt; the caller reads the value again, so no position is needed.
  const auto stop = []() -> ReadResult<void> { return unexpected(ReadError{}); };
  const auto read_tag = [&](json::TextSource& v) -> ReadResult<void> {
    auto k = v.kind();
    // Only a string or an unsigned integer can be a tag. It is captured as a value so that
    // kind_of_tag can treat both forms alike.
    if (!k || (*k != Kind::String && *k != Kind::UInt)) return stop();
    auto t = v.capture();
    if (!t) return unexpected(std::move(t).error());
    tag = kind_of_tag(*t);
    return tag ? ReadResult<void>() : stop();
  };
  const auto read_content = [&](json::TextSource& v) -> ReadResult<void> {
    // A payload before any tag cannot be interpreted, and a second payload would be ambiguous, so
    // both stop the read.
    if (!tag || value) return stop();
    auto r = read_variable_payload(*tag, v);
    if (!r) return unexpected(std::move(r).error());
    value = std::move(*r);
    return {};
  };
  ReadResult<void> r;
  if (*kind == Kind::Object) {
    r = src.object([&](std::string key, json::TextSource& v) -> ReadResult<void> {
      if (key == "type") return tag ? stop() : read_tag(v);
      if (key == "value") return read_content(v);
      return v.skip();
    });
  } else {
    r = src.array([&](std::size_t i, json::TextSource& v) -> ReadResult<void> {
      if (i == 0) return read_tag(v);
      if (i == 1) return read_content(v);
      return stop();
    });
  }
  if (!r) return std::nullopt;
  // An object that had a valid "type" but no "value" key finishes without error yet leaves value
  // empty, so nullopt is returned here too.
  return value;
}

}  // namespace detail

namespace {

// A whole JSON text read by `read`, with nothing but whitespace after it.
template <class T, class Read>
Result<T> read_text(std::string_view bytes, Read read) {
  json::TextSource src(bytes);
  auto r = read(src);
  // Errors from the text reader are converted to the public error type. The finish check runs only
  // after a successful read.
  if (!r) return std::move(r).error().to_error();
  if (auto end = src.finish(); !end) return std::move(end).error().to_error();
  return std::move(*r);
}

// One value of a parsed document read by `read` (no positions).
template <class T, class Read>
Result<T> read_document(const nlohmann::json& doc, Read read) {
  // The nlohmann document is first converted to the library's own value tree. A conversion failure
  // is returned before any reader runs, and because the source is a tree, errors carry no text
  // positions.
  auto v = json::from_nlohmann(doc);
  if (!v) return std::move(v).error().to_error();
  json::ValueSource src(*v);
  auto r = read(src);
  if (!r) return std::move(r).error().to_error();
  return std::move(*r);
}

// Reads each element of a JSON array independently and silently drops elements that fail. For
// example, three elements with a bad middle one give a two-item vector in the original order. A
// non-array input gives an empty vector rather than an error.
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

using json::PrettyWriter;

void write_strings(PrettyWriter& w, const std::vector<std::string>& list) {
  w.array([&] {
    for (const auto& s : list) w.string(s);
  });
}

template <class T, class F>
void write_array(PrettyWriter& w, const std::vector<T>& list, F write_one) {
  w.array([&] {
    for (const auto& e : list) write_one(w, e);
  });
}

void write_optional_text(PrettyWriter& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

// Absent serial or name is written as JSON null, so the key is always present.
void write_pvid(PrettyWriter& w, const Pvid& p) {
  w.object([&] {
    w.key("usb_type").integer(p.usb_type);
    w.key("pid").integer(p.pid);
    w.key("vid").integer(p.vid);
    w.key("serial");
    write_optional_text(w, p.serial);
    w.key("name");
    write_optional_text(w, p.name);
  });
}

void write_netcard(PrettyWriter& w, const Netcard& n) {
  w.object([&] {
    w.key("name").string(n.name);
    w.key("netcard_type").string(netcard_type_name(n.netcard_type));
  });
}

void write_box_item(PrettyWriter& w, const BoxItem& b) {
  w.object([&] {
    w.key("username").string(b.username);
    w.key("box").string(b.box_name);
    w.key("hide").boolean(b.hide);
  });
}

// Writes exactly one key, "package" with a nested object or "path" with a string, chosen by which
// alternative the variant holds.
void write_app(PrettyWriter& w, const App& a) {
  w.object([&] {
    if (const auto* p = std::get_if<AppPackage>(&a.value)) {
      w.key("package");
      w.object([&] {
        w.key("name").string(p->name);
        w.key("readable_name").string(p->readable_name);
        w.key("package_type").string(package_type_name(p->package_type));
      });
    } else {
      w.key("path").string(std::get<AppPath>(a.value).path);
    }
  });
}

void write_kid_policy(PrettyWriter& w, const KidPolicy& p) {
  w.object([&] {
    w.key("subject").string(p.subject);
    w.key("user").string(p.user);
    w.key("object").string(p.object);
    w.key("permission");
    write_array(w, p.permission, [](PrettyWriter& out, KidPermission k) { out.string(kid_permission_name(k)); });
  });
}

void write_device_blacklist(PrettyWriter& w, const DeviceBlacklist& d) {
  w.object([&] {
    w.key("subject").string(d.subject);
    w.key("uid").integer(d.uid);
    w.key("object").string(device_resource_name(d.object));
  });
}

void write_kid(PrettyWriter& w, const Kid& k) {
  w.object([&] {
    w.key("policy");
    write_array(w, k.policy, write_kid_policy);
    w.key("app");
    write_array(w, k.app, write_app);
    w.key("resource");
    write_strings(w, k.resource);
    w.key("device");
    write_array(w, k.device, write_device_blacklist);
  });
}

// The tag comes from the class's kind and the list from whichever typed vector the variant holds.
// Each entry is written by its sub-type name, never by a number.
void write_device_class(PrettyWriter& w, const DeviceClass& c) {
  w.object([&] {
    w.key("type").string(device_class_tag(c.kind()));
    w.key("value");
    w.array([&] {
      std::visit(
          [&](const auto& types) {
            for (auto t : types) w.string(sub_type_name(t));
          },
          c.types);
    });
  });
}

// A tagged alternative: "type" with its tag, then "value" with the payload.
template <class F>
void write_tagged(PrettyWriter& w, VariableKind kind, F write_payload) {
  w.object([&] {
    w.key("type").string(variable_kind_tag(kind));
    w.key("value");
    write_payload();
  });
}

// Only "name" is optional and is omitted entirely when absent instead of written as null. Every
// other key is always written in this fixed order.
void write_rule(PrettyWriter& w, const PolicyRule& rule) {
  w.object([&] {
    if (rule.name) w.key("name").string(*rule.name);
    w.key("operation").string(rule.operation);
    w.key("user").string(rule.user);
    w.key("subject").string(rule.subject);
    w.key("object").string(rule.object);
    w.key("object_type").string(rule.object_type);
    w.key("permission");
    write_strings(w, rule.permission);
    w.key("func").string(rule.func);
    w.key("eval_func").string(rule.eval_func);
  });
}

void write_variable(PrettyWriter& w, const Variable& variable) {
  w.object([&] {
    w.key("name").string(variable.name);
    w.key("value");
    write_variable_value(w, variable.value);
  });
}

// Declared ahead because modules nest: write_module_map and write_module call each other until a
// module has an empty map.
void write_module(PrettyWriter& w, const Module& m);

void write_module_map(PrettyWriter& w, const ModuleMap& map) {
  w.object([&] {
    // Keys appear in the map's own iteration order, so output order follows the container, not
    // insertion.
    for (const auto& [key, module] : map) {
      w.key(key);
      write_module(w, module);
    }
  });
}

void write_module(PrettyWriter& w, const Module& m) {
  w.object([&] {
    w.key("type").string(m.type);
    w.key("enabled").boolean(m.enabled);
    w.key("interactive").string(interactive_name(m.interactive));
    w.key("modules");
    write_module_map(w, m.modules);
    w.key("rules");
    write_array(w, m.rules, write_rule);
    w.key("variables");
    write_array(w, m.variables, write_variable);
    w.key("addon").string(m.addon);
  });
}

}  // namespace

// The six text-list kinds all share one writer and are caught first through text_list. Structured
// kinds are wrapped as {"type", "value"}. Text, Int and Bool are written bare with no tag, so
// reading them back relies on the plain-scalar fallback in variable_value_from. For example, Int 5
// is written as 5 and read back as Int 5.
void write_variable_value(json::PrettyWriter& w, const VariableTypes& value) {
  const auto kind = value.kind();
  if (const auto* list = value.text_list()) return write_tagged(w, kind, [&] { write_strings(w, *list); });
  switch (kind) {
    case VariableKind::Uid:
      return write_tagged(w, kind, [&] {
        w.array([&] {
          for (int32_t u : *value.get_if<VariableKind::Uid>()) w.integer(u);
        });
      });
    case VariableKind::DeviceClass:
      return write_tagged(w, kind, [&] { write_device_class(w, *value.get_if<VariableKind::DeviceClass>()); });
    case VariableKind::Pvid:
      return write_tagged(w, kind, [&] { write_array(w, *value.get_if<VariableKind::Pvid>(), write_pvid); });
    case VariableKind::Netcard:
      return write_tagged(w, kind, [&] { write_array(w, *value.get_if<VariableKind::Netcard>(), write_netcard); });
    case VariableKind::Box:
      return write_tagged(w, kind, [&] { write_array(w, *value.get_if<VariableKind::Box>(), write_box_item); });
    case VariableKind::Kid: return write_tagged(w, kind, [&] { write_kid(w, *value.get_if<VariableKind::Kid>()); });
    case VariableKind::Text: return w.string(*value.get_if<VariableKind::Text>());
    case VariableKind::Int: return w.integer(*value.get_if<VariableKind::Int>());
    case VariableKind::Bool: return w.boolean(*value.get_if<VariableKind::Bool>());
    default: return w.null();  // the text lists are handled above
  }
}

Result<std::string> write_variable_value_json(const VariableTypes& value) {
  PrettyWriter w;
  write_variable_value(w, value);
  return std::move(w).finish();
}

// The room string is handed to the writer as its buffer and grown to size_hint up front, so a
// caller can reuse storage across writes. Keys are written in a fixed order, with the module tree
// last.
Result<std::string> write_policy_json(const Policy& p, std::size_t size_hint, std::string room) {
  PrettyWriter w(std::move(room));
  w.reserve(size_hint);
  w.object([&] {
    w.key("scene").string(p.scene);
    w.key("enabled").boolean(p.enabled);
    w.key("addon").string(p.addon);
    w.key("priority").integer(p.priority);
    w.key("audit").boolean(p.audit);
    w.key("interactive").string(interactive_name(p.interactive));
    w.key("third_party").boolean(p.third_party);
    w.key("version").integer(p.version);
    w.key("modules");
    write_module_map(w, p.modules);
  });
  return std::move(w).finish();
}

// ---- readers ----

using json::TextSource;
using json::ValueSource;

// Parses the whole text as a policy and fails if anything but whitespace follows it.
Result<Policy> read_policy_json(std::string_view bytes) {
  return read_text<Policy>(bytes, [](TextSource& s) { return detail::read_policy(s); });
}

namespace {
// Walks the module tree depth-first and passes every text-list variable's storage to
// json::keep_list_storage by move. After this call those lists in the policy must be treated as
// moved-from.
void keep_module_lists(ModuleMap& modules) {
  for (auto& [key, module] : modules) {
    for (Variable& v : module.variables)
      if (TextList* list = v.value.text_list()) json::keep_list_storage(std::move(*list));
    keep_module_lists(module.modules);
  }
}
}  // namespace

// Takes the policy by rvalue because its text lists are given up; use the policy only as
// moved-from afterwards.
void keep_list_storage(Policy&& policy) { keep_module_lists(policy.modules); }

Result<Policy> read_policy_value(nlohmann::json document) {
  return read_document<Policy>(document, [](ValueSource& s) { return detail::read_policy(s); });
}

// Reads from an already converted value tree, skipping the nlohmann conversion that
// read_policy_value performs.
Result<Policy> read_policy_parsed(const json::Value& value) {
  ValueSource src(value);
  auto r = detail::read_policy(src);
  if (!r) return std::move(r).error().to_error();
  return std::move(*r);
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

// The three list helpers below inherit items_from's rule of dropping bad entries instead of
// failing the whole list.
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
  // The caller policy text must hold exactly one JSON value followed by nothing but whitespace.
  return read_text<PolicyPath>(bytes, [](TextSource& s) { return detail::read_policy_path(s); });
}

// Each scene entry is written with all five keys, and scene_file is always a nested object with
// both paths, even when they are empty strings.
Result<std::string> write_caller_policy(const PolicyPath& policy) {
  PrettyWriter w;
  w.object([&] {
    w.key("scene");
    write_array(w, policy.scene, [](PrettyWriter& out, const PolicyPathItem& item) {
      out.object([&] {
        out.key("name").string(item.name);
        out.key("programs");
        write_strings(out, item.programs);
        out.key("packages");
        write_strings(out, item.packages);
        out.key("scene_file");
        out.object([&] {
          out.key("policy_path").string(item.scene_file.policy_path);
          out.key("policy_zive_path").string(item.scene_file.policy_zive_path);
        });
      });
    });
  });
  return std::move(w).finish();
}

// Linear search by name. With duplicate names the first entry wins, and no match gives null. The
// non-const overload below repeats the same search.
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
