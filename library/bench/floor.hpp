// The in-process floor of one scene edit: the work an edit cannot avoid wherever
// it runs, done in this process without the bus and the daemon's checks. Read
// the scene file, parse it, switch a module, write the JSON, generate the policy
// text, and replace the scene file and the policy file atomically as the daemon
// does (next to the real ones, on the same file system).
#pragma once

#include <string>

namespace pexar::bench {

class EditFloor {
 public:
  // `scene_path` is read; the writes go to `scene_out` and `policy_out`.
  EditFloor(std::string scene_path, std::string scene_out, std::string policy_out);

  // One edit; returns its time in milliseconds.
  double round();

 private:
  std::string scene_path_, scene_out_, policy_out_;
  bool enabled_ = false;
};

}  // namespace pexar::bench
