#include "pexar/daemon/scene_undo.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <pexar/log/syslog.hpp>

#include "pexar/daemon/checks.hpp"

namespace pexar::daemon {
namespace {

// What is kept about one connection.
struct Kept {
  std::optional<FileWrite> scene_save;
  bool record_delivered = false;
  std::uint64_t order = 0;  // when it was first kept
};

std::mutex g_mu;
// Guarded by g_mu: what is kept about each connection, by its unique name.
std::map<std::string, Kept, std::less<>> g_kept;
std::uint64_t g_next_order = 0;

std::string shown(std::string_view path) { return log::escape_for_log(path); }

void left_as_saved(std::string_view scene, std::string_view why) {
  log::log_warning("left " + shown(scene) + " as saved: " + std::string(why));
}

// Guarded by g_mu: the entry of `connection`, made when missing; the scene save
// of the entry kept longest goes into `pushed_out` when that makes room.
Kept& entry_of(const std::string& connection, std::optional<FileWrite>& pushed_out) {
  if (auto it = g_kept.find(connection); it != g_kept.end()) return it->second;
  if (g_kept.size() >= kMaxKeptSceneSaves) {
    auto oldest = g_kept.begin();
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it)
      if (it->second.order < oldest->second.order) oldest = it;
    pushed_out = std::move(oldest->second.scene_save);
    g_kept.erase(oldest);
  }
  return g_kept.emplace(connection, Kept{std::nullopt, false, g_next_order++}).first->second;
}

void log_pushed_out(const std::optional<FileWrite>& pushed_out) {
  if (pushed_out)
    left_as_saved(pushed_out->path, "more than " + std::to_string(kMaxKeptSceneSaves) +
                                        " connections waited for their policy saves at once");
}

}  // namespace

void keep_scene_save(const std::string& connection, std::optional<FileWrite> write) {
  std::optional<FileWrite> pushed_out;
  {
    std::lock_guard lock(g_mu);
    auto it = g_kept.find(connection);
    if (!write && (it == g_kept.end() || !it->second.record_delivered)) {
      if (it != g_kept.end()) g_kept.erase(it);
      return;
    }
    entry_of(connection, pushed_out).scene_save = std::move(write);
  }
  log_pushed_out(pushed_out);
}

void note_record_delivered(const std::string& connection) {
  std::optional<FileWrite> pushed_out;
  {
    std::lock_guard lock(g_mu);
    entry_of(connection, pushed_out).record_delivered = true;
  }
  log_pushed_out(pushed_out);
}

KeptSceneSave take_scene_save(const std::string& connection) {
  std::lock_guard lock(g_mu);
  auto it = g_kept.find(connection);
  if (it == g_kept.end()) return {};
  KeptSceneSave out{std::exchange(it->second.scene_save, std::nullopt), it->second.record_delivered};
  if (!out.record_delivered) g_kept.erase(it);
  return out;
}

void settle_failed_policy_save(std::string_view policy_path, KeptSceneSave kept,
                               std::optional<FileWrite> policy_write, std::string_view kept_back) {
  if (!kept.write || file_name_of(kept.write->path) + ".policy" != file_name_of(policy_path)) {
    log::log_warning("left the scene of " + shown(policy_path) +
                     " as it is: no save of it came before its policy save on the same connection");
    return;
  }
  const std::string scene = kept.write->path;
  if (kept.record_delivered) return left_as_saved(scene, "a device record went to the framework on its connection");
  if (!kept_back.empty()) return left_as_saved(scene, kept_back);
  std::vector<FileWrite> writes{std::move(*kept.write)};
  if (policy_write) writes.push_back(std::move(*policy_write));
  auto undone = undo_writes(writes);
  if (!undone) {
    log::log_error("failed to put back " + shown(scene) + " after its policy save failed: " +
                   undone.error().long_form());
  } else if (*undone == Undo::Superseded) {
    log::log_warning("left " + shown(scene) +
                     " as it is: another save of it or of its policy file came after the change whose policy save "
                     "failed");
  } else if (writes.size() == 2) {
    log::log_info("put back " + shown(scene) + " and " + shown(writes[1].path) +
                  " as they were before the change whose policy save failed");
  } else {
    log::log_info("put back " + shown(scene) + " as it was before the change whose policy save failed");
  }
}

void forget_scene_save(std::string_view connection) {
  std::optional<FileWrite> kept;
  {
    std::lock_guard lock(g_mu);
    auto it = g_kept.find(connection);
    if (it == g_kept.end()) return;
    kept = std::move(it->second.scene_save);
    g_kept.erase(it);
  }
  // Also how every save ends that no policy save was meant to follow (a
  // caller that saves a scene alone): not a fault, so not a warning.
  if (kept)
    log::log_info("left " + shown(kept->path) +
                  " as saved: the connection that saved it left the bus before a policy save");
}

}  // namespace pexar::daemon
