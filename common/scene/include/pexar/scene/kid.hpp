// The kid-mode value: subjects (applications), resources (folders), the policies
// of subjects on folders and the camera/microphone blacklist. It is the payload
// of a variable of type "kid", the first variable (named "policy") of the
// top-level module "kidctl".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pexar/error/expected.hpp>

namespace pexar::scene {

// Permissions, by position; JSON names "read", "write", "execute", "delete", "rename".
enum class KidPermission : int { Read = 0, Write = 1, Execute = 2, Delete = 3, Rename = 4 };
inline constexpr KidPermission kAllKidPermissions[] = {KidPermission::Read, KidPermission::Write,
                                                       KidPermission::Execute, KidPermission::Delete,
                                                       KidPermission::Rename};
// The order in which the system lists permissions itself (rule text, policy
// listings): read, write, delete, rename, execute.
inline constexpr KidPermission kCanonicalKidPermissions[] = {KidPermission::Read, KidPermission::Write,
                                                             KidPermission::Delete, KidPermission::Rename,
                                                             KidPermission::Execute};
std::string_view kid_permission_name(KidPermission p);        // JSON name: "read" ...
std::string_view kid_permission_debug_name(KidPermission p);  // "Read" ...
std::optional<KidPermission> parse_kid_permission(std::string_view text);
uint32_t kid_permission_mask_bit(KidPermission p);  // 0x1, 0x10, 0x10000, 0x100, 0x1000

// Package kinds with the values of the C records; JSON "system" and "app".
enum class PackageType : int32_t { System = 2, App = 3 };
std::string_view package_type_name(PackageType t);        // "system", "app"
std::string_view package_type_debug_name(PackageType t);  // "System", "App"
std::optional<PackageType> parse_package_type(std::string_view text);
std::optional<PackageType> package_type_from_code(int64_t code);

// Blocked devices with the values of the C interface; JSON "camera" and "microphone".
enum class DeviceResource : int32_t { Camera = 1, Microphone = 2 };
std::string_view device_resource_name(DeviceResource r);        // "camera", "microphone"
std::string_view device_resource_debug_name(DeviceResource r);  // "Camera", "Microphone"
// The error is "failed to convert to DeviceResource :invalid value \"<text>\"".
Expected<DeviceResource, std::string> parse_device_resource(std::string_view text);
std::optional<DeviceResource> device_resource_from_code(int64_t code);

// One kid rule: what `subject` may do in the folder `object` owned by `user`.
struct KidPolicy {
  std::string subject;
  std::string user;
  std::string object;
  std::vector<KidPermission> permission;

  friend bool operator==(const KidPolicy&, const KidPolicy&) = default;
};

// A kid subject: a package (index 0) or a program path (index 1).
struct AppPackage {
  std::string name;
  std::string readable_name;
  PackageType package_type = PackageType::App;

  friend bool operator==(const AppPackage&, const AppPackage&) = default;
};
struct AppPath {
  std::string path;

  friend bool operator==(const AppPath&, const AppPath&) = default;
};
struct App {
  std::variant<AppPackage, AppPath> value;

  bool is_package() const { return value.index() == 0; }
  bool is_path() const { return value.index() == 1; }
  // The package name or the path.
  const std::string& name() const;

  friend bool operator==(const App&, const App&) = default;
};

struct DeviceBlacklist {
  std::string subject;
  uint32_t uid = 0;
  DeviceResource object = DeviceResource::Camera;

  friend bool operator==(const DeviceBlacklist&, const DeviceBlacklist&) = default;
};

struct Kid {
  std::vector<KidPolicy> policy;
  std::vector<App> app;
  std::vector<std::string> resource;
  std::vector<DeviceBlacklist> device;

  friend bool operator==(const Kid&, const Kid&) = default;
};

// Identity rules.
bool same_app(const App& a, const App& b);                                // variant and name
bool same_kid_policy(const KidPolicy& a, const KidPolicy& b);             // subject, user, object
bool same_device_entry(const DeviceBlacklist& a, const DeviceBlacklist& b);  // all three fields

// Debug renderings used in "already exists" / "not exists" errors:
// Policy { subject: "s", user: "u", object: "/home/u/d", permission: [Read, Write] }
// Path("/usr/bin/x")   Package { name: "n", readable_name: "r", package_type: System }
// DeviceBlacklist { subject: "s", uid: 1000, object: Camera }
// a resource: its path in double quotes.
std::string debug_text(const KidPolicy& p);
std::string debug_text(const App& a);
std::string debug_text(const DeviceBlacklist& d);
std::string debug_resource(std::string_view path);

}  // namespace pexar::scene
