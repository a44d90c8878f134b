// The daemon's fixed paths and its table of the six scenes whose policy files it
// keeps (all shared with the library, <pexar/scene/paths.hpp>).
#pragma once

#include <string_view>

#include <pexar/scene/paths.hpp>

namespace pexar::daemon {

using scene::kCallerPolicyPath;
using scene::kConfigPath;
using scene::kGlobalScene;
using scene::kPolicyRoot;
using scene::kSceneEntries;
using scene::kSceneRoot;
using scene::kSelfProtectScene;
using scene::kSmScene;
using scene::kSmZiveScene;
using scene::kWybScene;
using scene::kWybZiveScene;
using scene::SceneEntry;

inline constexpr std::string_view kZorvStatusPath = "/sys/kernel/security/zorv/status";
// The execution-control framework's strategy state, written in place.
inline constexpr std::string_view kStrategyStateDir = "/etc/vdexectl";
inline constexpr std::string_view kStrategyStateFile = "/etc/vdexectl/.control";
inline constexpr std::string_view kDefaultScenePolicyPath = "/etc/zorv/policy/for_scene.policy";

}  // namespace pexar::daemon
