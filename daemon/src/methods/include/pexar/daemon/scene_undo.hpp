// The one change the daemon undoes: a scene save whose own policy save failed.
//
// The library's policy hand-over saves a scene file (SaveJson) and then the
// scene's policy file (SavePolicy of "/etc/zorv/policy/<scene file name>.policy"),
// both on one bus connection. The daemon keeps the last scene save each
// connection made, with what it replaced, until that connection's next save of a
// file or of a policy, or until the connection leaves the bus, within bounds of
// connections and of bytes (KeptSceneSaves). When that SavePolicy
// fails before anything of the change reached the framework, the scene save is
// undone, and the policy file's write of that SavePolicy with it, so that scene,
// policy file and framework agree again: but only while both are still their
// files' last writes (undo_writes), so a save another caller made meanwhile is
// never overwritten, whatever its bytes; the scene is put back first, so that a
// kill during the undo never leaves the scene claiming what the policy file does
// not hold. Every outcome is logged. Nothing else is
// undone: a policy save that succeeded, one that handed the framework part of
// its change before it failed, a save on a connection that delivered a device
// record (a device by id is delivered before its scene is saved), a
// whole-policy save (SaveConvertPolicy), a scene save without a policy save
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/daemon/file_saves.hpp>

namespace pexar::daemon {

// The most connections of one owner kept about at once (as many as a stock
// system bus lets one user have); beyond it that owner's connection kept
// longest goes (its scene save logged as left), never another owner's.
inline constexpr std::size_t kMaxKeptSceneSaves = 256;
// The bytes the kept scene saves of one owner (call_owner.hpp) may hold, and of
// all owners together. A kept save holds what its write replaced (in memory) and
// the file it wrote (held open, so kept on disk once replaced): a scene of the
// largest size the library keeps room for (4 MiB) holds 8 MiB, so an owner has
// room for four such changes in flight, or hundreds of ordinary ones (scenes are
// kilobytes); eight owners at their bound fill the bound of all.
inline constexpr std::size_t kMaxKeptSceneSaveBytesPerOwner = std::size_t{32} << 20;
inline constexpr std::size_t kMaxKeptSceneSaveBytes = std::size_t{256} << 20;

// The connection's last scene save, taken (a policy save is coming), and whether
// the connection delivered a device record.
struct KeptSceneSave {
  std::optional<FileWrite> write;
  bool record_delivered = false;
};

// What is kept about each connection (by its unique bus name): its last scene
// save, charged to the owner of the call that made it, and whether it delivered
// a device record. Bounded in connections of each owner, and in the bytes the
// saves hold, of each owner and of all: a save that does not fit first lets go
// of its own owner's saves, the one kept longest first, never another owner's;
// one that still does not fit is not kept. Not locked: its user holds a lock
// around it.
class KeptSceneSaves {
 public:
  struct Bounds {
    std::size_t connections;  // of one owner
    std::size_t owner_bytes;
    std::size_t all_bytes;
  };
  // A scene save let go of: it stays as saved, whatever its policy save does.
  struct LetGo {
    std::string scene;
    std::string why;
    friend bool operator==(const LetGo&, const LetGo&) = default;
  };

  explicit KeptSceneSaves(Bounds bounds = {kMaxKeptSceneSaves, kMaxKeptSceneSaveBytesPerOwner, kMaxKeptSceneSaveBytes})
      : bounds_(bounds) {}

  // `write` (nothing: a save that cannot be undone), made by `owner`, becomes
  // the connection's last save. The saves let go of to make room, and `write`
  // itself when it was not kept.
  std::vector<LetGo> keep(const std::string& connection, std::string_view owner, std::optional<FileWrite> write);
  // The connection, a caller of `owner`'s, handed a device record to the
  // framework; the save let go of to make room, if one was.
  std::vector<LetGo> note_record_delivered(const std::string& connection, std::string_view owner);
  KeptSceneSave take(std::string_view connection);
  // The connection left: its save, if one was kept; nothing stays of it.
  std::optional<FileWrite> forget(std::string_view connection);

  // The bytes the kept saves of `owner` hold, and those of all owners.
  std::size_t bytes_of(std::string_view owner) const;
  std::size_t bytes() const { return bytes_; }
  // The connections kept about.
  std::size_t connections() const { return entries_.size(); }
  // The connections of `owner`'s kept about.
  std::size_t connections_of(std::string_view owner) const;

 private:
  struct Save {
    FileWrite write;
    std::size_t bytes = 0;
    std::uint64_t order = 0;  // when it was kept
  };
  struct Entry {
    std::string owner;
    std::optional<Save> save;
    bool record_delivered = false;
    std::uint64_t order = 0;  // when the connection was first kept about
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  struct Tally {
    std::size_t bytes = 0;
    std::size_t entries = 0;
  };

  // The entry of `connection`, a caller of `owner`'s, made when missing: the
  // entry of `owner`'s kept longest goes into `out` when that makes room.
  Entry& entry_of(const std::string& connection, std::string_view owner, std::vector<LetGo>& out);
  // Gives back what the entry's save holds; the entry itself goes unless it
  // still says something (a device record delivered).
  void release(Entries::iterator it);
  // The log's reasons: an owner's bound, the bound of all, the one `adding`
  // more bytes of `owner` would pass (empty: none).
  std::string owner_full(std::string_view owner) const;
  std::string all_full() const;
  std::string over_bound(std::string_view owner, std::size_t adding) const;

  Bounds bounds_;
  Entries entries_;
  std::map<std::string, Tally, std::less<>> owners_;  // owners with an entry only
  std::size_t bytes_ = 0;
  std::uint64_t next_order_ = 0;
};

// A SaveJson on `connection` (its unique bus name), a call of `owner`, saved the
// scene file of `write`, or saved something that cannot be undone (nothing):
// that becomes the connection's last save, kept while the bounds of
// KeptSceneSaves allow (what they let go of is logged).
void keep_scene_save(const std::string& connection, std::string_view owner, std::optional<FileWrite> write);

// A SaveAddon on `connection`, a call of `owner`, handed a device record to the
// framework: no scene save of that connection is undone from now on.
void note_record_delivered(const std::string& connection, std::string_view owner);

// The connection's last scene save, taken (a policy save is coming).
KeptSceneSave take_scene_save(const std::string& connection);

// A SavePolicy of `policy_path` failed. `kept` is what was taken for it,
// `policy_write` the write of the policy file it made (nothing: none), and
// `kept_back` why its failure cannot be undone (empty: it can): it called on the
// framework in a way that may have changed what it holds, or the policy file's
// write cannot be undone. Undoes the scene save when it goes with this policy
// save (same file name, ".policy" added) and nothing keeps it back, the scene
// first, and logs what became of the scene.
void settle_failed_policy_save(std::string_view policy_path, KeptSceneSave kept,
                               std::optional<FileWrite> policy_write, std::string_view kept_back);

// The connection left the bus: what is kept about it goes, its scene save
// staying as saved (logged).
void forget_scene_save(std::string_view connection);

}  // namespace pexar::daemon
