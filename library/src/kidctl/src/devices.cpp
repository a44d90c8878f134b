// The kid device blacklist: subjects that may not use the camera or the
// microphone under a user id.
#include <algorithm>

#include "steps.hpp"

namespace pexar::kidctl {

using scene::DeviceBlacklist;

// Entries are matched with same_device_entry. Adding puts the entry in or replaces a matching one,
// and removing one that is not listed fails with "failed to remove device policy".
Result<void> edit_device_list(scene::Kid& kid, DeviceBlacklist entry, Edit edit) {
  return detail::put_or_take(kid.device, std::move(entry), scene::same_device_entry, edit, "device policy",
                             "failed to remove device policy");
}

void merge_device_entry(scene::Kid& kid, DeviceBlacklist entry) {
  // Unlike edit_device_list, a merge never fails: a matching entry is replaced where it stands,
  // and anything else is appended.
  detail::put_in_place(kid.device, std::move(entry), scene::same_device_entry);
}

Result<void> edit_kid_device_blacklist(Services& s, const std::string& scene_file, const scene::App& app,
                                       std::uint32_t uid, scene::DeviceResource device, Edit edit) {
  // The change runs inside edit_kid_value, so nothing is saved when it fails.
  return edit_kid_value(s, scene_file, [&](scene::Kid& kid) -> Result<void> {
    auto done = edit_device_list(kid, DeviceBlacklist{app.name(), uid, device}, edit);
    // The subject is made sure of in the kid app list after both a successful add and a successful
    // remove.
    if (done) detail::ensure_app_listed(kid, app);
    return done;
  });
}

namespace {

// This body is shared by add and remove. Every refusal below returns early with
// kCodeInvalidArgument before any scene is loaded, and change_export records the operation under
// the device-blacklist audit object.
int device_change(Services& s, const KidSubjectRecord* subject, int object, unsigned uid, Edit edit) noexcept {
  const bool add = edit == Edit::Add;
  const std::string failure = add ? "failed to add device blacklist: " : "failed to remove device blacklist: ";
  return lib::change_export(s, LogObject::KidctlDeviceBlackList, add ? LogOperation::Add : LogOperation::Remove,
                            [&]() -> ChangeOutcome {
                              if (subject == nullptr) return early(kCodeInvalidArgument);
                              // The subject record is read through a local copy. It must hold a
                              // valid, accepted subject, or nothing is loaded.
                              auto app = kid_app_from_record(s, detail::copy_of(*subject));
                              if (!app) {
                                s.write_syslog(lib::kLevelError, failure + "invalid app");
                                return early(kCodeInvalidArgument);
                              }
                              // The object code must name a known device resource. Any other code
                              // is refused after an error line.
                              auto device = scene::device_resource_from_code(object);
                              if (!device) {
                                s.write_syslog(lib::kLevelError, failure + "invalid resource type");
                                return early(kCodeInvalidArgument);
                              }
                              // The edit runs on the scene file of the caller.
                              return detail::on_caller_scene(s, [&](const std::string& file) {
                                return edit_kid_device_blacklist(s, file, *app, uid, *device, edit);
                              });
                            });
}

}  // namespace

int add_device_blacklist(Services& s, const KidSubjectRecord* subject, int object, unsigned uid) noexcept {
  return device_change(s, subject, object, uid, Edit::Add);
}
int remove_device_blacklist(Services& s, const KidSubjectRecord* subject, int object, unsigned uid) noexcept {
  return device_change(s, subject, object, uid, Edit::Remove);
}

KidDeviceBlacklistRecord* get_device_blacklist(Services& s, int* count) noexcept {
  // Lists every device entry of the caller's scene as malloc'ed records. On failure only the
  // outermost error text follows the prefix.
  return lib::list_export<KidDeviceBlacklistRecord>(s, count, [&](int& n) {
    return detail::from_caller_scene<KidDeviceBlacklistRecord>(s, n, [&](const std::string& file) {
      return detail::hand_out_records<KidDeviceBlacklistRecord>(s, detail::kid_list(s, file, &scene::Kid::device), n,
                                                                "failed to get kid device blacklist: ",
                                                                detail::FailureText::Outermost);
    });
  });
}

}  // namespace pexar::kidctl
