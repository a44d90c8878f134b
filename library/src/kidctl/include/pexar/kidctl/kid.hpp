// Kid mode: the subjects, resources, policies and device blacklist of the kid
// value in the scene file the caller may edit (module kidctl).
//
// Each export-level function below is a whole export (host check included) on the
// given services; the C symbols call them with system_services(). The edits load
// the scene through the daemon, change the kid value in memory and save the scene
// with its regenerated policy; a failed edit saves nothing.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/lib/shapes.hpp>
#include <pexar/scene/kid.hpp>
#include <pexar_scene.h>

namespace pexar::kidctl {

using lib::Edit;
using lib::Services;

// ---- owners and standard folders ----

// A user's standard folders, in this order: Pictures, Documents, Desktop, Music, Videos.
inline constexpr std::array<std::string_view, 5> kKidUserFolders = {"图片", "文档", "桌面", "音乐", "视频"};

// The paths of the standard folders of `user`: below "/root/" for root, else
// below "/home/<user>/".
std::vector<std::string> build_kid_dir_paths(std::string_view user);

// The user who owns a folder path, or nothing (see kHomeRules in resources.cpp).
std::optional<std::string> kid_resource_owner(std::string_view path);

// The owner of a folder as the resource exports take it: the owner of the
// path with "//" made "/" and trailing "/" dropped; none fails with General
// "invalid resource format".
Result<std::string> kid_folder_owner(std::string_view path);

// A folder the adding exports and the migration merge store: at most 4,095
// bytes (kKidTextMax, counted in bytes), else InvalidParam (C code -1). The
// exports refuse a longer one before anything is loaded, so nothing is saved
// and no audit record is sent.
Result<void> check_kid_folder_length(std::string_view path);

// ---- the kid value in a scene ----

// Loads the scene, runs `edit` on its kid value and, when it succeeds, marks the
// kidctl section changed and saves the scene with its policy.
Result<void> edit_kid_value(Services& s, const std::string& scene_file,
                            const std::function<Result<void>(scene::Kid&)>& edit);
// The kid value of a scene, for reading.
Result<scene::Kid> load_kid_value(Services& s, const std::string& scene_file);

// ---- edits of a kid value in memory (the exports and the migration merge) ----

// Subjects by kind and name: adding a listed one or removing an unlisted one fails.
Result<void> edit_app_list(scene::Kid& kid, const scene::App& app, Edit edit);
// Appends a folder that is not listed yet; a listed one fails.
Result<void> add_resource_entry(scene::Kid& kid, const std::string& path);
// Policies by subject, user and object, device entries by all three fields:
// adding replaces a listed one (the entry goes to the end), removing an unlisted
// one fails.
Result<void> edit_policy_list(scene::Kid& kid, scene::KidPolicy policy, Edit edit);
Result<void> edit_device_list(scene::Kid& kid, scene::DeviceBlacklist entry, Edit edit);
// A merged entry: one with the same identity is replaced where it stands (an
// equal one thus stays in its place); any other is appended.
void merge_policy_entry(scene::Kid& kid, scene::KidPolicy policy);
void merge_device_entry(scene::Kid& kid, scene::DeviceBlacklist entry);

// ---- the edits ----

Result<void> edit_kid_app(Services& s, const std::string& scene_file, const scene::App& app, Edit edit);
Result<void> edit_kid_resource(Services& s, const std::string& scene_file, const std::string& path, Edit edit);
Result<void> edit_kid_policy(Services& s, const std::string& scene_file, const scene::App& app,
                             const std::string& resource, std::uint32_t mask, Edit edit);
Result<void> edit_kid_device_blacklist(Services& s, const std::string& scene_file, const scene::App& app,
                                       std::uint32_t uid, scene::DeviceResource device, Edit edit);

// ---- policy listings ----

// The login name of the host process's real user; nothing (after a level-4 line)
// when the user database has no entry for it or cannot be read.
std::optional<std::string> caller_user_name(Services& s);

// The entries of one subject: one per resource (its first policy of `user` with
// the permissions in canonical order, else all permissions for a standard folder
// and none for any other), then the standard folders not among the resources,
// with all permissions.
std::vector<scene::KidPolicy> kid_policies_for_subject(const std::string& subject,
                                                       const std::vector<std::string>& resources,
                                                       const std::vector<scene::KidPolicy>& candidates,
                                                       const std::string& user,
                                                       const std::vector<std::string>& folders);

// The listing of `user` for one subject, or for every subject of the list in order.
Result<std::vector<scene::KidPolicy>> get_kid_policies(Services& s, const std::string& scene_file,
                                                       const std::optional<scene::App>& subject,
                                                       const std::string& user);

// ---- the exports ----

int add_kid_subject(Services& s, const KidSubjectRecord* subject) noexcept;
int remove_kid_subject(Services& s, const char* name, int subject_type) noexcept;
KidSubjectRecord* get_kid_subject(Services& s, int* count) noexcept;
int add_kid_resource(Services& s, const char* path) noexcept;
int remove_kid_resource(Services& s, const char* path) noexcept;
char** get_kid_resource(Services& s, int* count) noexcept;
int add_kid_policy(Services& s, const KidSubjectRecord* subject, const char* resource, int permission) noexcept;
int remove_kid_policy(Services& s, const KidSubjectRecord* subject, const char* resource) noexcept;
KidPolicyRecord* get_kid_policy(Services& s, int* count) noexcept;
KidPolicyRecord* get_kid_policy_by_subject(Services& s, const KidSubjectRecord* subject, int* count) noexcept;
int add_device_blacklist(Services& s, const KidSubjectRecord* subject, int object, unsigned uid) noexcept;
int remove_device_blacklist(Services& s, const KidSubjectRecord* subject, int object, unsigned uid) noexcept;
KidDeviceBlacklistRecord* get_device_blacklist(Services& s, int* count) noexcept;

}  // namespace pexar::kidctl
