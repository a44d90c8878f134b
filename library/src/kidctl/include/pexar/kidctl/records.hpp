// The fixed-layout C records of kid mode (pexar_scene.h) and their conversions
// to and from the kid value of a scene.
//
// Text fields are read only up to a NUL within their arrays; a record whose field
// holds none is refused. Text fields written are zero-filled first and keep at
// most the array size minus one bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/lib/services.hpp>
#include <pexar/scene/kid.hpp>
#include <pexar_scene.h>

namespace pexar::kidctl {

inline constexpr int kSubjectPath = PEXAR_SCENE_KID_SUBJECT_PATH;
inline constexpr int kSubjectPackage = PEXAR_SCENE_KID_SUBJECT_PACKAGE;
inline constexpr int kPackageApp = PEXAR_SCENE_KID_PACKAGE_APP;

// Whether a subject name may be stored: a program path (subject_type 1) must
// pass the resource path check, any other subject the name check. A refused
// name writes the level-4 line "invalid subject name with dangerous
// characters: '<name>'". The subject of a policy or device entry carries no
// kind; it is checked as a path, which every valid package name passes too.
bool kid_subject_accepted(lib::Services& s, const std::string& name, int subject_type);

// The subject of a record: a program path (subject_type 1) or a package (2, of
// type app when package_type is 3, else system). The name is read with invalid
// UTF-8 replaced and must pass `kid_subject_accepted`; a readable name that is
// not UTF-8 is replaced by the name. Nothing for another subject type, and for a
// field without a NUL within its array (level-4 line "invalid subject record: ...").
std::optional<scene::App> kid_app_from_record(lib::Services& s, const KidSubjectRecord& record);

// A subject from a bare name, which is not checked: subject_type 1 a path, 2 a
// package whose name and readable name are `name` (type app for package_type 3,
// else system); nothing for another subject type.
std::optional<scene::App> kid_app_from_name(const std::string& name, int subject_type, int package_type);

// The permissions of a mask in the order read, write, rename, delete, execute;
// bits of no permission are ignored.
std::vector<scene::KidPermission> kid_permissions_from_mask(std::uint32_t mask);
// The OR of the permissions' bits (0 for none).
std::uint32_t kid_permission_mask(const std::vector<scene::KidPermission>& permissions);

// The subject type a policy or device record gives a subject text: 1 when it
// begins with '/', else 2.
int subject_type_of_text(std::string_view subject);

// The longest text a 4096-byte field of a kid record carries whole (its last
// byte is the NUL). A longer kid folder names nothing the system can open, and a
// record would carry it cut: another folder.
inline constexpr std::size_t kKidTextMax = sizeof(KidPolicyRecord::object) - 1;

// Whether a record carries the entry's subject and folder texts whole. The
// readable name of a package is not looked at: it only names the subject for
// display and is cut to its field like any text a record hands out.
bool fits_record(const scene::App& app);
bool fits_record(const scene::KidPolicy& policy);
bool fits_record(const scene::DeviceBlacklist& entry);

void fill_record(const scene::App& app, KidSubjectRecord& record);
void fill_record(const scene::KidPolicy& policy, KidPolicyRecord& record);
void fill_record(const scene::DeviceBlacklist& entry, KidDeviceBlacklistRecord& record);

// One malloc'ed block of records, one per item in order; NULL for no item or when
// memory runs out.
template <class Record, class Item>
Record* records_of(const std::vector<Item>& items) {
  if (items.empty()) return nullptr;
  auto* out = static_cast<Record*>(std::calloc(items.size(), sizeof(Record)));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) fill_record(items[i], out[i]);
  return out;
}

}  // namespace pexar::kidctl
