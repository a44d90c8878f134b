// The floors of the edit benchmarks, each measured in the same run as the
// export it stands beside.
//
// EditFloor, in process: the work an edit cannot avoid wherever it runs, done in
// this process without the bus and the daemon's checks. Read the scene file,
// parse it, switch a module, write the JSON, generate the policy text, and
// replace a scene file and a policy file atomically as the daemon does (in a
// directory of their own on the same file system as the real ones, so that
// nothing the daemon or the framework reads is touched).
//
// BusFloor, the bus: the three large messages of an edit (the LoadJson reply of
// the scene, SaveJson of the scene and SavePolicy of its policy with the change
// lists) through a dbus-daemon started like the benchmark's, with the same
// configuration and policy, to a trivial receiver in a process of its own that
// reads the arrays in place and answers at once. One round opens one connection,
// as an edit does.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <pexar/bus/bus.hpp>

namespace pexar::bench {

// The directory of the in-process floor's files.
inline const std::string kFloorDir = "/etc/pexar-bench-floor";

class EditFloor {
 public:
  // `scene_path` is read; the writes go to kFloorDir.
  explicit EditFloor(std::string scene_path);

  // One edit; returns its time in milliseconds.
  double round();

  // What the last round wrote: the scene's JSON text, its policy text and the
  // encoded change lists.
  const std::string& scene_text() const { return scene_text_; }
  const std::string& policy_text() const { return policy_text_; }
  const bus::Bytes& dyn_vars() const { return dyn_vars_; }
  const bus::Bytes& sections() const { return sections_; }

 private:
  std::string scene_path_, scene_out_, policy_out_;
  bool enabled_ = false;
  std::string scene_text_, policy_text_;
  bus::Bytes dyn_vars_, sections_;
};

class BusFloor {
 public:
  // Starts the receiver on the bus at `address`, answering LoadJson with
  // `load_reply_size` bytes; the saves carry what `floor` wrote last.
  BusFloor(const std::string& address, std::size_t load_reply_size, const EditFloor& floor);
  ~BusFloor();
  BusFloor(const BusFloor&) = delete;
  BusFloor& operator=(const BusFloor&) = delete;

  // One round; returns its time in milliseconds.
  double round();
  // The bytes one round moves: the LoadJson reply and the three save payloads.
  std::size_t bytes_moved() const;

 private:
  std::string address_;
  std::size_t load_reply_size_;
  const EditFloor& floor_;
  pid_t receiver_ = -1;
};

}  // namespace pexar::bench
