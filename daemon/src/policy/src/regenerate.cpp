// Rebuilding one scene's policy file from its scene file.
#include <string>

#include <pexar/daemon/config.hpp>
#include <pexar/daemon/file_saves.hpp>
#include <pexar/daemon/policy.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/scene/scene_json.hpp>

namespace pexar::daemon {

Result<void> regenerate_scene_policy(const SceneEntry& entry) {
  auto bytes = fs::read_file(std::string(entry.scene_json));
  if (!bytes) return std::move(bytes.error());
  auto policy = scene::read_policy_json(*bytes);
  if (!policy) return Error::io(std::move(policy.error()));
  // The daemon keeps the recorded box state in its own configuration and reads it
  // directly: asking its own bus service from here could wait on itself.
  ConfigBoxState box_state;
  auto generated = policygen::generate_policy(*policy, box_state);
  if (!generated) return std::move(generated.error());
  return save_file(std::string(entry.scene_policy), generated->text);
}

}  // namespace pexar::daemon
