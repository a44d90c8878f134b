/*
 * Converts between the fixed C records of kid mode and the scene's kid values. Incoming subjects
 * are read from their byte arrays, repaired to UTF-8 and checked, or built from a bare name
 * without any check. Permission masks become lists in a fixed order and go back to masks by OR.
 * Outgoing entries are written into records that are zero-filled first. fits_record reports
 * whether an entry's subject and folder texts fit a record whole.
 */
#include "pexar/kidctl/records.hpp"

#include <cstring>

#include <pexar/lib/args.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/proc/utf8.hpp>

namespace pexar::kidctl {

namespace {

using scene::App;
using scene::AppPackage;
using scene::AppPath;
using scene::KidPermission;
using scene::PackageType;

// The order in which a mask becomes a list.
constexpr KidPermission kMaskOrder[] = {KidPermission::Read, KidPermission::Write, KidPermission::Rename,
                                        KidPermission::Delete, KidPermission::Execute};

// Only kPackageApp maps to App. Every other code, including an unknown one, maps to System.
PackageType package_type_of(int code) { return code == kPackageApp ? PackageType::App : PackageType::System; }

}  // namespace

// A path subject goes through the resource path check. Every other subject type goes through the
// name check, which can write through the services log.
bool kid_subject_accepted(lib::Services& s, const std::string& name, int subject_type) {
  lib::ServicesLog log(s);
  const bool valid = subject_type == kSubjectPath ? bool(lib::validate_resource_path(name))
                                                  : bool(lib::validate_name(name, log));
  if (!valid) s.write_syslog(lib::kLevelError, "invalid subject name with dangerous characters: '" + name + "'");
  return valid;
}

// Both fields must hold a NUL within their arrays. When the name field has none, the line names
// "name", even if readable_name also has none.
std::optional<App> kid_app_from_record(lib::Services& s, const KidSubjectRecord& record) {
  const auto name_bytes = lib::c_chars_view(record.name, sizeof record.name);
  const auto readable_bytes = lib::c_chars_view(record.readable_name, sizeof record.readable_name);
  if (!name_bytes || !readable_bytes) {
    s.write_syslog(lib::kLevelError, std::string("invalid subject record: ") +
                                         (name_bytes ? "readable_name" : "name") + " holds no NUL");
    return std::nullopt;
  }
  // The name is repaired before the check, so the checked and stored text is the repaired text. An
  // invalid readable name is replaced by that repaired name.
  std::string name = proc::utf8_lossy(*name_bytes);
  std::string readable = proc::is_valid_utf8(*readable_bytes) ? std::string(*readable_bytes) : name;
  // The check comes before the type dispatch. A subject type that is neither 1 nor 2 is checked as
  // a name and then yields nothing.
  if (!kid_subject_accepted(s, name, record.subject_type)) return std::nullopt;
  if (record.subject_type == kSubjectPath) return App{AppPath{std::move(name)}};
  if (record.subject_type == kSubjectPackage)
    return App{AppPackage{std::move(name), std::move(readable), package_type_of(record.package_type)}};
  return std::nullopt;
}

std::optional<App> kid_app_from_name(const std::string& name, int subject_type, int package_type) {
  if (subject_type == kSubjectPath) return App{AppPath{name}};
  if (subject_type == kSubjectPackage) return App{AppPackage{name, name, package_type_of(package_type)}};
  return std::nullopt;
}

std::vector<KidPermission> kid_permissions_from_mask(std::uint32_t mask) {
  std::vector<KidPermission> out;
  // Example: a mask holding the read and execute bits and some unknown bit gives {Read, Execute}.
  for (KidPermission p : kMaskOrder)
    if ((mask & scene::kid_permission_mask_bit(p)) != 0) out.push_back(p);
  return out;
}

std::uint32_t kid_permission_mask(const std::vector<KidPermission>& permissions) {
  std::uint32_t mask = 0;
  // Kinds listed twice set the same bit, so duplicates do not change the mask.
  for (KidPermission p : permissions) mask |= scene::kid_permission_mask_bit(p);
  return mask;
}

int subject_type_of_text(std::string_view subject) {
  // Policy and device entries keep no subject kind, so the kind is taken from the text:
  // "/usr/bin/x" gives 1, while "org.x" or an empty text gives 2.
  return subject.starts_with('/') ? kSubjectPath : kSubjectPackage;
}

// Example: a 4,095-byte name fits, and a 4,096-byte one does not.
bool fits_record(const App& app) { return app.name().size() <= kKidTextMax; }
bool fits_record(const scene::KidPolicy& policy) {
  return policy.subject.size() <= kKidTextMax && policy.object.size() <= kKidTextMax;
}
bool fits_record(const scene::DeviceBlacklist& entry) { return entry.subject.size() <= kKidTextMax; }

void fill_record(const App& app, KidSubjectRecord& record) {
  // Zero-filling first leaves every unset byte and field zero: the tail of each text, and
  // readable_name and package_type for a path subject.
  std::memset(&record, 0, sizeof record);
  lib::copy_to_c_chars(app.name(), record.name);
  if (const auto* package = std::get_if<AppPackage>(&app.value)) {
    record.subject_type = kSubjectPackage;
    lib::copy_to_c_chars(package->readable_name, record.readable_name);
    record.package_type = static_cast<int>(package->package_type);
  } else {
    record.subject_type = kSubjectPath;
  }
}

void fill_record(const scene::KidPolicy& policy, KidPolicyRecord& record) {
  std::memset(&record, 0, sizeof record);
  // The subject type is derived from the subject text's first character, because the entry carries
  // no kind.
  record.subject_type = subject_type_of_text(policy.subject);
  lib::copy_to_c_chars(policy.subject, record.subject);
  lib::copy_to_c_chars(policy.object, record.object);
  record.permission = kid_permission_mask(policy.permission);
}

void fill_record(const scene::DeviceBlacklist& entry, KidDeviceBlacklistRecord& record) {
  std::memset(&record, 0, sizeof record);
  record.subject_type = subject_type_of_text(entry.subject);
  lib::copy_to_c_chars(entry.subject, record.subject);
  record.object = static_cast<int>(entry.object);
  record.uid = entry.uid;
}

}  // namespace pexar::kidctl
