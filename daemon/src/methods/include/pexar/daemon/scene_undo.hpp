// The one change the daemon undoes: a scene save whose own policy save failed.
//
// The library's policy hand-over saves a scene file (SaveJson) and then the
// scene's policy file (SavePolicy of "/etc/zorv/policy/<scene file name>.policy"),
// both on one bus connection. The daemon keeps the last scene save each
// connection made, with what it replaced, until that connection's next save of a
// file or of a policy, or until the connection leaves the bus. When that SavePolicy
// fails before anything of the change reached the framework, the scene save is
// undone, and the policy file's write of that SavePolicy with it, so that scene,
// policy file and framework agree again: but only while both are still their
// files' last writes (undo_writes), so a save another caller made meanwhile is
// never overwritten, whatever its bytes. Every outcome is logged. Nothing else is
// undone: a policy save that succeeded, one that handed the framework part of
// its change before it failed, a save on a connection that delivered a device
// record (a device by id is delivered before its scene is saved), a
// whole-policy save (SaveConvertPolicy), a scene save without a policy save
// after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pexar/daemon/file_saves.hpp>

namespace pexar::daemon {

// The most connections kept about at once; beyond it the one kept longest goes
// (its scene save logged as left).
inline constexpr std::size_t kMaxKeptSceneSaves = 256;

// A SaveJson on `connection` (its unique bus name) saved the scene file of
// `write`, or saved something that cannot be undone (nothing): that becomes the
// connection's last save.
void keep_scene_save(const std::string& connection, std::optional<FileWrite> write);

// A SaveAddon on `connection` handed a device record to the framework: no scene
// save of that connection is undone from now on.
void note_record_delivered(const std::string& connection);

// The connection's last scene save, taken (a policy save is coming), and whether
// the connection delivered a device record.
struct KeptSceneSave {
  std::optional<FileWrite> write;
  bool record_delivered = false;
};
KeptSceneSave take_scene_save(const std::string& connection);

// A SavePolicy of `policy_path` failed. `kept` is what was taken for it,
// `policy_write` the write of the policy file it made (nothing: none), and
// `kept_back` why its failure cannot be undone (empty: it can): it called on the
// framework in a way that may have changed what it holds, or the policy file's
// write cannot be undone. Undoes the scene save when it goes with this policy
// save (same file name, ".policy" added) and nothing keeps it back, and logs
// what became of the scene.
void settle_failed_policy_save(std::string_view policy_path, KeptSceneSave kept,
                               std::optional<FileWrite> policy_write, std::string_view kept_back);

// The connection left the bus: what is kept about it goes, its scene save
// staying as saved (logged).
void forget_scene_save(std::string_view connection);

}  // namespace pexar::daemon
