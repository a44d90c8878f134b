// The sm switch: the sm scene is installed by InitSmPolicy and removed by
// ClearSmPolicy. Both begin with the security-centre scene step below.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <pexar/error/expected.hpp>
#include <pexar/scene/model.hpp>
#include <pexar/scene/module_types.hpp>

namespace pexar::daemon {

// The platform's sm authorisation tool, the only program that may switch sm.
inline constexpr std::string_view kSmAuthorizeTool = "/usr/sbin/sm-authorize";
// The zive policy file and the document ClearSmPolicy resets it to (62 bytes).
inline constexpr std::string_view kZivePolicyFile = "/etc/pexar/zive/zive.xml";
inline constexpr std::string_view kZiveResetDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zive_root></zive_root>";

// The module types of a scene, numbered as the platform counts them; the text is
// the module's key in a scene file.
using scene::ModuleType;

// Exact, case-sensitive; the error is
// "failed to convert to ModuleTypes :invalid value \"<text>\"".
Expected<ModuleType, std::string> parse_module_type(std::string_view text);

// The modules of the security-centre scene that sm disables while it is enabled.
inline constexpr std::array<ModuleType, 5> kSmDisabledModules = {
    ModuleType::Filectl, ModuleType::Kmodctl, ModuleType::Taskctl, ModuleType::Devctl, ModuleType::Kidctl};

// The module under the key "devctl", or nullptr.
scene::Module* get_devctl_module(scene::ModuleMap& modules);

// Sets `enabled` of the five modules above in the security-centre scene, withdraws
// (enable false) or installs again (enable true) the device permissions of its
// devctl module's device-id and network-card lists through the device-control
// library, then writes the scene file and its policy file back. An unreadable or
// invalid scene ends the step silently; other failures are logged. Nothing is
// compiled.
void apply_sm_to_defender_scene(bool enable);

}  // namespace pexar::daemon
