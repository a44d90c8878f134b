// Kid policies: what one subject may do in one folder, stored with the folder's
// owner and listed for the calling user.
#include <algorithm>

#include <pexar/lib/args.hpp>

#include "steps.hpp"

namespace pexar::kidctl {

using scene::KidPermission;
using scene::KidPolicy;

namespace {

// The first permission of each kind, in canonical order.
std::vector<KidPermission> canonical(const std::vector<KidPermission>& permissions) {
  // Walks the canonical order and keeps each kind found in the input. A kind listed twice comes
  // out once, and the output order never depends on the stored order.
  std::vector<KidPermission> out;
  for (KidPermission p : scene::kCanonicalKidPermissions)
    if (std::find(permissions.begin(), permissions.end(), p) != permissions.end()) out.push_back(p);
  return out;
}

std::vector<KidPermission> all_permissions() {
  // Every kind of permission, in canonical order. Standard folders that have no stored policy are
  // listed with this.
  return {std::begin(scene::kCanonicalKidPermissions), std::end(scene::kCanonicalKidPermissions)};
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// Identity is same_kid_policy: subject, user and object. Adding again replaces the stored entry
// and moves it to the end. Removing one that is not listed fails with "failed to remove kid
// policy".
Result<void> edit_policy_list(scene::Kid& kid, KidPolicy policy, Edit edit) {
  return detail::put_or_take(kid.policy, std::move(policy), scene::same_kid_policy, edit, "kid_policy",
                             "failed to remove kid policy");
}

void merge_policy_entry(scene::Kid& kid, KidPolicy policy) {
  detail::put_in_place(kid.policy, std::move(policy), scene::same_kid_policy);
}

Result<void> edit_kid_policy(Services& s, const std::string& scene_file, const scene::App& app,
                             const std::string& resource, std::uint32_t mask, Edit edit) {
  // The path is checked and its owner derived before the scene is loaded, so a bad path saves
  // nothing.
  if (auto valid = lib::validate_resource_path(resource); !valid) return valid;
  // The owner comes from the path as given, not normalised. "/home/alice/docs" gives "alice",
  // "/root/x" gives "root", and "/home/alice" gives nothing, which makes the call fail with
  // "invalid resource format".
  auto owner = kid_resource_owner(resource);
  if (!owner) return SceneError::general("invalid resource format");
  return edit_kid_value(s, scene_file, [&](scene::Kid& kid) -> Result<void> {
    // Adding again replaces the permissions and moves the policy to the end.
    auto done = edit_policy_list(kid, KidPolicy{app.name(), *owner, resource, kid_permissions_from_mask(mask)}, edit);
    if (!done) return done;
    // After a successful add or remove, the subject is made sure of in the app list and the folder
    // in the resource list. Removing a policy therefore leaves its folder listed.
    detail::ensure_app_listed(kid, app);
    if (!contains(kid.resource, resource)) kid.resource.push_back(resource);
    return ok();
  });
}

std::optional<std::string> caller_user_name(Services& s) {
  // user_name reports two things: a failed lookup is an error, while an empty optional means no
  // entry exists for the uid.
  auto name = s.user_name(s.real_uid());
  if (!name) {
    s.write_syslog(lib::kLevelError, "failed to get caller username: " + name.error().short_form());
    return std::nullopt;
  }
  // A missing entry is logged but still returned as an empty optional.
  if (!*name) s.write_syslog(lib::kLevelError, "failed to get caller username: null pwd struct ptr");
  return std::move(*name);
}

// Candidates are matched to a resource by object alone, because the caller has already filtered
// them by subject and user. Example: with resources {"/home/u/x", folders[1]} and no candidates,
// the output is x with no permissions and folders[1] with all, then folders 0, 2, 3 and 4 with
// all, six entries in total. A resource listed twice yields two entries.
std::vector<KidPolicy> kid_policies_for_subject(const std::string& subject, const std::vector<std::string>& resources,
                                                const std::vector<KidPolicy>& candidates, const std::string& user,
                                                const std::vector<std::string>& folders) {
  std::vector<KidPolicy> out;
  // Marks which standard folders appeared among the resources, so the closing loop adds only the
  // others.
  std::vector<bool> folder_listed(folders.size(), false);
  for (const std::string& resource : resources) {
    const auto folder = std::find(folders.begin(), folders.end(), resource);
    if (folder != folders.end()) folder_listed[static_cast<std::size_t>(folder - folders.begin())] = true;
    const auto stored = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const KidPolicy& p) { return p.object == resource; });
    if (stored != candidates.end()) {
      // A stored policy keeps its own subject and user, and only its permissions are put in
      // canonical order.
      out.push_back({stored->subject, stored->user, stored->object, canonical(stored->permission)});
    } else {
      out.push_back({subject, user, resource, folder != folders.end() ? all_permissions() : std::vector<KidPermission>{}});
    }
  }
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (!folder_listed[i]) out.push_back({subject, user, folders[i], all_permissions()});
  return out;
}

Result<std::vector<KidPolicy>> get_kid_policies(Services& s, const std::string& scene_file,
                                                const std::optional<scene::App>& subject, const std::string& user) {
  // The standard folders follow the user passed in: "/root/..." for root, "/home/<user>/..." for
  // anyone else.
  const auto folders = build_kid_dir_paths(user);
  auto kid = load_kid_value(s, scene_file);
  if (!kid) return std::move(kid).error();
  std::vector<KidPolicy> out;
  auto list_subject = [&](const std::string& name) {
    std::vector<KidPolicy> candidates;
    for (const KidPolicy& p : kid->policy)
      if (p.subject == name && p.user == user) candidates.push_back(p);
    auto entries = kid_policies_for_subject(name, kid->resource, candidates, user, folders);
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  };
  if (subject) {
    // A requested subject is listed even when it is not in the kid app list. It then gets only the
    // default entries for the resources and standard folders.
    list_subject(subject->name());
  } else {
    // Without a subject, the entries of each listed app follow one another in app-list order.
    for (const scene::App& app : kid->app) list_subject(app.name());
  }
  return out;
}

int add_kid_policy(Services& s, const KidSubjectRecord* subject, const char* resource, int permission) noexcept {
  return lib::change_export(s, LogObject::KidctlPolicy, LogOperation::Add, [&]() -> ChangeOutcome {
    if (subject == nullptr || resource == nullptr) return early(kCodeInvalidArgument);
    const KidSubjectRecord record = detail::copy_of(*subject);
    auto text = lib::c_str_to_string(resource);
    if (!text) return early(lib::to_code(s, text));
    // The folder length is checked before the subject record, so an overlong folder is refused
    // first.
    if (!detail::folder_fits(s, *text, "failed to add kid policy: ")) return early(kCodeInvalidArgument);
    auto app = kid_app_from_record(s, record);
    if (!app) {
      s.write_syslog(lib::kLevelError, "failed to add kid policy: subject and subject_type mismatch");
      return early(kCodeInvalidArgument);
    }
    // The int is reinterpreted as unsigned. A negative value such as -1 sets every bit, and bits
    // that name no permission are ignored when the list is built.
    const auto mask = static_cast<std::uint32_t>(permission);
    return detail::on_caller_scene(s, [&](const std::string& file) {
      return edit_kid_policy(s, file, *app, *text, mask, Edit::Add);
    });
  });
}

int remove_kid_policy(Services& s, const KidSubjectRecord* subject, const char* resource) noexcept {
  return lib::change_export(s, LogObject::KidctlPolicy, LogOperation::Remove, [&]() -> ChangeOutcome {
    if (subject == nullptr || resource == nullptr) return early(kCodeInvalidArgument);
    auto text = lib::c_str_to_string(resource);
    if (!text) return early(lib::to_code(s, text));
    // Unlike adding, removing reads only the name field. It skips kid_subject_accepted, uses the
    // name as the readable name, and does not check the folder length.
    const KidSubjectRecord record = detail::copy_of(*subject);
    auto name = lib::c_chars_to_string(record.name, sizeof record.name);
    if (!name) {
      s.write_syslog(lib::kLevelError, "invalid kid policy subject name: " + name.error().message());
      return early(kCodeInvalidArgument);
    }
    auto app = kid_app_from_name(*name, record.subject_type, record.package_type);
    if (!app) {
      s.write_syslog(lib::kLevelError, "failed to remove kid policy: subject and subject_type mismatch: subject=" +
                                           *name + ", subject_type=" + std::to_string(record.subject_type));
      return early(kCodeInvalidArgument);
    }
    return detail::on_caller_scene(s, [&](const std::string& file) {
      // Mask 0 gives an empty permission list. Removal matches by subject, user and object only,
      // so the permissions do not matter.
      return edit_kid_policy(s, file, *app, *text, 0, Edit::Remove);
    });
  });
}

namespace {

// The listing of the calling user, for one subject or for all.
KidPolicyRecord* policy_listing(Services& s, int& count, const std::optional<scene::App>& subject) {
  return detail::from_caller_scene<KidPolicyRecord>(s, count, [&](const std::string& file) -> KidPolicyRecord* {
    // The caller's user name is looked up inside the scene callback. Without it the listing fails,
    // and nothing is handed out.
    const auto user = caller_user_name(s);
    if (!user) {
      s.write_syslog(lib::kLevelError, "failed to get kid policy: username not found");
      return nullptr;
    }
    return detail::hand_out_records<KidPolicyRecord>(s, get_kid_policies(s, file, subject, *user), count,
                                                     "failed to get kid policy: ", detail::FailureText::Outermost);
  });
}

}  // namespace

KidPolicyRecord* get_kid_policy(Services& s, int* count) noexcept {
  return lib::list_export<KidPolicyRecord>(s, count, [&](int& n) { return policy_listing(s, n, std::nullopt); });
}

KidPolicyRecord* get_kid_policy_by_subject(Services& s, const KidSubjectRecord* subject, int* count) noexcept {
  return lib::list_export<KidPolicyRecord>(s, count, [&](int& n) -> KidPolicyRecord* {
    if (subject == nullptr) {
      // A null subject sets the count to kCodeInvalidArgument, while a record that is refused
      // below sets kCodeFailed.
      n = kCodeInvalidArgument;
      return nullptr;
    }
    auto app = kid_app_from_record(s, detail::copy_of(*subject));
    if (!app) {
      s.write_syslog(lib::kLevelError, "failed to get kid policy: invalid app");
      n = detail::kCodeFailed;
      return nullptr;
    }
    return policy_listing(s, n, app);
  });
}

}  // namespace pexar::kidctl
