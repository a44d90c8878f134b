/*
 * Keeps, for each bus connection, the last scene-file write it made, so that a policy save failing
 * later on the same connection can put the scene back. One `KeptSceneSaves` behind `g_mu` holds
 * the entries by connection and the totals by owner, bounded in connections per owner and in bytes
 * per owner and overall. The free functions take the lock, call one member and write the log lines
 * of saves let go only after unlocking. A scene save stores through `keep_scene_save`, a device
 * record marks the connection through `note_record_delivered`, a policy save takes the write with
 * `take_scene_save` and hands it to `settle_failed_policy_save` on failure, and
 * `forget_scene_save` drops it when the connection leaves.
 */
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

std::string shown(std::string_view path) { return log::escape_for_log(path); }

void left_as_saved(std::string_view scene, std::string_view why) {
  log::log_warning("left " + shown(scene) + " as saved: " + std::string(why));
}

void log_let_go(const std::vector<KeptSceneSaves::LetGo>& let_go) {
  for (const auto& save : let_go) left_as_saved(save.scene, save.why);
}

// "32 MiB", or "1000 bytes" for a bound of no whole number of MiB.
std::string shown_bytes(std::size_t n) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return n % kMiB == 0 ? std::to_string(n / kMiB) + " MiB" : std::to_string(n) + " bytes";
}

// The bytes a kept write pins: its copy of the earlier content, if any, plus the size recorded in
// `left`.
std::size_t bytes_held(const FileWrite& write) {
  return (write.before ? write.before->size() : 0) + static_cast<std::size_t>(write.left.st_size);
}

std::mutex g_mu;
// Guarded by g_mu.
KeptSceneSaves& kept_saves() {
  static KeptSceneSaves kept;
  return kept;
}

}  // namespace

// The connection's entry, made if missing; an entry evicted to make room for it is added to `out`.
KeptSceneSaves::Entry& KeptSceneSaves::entry_of(const std::string& connection, std::string_view owner,
                                                 std::vector<LetGo>& out) {
  if (auto it = entries_.find(connection); it != entries_.end()) {
    if (it->second.owner == owner) return it->second;
    // Its process told another owner this time: what it kept goes, and it is
    // kept about anew under this one.
    it->second.record_delivered = false;
    release(it);
  }
  // At the connection bound the owner's oldest entry (by entry order, not save order) goes,
  // whether or not it holds a save; only one with a save is reported.
  if (connections_of(owner) >= bounds_.connections) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.owner == owner && (oldest == entries_.end() || it->second.order < oldest->second.order))
        oldest = it;
    if (oldest->second.save)
      out.push_back({oldest->second.save->write.path, "more than " + std::to_string(bounds_.connections) +
                                                          " connections of " + std::string(owner) +
                                                          " waited for their policy saves at once"});
    // Cleared so that `release` erases the entry instead of keeping it.
    oldest->second.record_delivered = false;
    release(oldest);
  }
  ++owners_[std::string(owner)].entries;
  return entries_.emplace(connection, Entry{std::string(owner), std::nullopt, false, next_order_++}).first->second;
}

// Drops the entry's save and its bytes from both totals; the entry itself stays while
// `record_delivered` is set, still counted among its owner's connections.
void KeptSceneSaves::release(Entries::iterator it) {
  auto owner = owners_.find(it->second.owner);
  if (auto& save = it->second.save) {
    bytes_ -= save->bytes;
    owner->second.bytes -= save->bytes;
    save.reset();
  }
  if (it->second.record_delivered) return;
  entries_.erase(it);
  // An owner's totals live only as long as it has entries.
  if (--owner->second.entries == 0) owners_.erase(owner);
}

std::size_t KeptSceneSaves::bytes_of(std::string_view owner) const {
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.bytes;
}

std::size_t KeptSceneSaves::connections_of(std::string_view owner) const {
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.entries;
}

std::string KeptSceneSaves::owner_full(std::string_view owner) const {
  return "the scene saves of " + std::string(owner) + " kept for their policy saves would hold more than " +
         shown_bytes(bounds_.owner_bytes);
}

std::string KeptSceneSaves::all_full() const {
  return "the scene saves kept for their policy saves would hold more than " + shown_bytes(bounds_.all_bytes) +
         " in all";
}

// Why `adding` more bytes of `owner` do not fit: the bound they would pass
// (empty: they fit).
std::string KeptSceneSaves::over_bound(std::string_view owner, std::size_t adding) const {
  if (bytes_of(owner) + adding > bounds_.owner_bytes) return owner_full(owner);
  if (bytes_ + adding > bounds_.all_bytes) return all_full();
  return {};
}

// Replaces the connection's kept save with `write`, returning the saves let go, the new one
// included when it cannot fit.
std::vector<KeptSceneSaves::LetGo> KeptSceneSaves::keep(const std::string& connection, std::string_view owner,
                                                        std::optional<FileWrite> write) {
  std::vector<LetGo> out;
  // The connection's next save ends the wait of its last one.
  if (auto it = entries_.find(connection); it != entries_.end()) release(it);
  if (!write) return out;
  const std::size_t adding = bytes_held(*write);
  // Room is made only of the owner's own saves, and only when that is enough.
  if (adding > bounds_.owner_bytes || bytes_ - bytes_of(owner) + adding > bounds_.all_bytes) {
    out.push_back({write->path, adding > bounds_.owner_bytes ? owner_full(owner) : all_full()});
    return out;
  }
  // With bounds of 32 MiB per owner and 64 MiB in all, a total of 60 MiB of which the owner holds
  // 10, and 8 MiB added: the test above passes (60 − 10 + 8 = 58), the owner check passes (18),
  // but 68 > 64, so the owner's oldest saves go until the total fits.
  for (std::string why = over_bound(owner, adding); !why.empty(); why = over_bound(owner, adding)) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.save && it->second.owner == owner &&
          (oldest == entries_.end() || it->second.save->order < oldest->second.save->order))
        oldest = it;
    if (oldest == entries_.end()) break;  // not reached: the test above left room once its saves go
    out.push_back({oldest->second.save->write.path, std::move(why)});
    release(oldest);
  }
  // Taken after room is made; it may still evict another of the owner's connections, at the
  // connection bound.
  Entry& entry = entry_of(connection, owner, out);
  // The save gets its own order, so eviction by bytes follows when saves were kept, not when
  // connections first appeared.
  entry.save = Save{std::move(*write), adding, next_order_++};
  bytes_ += adding;
  owners_[std::string(owner)].bytes += adding;
  return out;
}

std::vector<KeptSceneSaves::LetGo> KeptSceneSaves::note_record_delivered(const std::string& connection,
                                                                         std::string_view owner) {
  std::vector<LetGo> out;
  entry_of(connection, owner, out).record_delivered = true;
  return out;
}

// An entry marked `record_delivered` survives the release without its save, so the mark still
// holds for later saves on the connection.
KeptSceneSave KeptSceneSaves::take(std::string_view connection) {
  auto it = entries_.find(connection);
  if (it == entries_.end()) return {};
  KeptSceneSave out{std::nullopt, it->second.record_delivered};
  if (it->second.save) out.write = std::move(it->second.save->write);
  release(it);
  return out;
}

std::optional<FileWrite> KeptSceneSaves::forget(std::string_view connection) {
  auto it = entries_.find(connection);
  if (it == entries_.end()) return std::nullopt;
  std::optional<FileWrite> out;
  if (it->second.save) out = std::move(it->second.save->write);
  // Unlike `take`, the mark is cleared so the entry is erased for good.
  it->second.record_delivered = false;
  release(it);
  return out;
}

// The lock covers only the bookkeeping; the log lines are written after it is released.
void keep_scene_save(const std::string& connection, std::string_view owner, std::optional<FileWrite> write) {
  std::vector<KeptSceneSaves::LetGo> let_go;
  {
    std::lock_guard lock(g_mu);
    let_go = kept_saves().keep(connection, owner, std::move(write));
  }
  log_let_go(let_go);
}

void note_record_delivered(const std::string& connection, std::string_view owner) {
  std::vector<KeptSceneSaves::LetGo> let_go;
  {
    std::lock_guard lock(g_mu);
    let_go = kept_saves().note_record_delivered(connection, owner);
  }
  log_let_go(let_go);
}

KeptSceneSave take_scene_save(const std::string& connection) {
  std::lock_guard lock(g_mu);
  return kept_saves().take(connection);
}

void settle_failed_policy_save(std::string_view policy_path, KeptSceneSave kept,
                               std::optional<FileWrite> policy_write, std::string_view kept_back) {
  // The policy must belong to the kept scene: a scene file named `a` matches only a policy file
  // named `a.policy`.
  if (!kept.write || file_name_of(kept.write->path) + ".policy" != file_name_of(policy_path)) {
    log::log_warning("left the scene of " + shown(policy_path) +
                     " as it is: no save of it came before its policy save on the same connection");
    return;
  }
  const std::string scene = kept.write->path;
  // Once the framework has had a device record on this connection, the scene is not put back.
  if (kept.record_delivered) return left_as_saved(scene, "a device record went to the framework on its connection");
  if (!kept_back.empty()) return left_as_saved(scene, kept_back);
  // The scene first: a kill before the policy file is put back leaves the old
  // scene with the refused policy text, never the scene ahead of its policy file.
  std::vector<FileWrite> writes;
  writes.push_back(std::move(*kept.write));
  if (policy_write) writes.push_back(std::move(*policy_write));
  // The scene's write is first in the list, so it is put back before the policy file.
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

// Drops the connection's entry whatever its mark, and logs the save it held, if any.
void forget_scene_save(std::string_view connection) {
  std::optional<FileWrite> kept;
  {
    std::lock_guard lock(g_mu);
    kept = kept_saves().forget(connection);
  }
  // Also how every save ends that no policy save was meant to follow (a
  // caller that saves a scene alone): not a fault, so not a warning.
  if (kept)
    log::log_info("left " + shown(kept->path) +
                  " as saved: the connection that saved it left the bus before a policy save");
}

}  // namespace pexar::daemon
