// The fixed places of scenes and policies, shared by the daemon and the library:
// the scene root, the policy directory, the configuration and caller policy
// files, and the six scenes whose policy files the daemon keeps.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pexar::scene {

inline constexpr std::string_view kSceneRoot = "/etc/pexar-scene";
inline constexpr std::string_view kPolicyRoot = "/etc/zorv/policy";
inline constexpr std::string_view kConfigPath = "/etc/pexar-scene/config.json";
inline constexpr std::string_view kCallerPolicyPath = "/etc/pexar-scene/policy_caller.json";

// One scene whose policy file the daemon maintains: its scene file, the policy
// file generated from it and, for the sm scenes, the data template that the sm
// switch installs as the scene file.
struct SceneEntry {
  std::string_view name;
  std::string_view scene_json;
  std::string_view scene_policy;
  std::optional<std::string_view> data_template;
};

inline constexpr SceneEntry kWybScene{"wyb", "/etc/pexar-scene/scene/wyb-defender.json",
                                      "/etc/zorv/policy/wyb-defender.json.policy", std::nullopt};
inline constexpr SceneEntry kWybZiveScene{
    "wyb_defender_zive", "/etc/pexar-scene/scene/wyb-defender.zive.json",
    "/etc/zorv/policy/wyb-defender.zive.json.policy", std::nullopt};
inline constexpr SceneEntry kSmScene{"sm", "/etc/pexar-scene/scene/sm.json",
                                     "/etc/zorv/policy/sm.json.policy",
                                     "/etc/pexar-scene/data/sm.json"};
// The one name with a blank.
inline constexpr SceneEntry kSmZiveScene{"sm zive", "/etc/pexar-scene/scene/sm.zive.json",
                                         "/etc/zorv/policy/sm.zive.json.policy",
                                         "/etc/pexar-scene/data/sm.zive.json"};
inline constexpr SceneEntry kSelfProtectScene{
    "pexar_self_protect", "/etc/pexar-scene/scene/pexar-self-protect.json",
    "/etc/zorv/policy/pexar-self-protect.json.policy", std::nullopt};
inline constexpr SceneEntry kGlobalScene{"pexar_global", "/etc/pexar-scene/scene/pexar-global.json",
                                         "/etc/zorv/policy/pexar-global.json.policy",
                                         std::nullopt};

// All six, in the order the daemon's `sync` walks them.
inline constexpr std::array<SceneEntry, 6> kSceneEntries = {
    kWybScene, kWybZiveScene, kSmScene, kSmZiveScene, kSelfProtectScene, kGlobalScene};

// The scene files a caller without an entry in the caller policy works on.
inline constexpr std::string_view kGlobalSceneFile = kGlobalScene.scene_json;
inline constexpr std::string_view kDefaultSceneFile = kWybScene.scene_json;
inline constexpr std::string_view kDefaultZiveSceneFile = kWybZiveScene.scene_json;

}  // namespace pexar::scene
