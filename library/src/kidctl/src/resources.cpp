// Kid resources: the folders kid mode controls, their owners and each user's
// standard folders.
#include <algorithm>

#include <pexar/lib/args.hpp>
#include <pexar/lib/lists.hpp>

#include "steps.hpp"

namespace pexar::kidctl {

namespace {

// The homes a folder of kid mode lies in. `rest` is the path after the prefix.
struct HomeRule {
  std::string_view prefix;
  // The owner of every folder below the prefix; none: the first component of the rest.
  std::optional<std::string_view> owner;
  bool (*has_owner)(std::string_view rest);
};

std::size_t slashes(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')); }

constexpr HomeRule kHomeRules[] = {
    // Anything but a two-level path such as /root/a/b.
    {"/root/", "root", [](std::string_view rest) { return !(slashes(rest) == 1 && !rest.ends_with('/')); }},
    // A folder below the user's home: /home/u/x, not /home/u nor /home/u/.
    {"/home/", std::nullopt,
     [](std::string_view rest) {
       const std::size_t n = slashes(rest);
       return n != 0 && !(n == 1 && rest.ends_with('/'));
     }},
};

// The home of a user's standard folders: the root rule's prefix for root, else
// "/home/<user>/".
std::string home_of(std::string_view user) {
  for (const HomeRule& rule : kHomeRules)
    if (rule.owner && *rule.owner == user) return std::string(rule.prefix);
  return "/home/" + std::string(user) + "/";
}

// "//" becomes "/" in one pass from the left, then trailing '/' go.
std::string normalised_resource(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    out.push_back(path[i]);
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/') ++i;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A resource holding a NUL byte cannot be a C string.
Result<std::vector<std::string>> without_nul(Result<std::vector<std::string>> resources) {
  if (!resources) return resources;
  for (const auto& r : *resources)
    if (r.find('\0') != std::string::npos) return Error::message("resource " + scene::debug_resource(r) + " holds a NUL byte");
  return resources;
}

}  // namespace

std::vector<std::string> build_kid_dir_paths(std::string_view user) {
  const std::string home = home_of(user);
  std::vector<std::string> out;
  for (std::string_view folder : kKidUserFolders) out.push_back(home + std::string(folder));
  return out;
}

std::optional<std::string> kid_resource_owner(std::string_view path) {
  for (const HomeRule& rule : kHomeRules) {
    if (path.size() <= rule.prefix.size() || !path.starts_with(rule.prefix)) continue;
    const std::string_view rest = path.substr(rule.prefix.size());
    if (!rule.has_owner(rest)) return std::nullopt;
    if (rule.owner) return std::string(*rule.owner);
    return std::string(rest.substr(0, rest.find('/')));
  }
  return std::nullopt;
}

Result<std::string> kid_folder_owner(std::string_view path) {
  auto owner = kid_resource_owner(normalised_resource(path));
  if (!owner) return SceneError::general("invalid resource format");
  return std::move(*owner);
}

Result<void> check_kid_folder_length(std::string_view path) {
  if (path.size() <= kKidTextMax) return ok();
  return SceneError::invalid_param("kid folder is " + std::to_string(path.size()) + " bytes long, longer than " +
                                   std::to_string(kKidTextMax) + " bytes");
}

Result<void> add_resource_entry(scene::Kid& kid, const std::string& path) {
  if (std::find(kid.resource.begin(), kid.resource.end(), path) != kid.resource.end())
    return Error(SceneError::value_already_exists("kid_resource", scene::debug_resource(path)))
        .context("failed to add kid resource");
  kid.resource.push_back(path);
  return ok();
}

Result<void> edit_kid_resource(Services& s, const std::string& scene_file, const std::string& path, Edit edit) {
  const std::string normalised = normalised_resource(path);
  auto owner = kid_folder_owner(path);
  if (!owner) return std::move(owner).error();
  return edit_kid_value(s, scene_file, [&](scene::Kid& kid) -> Result<void> {
    if (edit == Edit::Add) return add_resource_entry(kid, path);
    auto it = std::find(kid.resource.begin(), kid.resource.end(), path);
    if (it != kid.resource.end()) {
      kid.resource.erase(it);
      std::erase_if(kid.policy, [&](const scene::KidPolicy& p) { return p.object == path; });
      return ok();
    }
    // A standard folder of its owner is always there, listed or not.
    const auto folders = build_kid_dir_paths(*owner);
    if (std::find(folders.begin(), folders.end(), normalised) != folders.end()) return ok();
    return Error(SceneError::value_not_exists("kid_resource", scene::debug_resource(path)))
        .context("failed to remove kid resource");
  });
}

namespace {

int resource_change(Services& s, const char* path, Edit edit) noexcept {
  const auto op = edit == Edit::Add ? LogOperation::Add : LogOperation::Remove;
  return lib::change_export(s, LogObject::KidctlResource, op, [&]() -> ChangeOutcome {
    if (path == nullptr) return early(kCodeInvalidArgument);
    auto text = lib::c_str_to_string(path);
    if (!text) return early(lib::to_code(s, text));
    if (edit == Edit::Add && !detail::folder_fits(s, *text, "failed to add kid resource: "))
      return early(kCodeInvalidArgument);
    return detail::on_caller_scene(s, [&](const std::string& file) { return edit_kid_resource(s, file, *text, edit); });
  });
}

}  // namespace

int add_kid_resource(Services& s, const char* path) noexcept { return resource_change(s, path, Edit::Add); }
int remove_kid_resource(Services& s, const char* path) noexcept { return resource_change(s, path, Edit::Remove); }

char** get_kid_resource(Services& s, int* count) noexcept {
  return lib::list_export<char*>(s, count, [&](int& n) {
    return detail::from_caller_scene<char*>(s, n, [&](const std::string& file) {
      return detail::hand_out<char*>(s, without_nul(detail::kid_list(s, file, &scene::Kid::resource)), n,
                                     "failed to get all kid resources: ", detail::FailureText::Chain,
                                     lib::to_c_str_array);
    });
  });
}

}  // namespace pexar::kidctl
