// The caller policy file /etc/pexar-scene/policy_caller.json: which programs and
// packages belong to which scene, and the scene files they work on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>

#include "pexar/scene/paths.hpp"

namespace pexar::scene {

struct PolicySceneFile {
  std::string policy_path;
  std::string policy_zive_path;

  friend bool operator==(const PolicySceneFile&, const PolicySceneFile&) = default;
};

struct PolicyPathItem {
  std::string name;
  std::vector<std::string> programs;
  std::vector<std::string> packages;
  PolicySceneFile scene_file;

  friend bool operator==(const PolicyPathItem&, const PolicyPathItem&) = default;
};

struct PolicyPath {
  std::vector<PolicyPathItem> scene;

  // The first entry with this name, or nullptr.
  const PolicyPathItem* find(std::string_view name) const;
  PolicyPathItem* find(std::string_view name);

  friend bool operator==(const PolicyPath&, const PolicyPath&) = default;
};

// Reads one whole file image. The error is one foreign layer whose text ends with
// the position, e.g. "missing field `scene` at line 1 column 2".
Result<PolicyPath> parse_caller_policy(std::string_view bytes);

// The whole file in the scene files' pretty layout, keys in field order.
Result<std::string> write_caller_policy(const PolicyPath& policy);

}  // namespace pexar::scene
