// The two daemon requests of device control beyond the scene loads and saves: a
// scene read as a plain JSON document, and an add-on record delivered to the
// framework.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <pexar/bus/payloads.hpp>
#include <pexar/error/error.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/scene/addon_record.hpp>

namespace pexar::lib::devctl {

// The framework file that receives the add-on records.
inline constexpr std::string_view kAddonTarget = "/sys/kernel/security/zorv/pexar_devctl/policy_deliver";

inline Result<nlohmann::json> load_scene_document(Services& s, const std::string& scene_file) {
  return s.load_json_value(scene_file);
}

inline Result<void> deliver_addon(Services& s, bus::AddonAction action, const scene::AddonRecord& record) {
  return s.save_addon(kAddonTarget, action, record.bytes);
}

}  // namespace pexar::lib::devctl
