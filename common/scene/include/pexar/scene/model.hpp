// The scene model: one scene file is a Policy holding a tree of Modules; each
// module holds rules and variables. Every record is a plain value (copies are deep).
// Readers and writers are in scene_json.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/error/expected.hpp>
#include <pexar/scene/box.hpp>
#include <pexar/scene/device.hpp>
#include <pexar/scene/kid.hpp>

namespace pexar::scene {

inline constexpr int32_t kCurrentPolicyVersion = 3;

// Interactive setting of a scene or module; its number is the form in the policy text.
enum class Interactive : int { Disabled = 0, Authorize = 1, Notice = 2 };
std::string_view interactive_name(Interactive i);  // "disabled", "authorize", "notice"
// Exact, case-sensitive; the error text is
// "failed to convert to Interactive :invalid value \"<text>\"".
Expected<Interactive, std::string> parse_interactive(std::string_view text);

// The alternatives of a variable's value, by index. 0-11 are tagged in JSON by
// `type` (the tag texts below), 12-14 stand as the bare JSON value.
enum class VariableKind : std::size_t {
  Uid = 0, Username = 1, Kmod = 2, Path = 3, Package = 4, DeviceClass = 5, Pvid = 6,
  Netcard = 7, Box = 8, Func = 9, Kid = 10, PathPackage = 11, Text = 12, Int = 13, Bool = 14,
};
inline constexpr std::size_t kTaggedVariableKinds = 12;
// "uid" ... "path_package" for the tagged kinds, "" for Text, Int and Bool.
std::string_view variable_kind_tag(VariableKind k);
std::optional<VariableKind> variable_kind_from_tag(std::string_view tag);

using TextList = std::vector<std::string>;

// The payload types in index order (several kinds share TextList, so address
// alternatives by VariableKind, not by type).
using VariableValue =
    std::variant<std::vector<int32_t>,     // Uid
                 TextList,                 // Username
                 TextList,                 // Kmod
                 TextList,                 // Path
                 TextList,                 // Package
                 DeviceClass,              // DeviceClass (one class, not a list)
                 std::vector<Pvid>,        // Pvid
                 std::vector<Netcard>,     // Netcard
                 std::vector<BoxItem>,     // Box
                 TextList,                 // Func
                 Kid,                      // Kid (one value, not a list)
                 TextList,                 // PathPackage
                 std::string,              // Text
                 int32_t,                  // Int
                 bool>;                    // Bool

template <VariableKind K>
using VariablePayload = std::variant_alternative_t<static_cast<std::size_t>(K), VariableValue>;

struct VariableTypes {
  VariableValue value;

  VariableKind kind() const { return static_cast<VariableKind>(value.index()); }
  bool is(VariableKind k) const { return kind() == k; }

  template <VariableKind K>
  static VariableTypes make(VariablePayload<K> payload) {
    return VariableTypes{VariableValue(std::in_place_index<static_cast<std::size_t>(K)>,
                                       std::move(payload))};
  }
  // The payload when the value is of kind K, else nullptr.
  template <VariableKind K>
  VariablePayload<K>* get_if() {
    return std::get_if<static_cast<std::size_t>(K)>(&value);
  }
  template <VariableKind K>
  const VariablePayload<K>* get_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&value);
  }
  // The list of the text-list kinds (Username, Kmod, Path, Package, Func,
  // PathPackage), else nullptr.
  TextList* text_list();
  const TextList* text_list() const;

  friend bool operator==(const VariableTypes&, const VariableTypes&) = default;
};

// One rule of a module.
struct PolicyRule {
  std::optional<std::string> name;
  std::string operation;
  std::string user;
  std::string subject;
  std::string object;
  std::string object_type;
  std::vector<std::string> permission;
  std::string func;
  std::string eval_func;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

// One named value of a module; names need not be unique.
struct Variable {
  std::string name;
  VariableTypes value;

  friend bool operator==(const Variable&, const Variable&) = default;
};

// A deep copy (every Variable copy is one; kept as a named operation for callers).
inline Variable clone_variable(const Variable& v) { return v; }

struct Module;
// Module key to module. The order carries no meaning; this map iterates sorted by
// key, which gives stable files.
using ModuleMap = std::map<std::string, Module, std::less<>>;

struct Module {
  std::string type;
  bool enabled = false;
  bool enable_dyn_changed = false;  // in-memory change marker, never written
  Interactive interactive = Interactive::Disabled;
  ModuleMap modules;
  std::vector<PolicyRule> rules;
  std::vector<Variable> variables;
  std::string addon;
  bool section_changed = false;  // in-memory change marker, never written

  // The first variable with this name, or nullptr.
  Variable* find_variable(std::string_view name);
  const Variable* find_variable(std::string_view name) const;

  friend bool operator==(const Module&, const Module&) = default;
};

// The root record of a scene file.
struct Policy {
  std::string scene;
  bool enabled = false;
  std::string addon;
  int32_t priority = 0;
  bool audit = false;
  Interactive interactive = Interactive::Disabled;
  bool third_party = false;
  int32_t version = kCurrentPolicyVersion;
  ModuleMap modules;

  // A top-level module by key, or nullptr.
  Module* find_module(std::string_view key);
  const Module* find_module(std::string_view key) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// The kid value of a scene: the first variable of the top-level module "kidctl",
// which must be of kind Kid. Fails with the plain message "module not found"
// without that module, and with SceneError General "failed to match kid variable"
// when the module has no variables or its first one is not a kid value.
Result<Kid*> kid_value_of_scene(Policy& policy);
Result<const Kid*> kid_value_of_scene(const Policy& policy);

}  // namespace pexar::scene
