// `sync all` and `sync path`: regenerate the policy files that exist and have the
// policy compiled and sent once.
#include <cstdio>
#include <string>

#include <pexar/daemon/commands.hpp>
#include <pexar/daemon/policy.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

namespace pexar::daemon {
namespace {

// A failed regeneration keeps the old policy file; it is logged, and the
// command goes on.
void regenerate_logged(const SceneEntry& entry) {
  if (auto r = regenerate_scene_policy(entry); !r)
    log::log_error("failed to regenerate policy " + std::string(entry.scene_policy) + " from " +
                   std::string(entry.scene_json) + ": " + r.error().long_form());
}

}  // namespace

void run_sync_all() {
  bool found = false;
  for (const SceneEntry& entry : kSceneEntries) {
    if (!fs::exists(std::string(entry.scene_policy))) continue;
    found = true;
    regenerate_logged(entry);
  }
  if (found) compile_and_send_policy();
}

void run_sync_path(const PathArgs& args) {
  for (const SceneEntry& entry : kSceneEntries) {
    if (entry.scene_policy != args.file_path || !fs::exists(args.file_path)) continue;
    regenerate_logged(entry);
    compile_and_send_policy();
    return;
  }
  std::fputs(("not policy file:" + args.file_path + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace pexar::daemon
