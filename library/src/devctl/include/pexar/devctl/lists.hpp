// The device lists of the devctl module: the type lists "<class>_<perm>_list",
// the device-id lists "pvid_<perm>_list" and "netcard_disable_list".
//
// The edits work on a loaded scene in memory and follow the move rule: an entry
// added under one permission leaves the lists of the other five permissions of its
// kind; a removed entry leaves all six. The readers load the scene as a plain JSON
// document and take the first variable of the wanted name, so that a scene which
// the scene reader would refuse still answers for its readable lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pexar_scene.h>

#include <pexar/error/error.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::lib::devctl {

using scene::Perm;

inline constexpr std::string_view kDevctlModule = "devctl";

// The permissions whose lists the readers hand out; the lists of the other three
// are edited but never read back.
inline constexpr Perm kListedPerms[] = {Perm::Enable, Perm::Disable, Perm::Readonly};

// The class numbers of the C records.
inline constexpr std::int32_t kClassInterface = 1;
inline constexpr std::int32_t kClassUsb = 3;
inline bool is_device_class(std::int32_t class_number) {
  return class_number >= kClassInterface && class_number <= kClassUsb;
}

// "devctl.<class>_<perm>_list", "devctl.pvid_<perm>_list".
std::string type_list_path(std::int32_t class_number, Perm perm);
std::string pvid_list_path(Perm perm);

// The text of sub type `sub_type` of the class (1 interface, 2 device, any other
// number usb), or nothing outside the class's range.
std::optional<std::string> device_sub_type_name(std::int32_t class_number, std::int32_t sub_type);

// ---- edits of a loaded scene ----

// Adds the sub type (its text) to, or removes it from, the type list at `path`,
// whose device class must be the class `class_number` (1 to 3).
Result<void> update_device_type_list(scene::Policy& policy, std::string_view path, std::string_view sub_type,
                                     std::int32_t class_number, bool remove);
// The value editor of every class: add appends a value that is not yet listed,
// remove takes out its first occurrence.
template <class Type>
Result<void> edit_type_values(std::vector<Type>& values, std::string_view variable, Type value, bool remove);

Result<void> update_pvid_list(scene::Policy& policy, std::string_view path, const scene::Pvid& entry, bool remove);
Result<void> update_netcard_list(scene::Policy& policy, const scene::Netcard& card, bool remove);

// The move rule for a device id: edits the entry's own list (`changed`), then takes
// it out of the other five lists (`moved` when it was in one). With `tolerant`,
// an own list that already holds the entry (add) or lacks it (remove) is passed over.
struct Placement {
  bool changed = false;
  bool moved = false;
};
Result<Placement> place_pvid_entry(scene::Policy& policy, const scene::Pvid& entry, Perm perm, bool remove,
                                   bool tolerant);

// ---- the batch of sub types, loaded and saved item by item ----

Result<void> update_type_items(Services& s, std::span<const DevctlTypeItem> items, bool remove);

// ---- readers ----

// The enable, disable and readonly entries of the type lists of each class, class
// by class, in list order. An entry that names no sub type of its class is skipped.
std::vector<DevctlTypeItem> read_type_list_items(const nlohmann::json& document,
                                                 std::span<const std::int32_t> classes);
Result<std::vector<DevctlTypeItem>> collect_type_items(Services& s, const std::string& scene_file,
                                                       std::span<const std::int32_t> classes);
// The entries of "pvid_<perm>_list" / "netcard_disable_list"; entries that do not
// read are skipped, a missing list is VariableNotFound.
Result<std::vector<scene::Pvid>> query_pvid_list(Services& s, const std::string& scene_file, Perm perm);
Result<std::vector<scene::Netcard>> query_netcard_list(Services& s, const std::string& scene_file);

}  // namespace pexar::lib::devctl
