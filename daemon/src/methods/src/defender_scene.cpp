// The security-centre scene step of the sm switch.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <pexar/bus/codec.hpp>
#include <pexar/daemon/file_saves.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/scene/scene_json.hpp>

#include <pexar/scene/addon_record.hpp>
#include "pexar/daemon/devctl_calls.hpp"
#include "pexar/daemon/shared_state.hpp"
#include "pexar/daemon/sm_switch.hpp"
#include "zorv/devctl.h"

namespace pexar::daemon {
namespace {

using scene::AddonRecord;
using scene::kAddonActionAdd;
using scene::kAddonActionRemove;
using scene::kAddonPermAllow;
using scene::kAddonPermDisallow;
using scene::kAddonPermReadonly;
using scene::new_netcard_addon_record;
using scene::new_pvid_addon_record;

// The device-id lists the switch hands to the device-control library, with the
// permission of each.
struct PvidList {
  std::string_view variable;
  std::int32_t permission;
};
// Matched by exact variable name; a devctl variable under any other name takes no part in the
// permission change, even if it holds device ids.
constexpr std::array<PvidList, 3> kPvidLists = {{
    {"pvid_enable_list", kAddonPermAllow},
    {"pvid_readonly_list", kAddonPermReadonly},
    {"pvid_disable_list", kAddonPermDisallow},
}};

// A linear scan of kPvidLists: "pvid_readonly_list" gives kAddonPermReadonly, and an unknown name
// gives nothing.
std::optional<std::int32_t> pvid_list_permission(std::string_view variable) {
  for (const auto& list : kPvidLists)
    if (list.variable == variable) return list.permission;
  return std::nullopt;
}

// enable true installs through Add, false withdraws through Remove; Update is never used here, and
// every call logs under this fixed name.
int change_permission(bool enable, const AddonRecord& record) {
  return call_devctl("apply_sm_to_defender_scene", enable ? DevctlCall::Add : DevctlCall::Remove, record);
}

// Renders the optional serial for the warning as Some("...") when present and None otherwise.
std::string serial_debug(const std::optional<std::string>& serial) {
  return serial ? "Some(" + bus::debug_quote(*serial) + ")" : std::string("None");
}

// Withdraws or installs the permissions of the devctl module's device-id lists and
// network-card list, entry by entry; a refused entry is logged and skipped.
void apply_device_permissions(const scene::Module& devctl, bool enable) {
  // The same action goes into every record built below, so it matches the Add or Remove call that
  // change_permission makes for it.
  const std::int32_t action = enable ? kAddonActionAdd : kAddonActionRemove;
  for (const auto& variable : devctl.variables) {
    auto permission = pvid_list_permission(variable.name);
    const auto* pvids = variable.value.get_if<scene::VariableKind::Pvid>();
    // A known list name whose value is not of Pvid kind, or a Pvid value under an unknown name, is
    // skipped.
    if (!permission || !pvids) continue;
    for (const auto& p : *pvids) {
      // The record gets a view of the serial; p outlives the call, and call_devctl works on its
      // own copy of the record anyway.
      std::optional<std::string_view> serial;
      if (p.serial) serial = *p.serial;
      const int ret = change_permission(enable, new_pvid_addon_record(action, *permission, p.pid, p.vid, serial));
      if (ret != 0)
        log::log_warning("failed to remove pvid policy pid=" + std::to_string(p.pid) + ", vid=" +
                         std::to_string(p.vid) + ", serial=" + serial_debug(p.serial) + ": ret=" + std::to_string(ret));
    }
  }
  // A second pass, after every device-id list: network cards are taken only from the variable
  // named kNetcardDisableList, whose entries are all handed over with the same action.
  for (const auto& variable : devctl.variables) {
    const auto* cards = variable.value.get_if<scene::VariableKind::Netcard>();
    if (variable.name != scene::kNetcardDisableList || !cards) continue;
    for (const auto& card : *cards) {
      const int ret = change_permission(enable, new_netcard_addon_record(action, card.netcard_type, card.name));
      if (ret != 0)
        log::log_warning("failed to remove netcard name=" + log::escape_for_log(card.name) + ", type=\"" +
                         std::string(card.netcard_type == scene::NetcardType::WirelessCard ? "WirelessCard"
                                                                                           : "Netcard") +
                         "\": ret=" + std::to_string(ret));
    }
  }
}

// Writes the scene file and the scene's policy file back.
Result<void> save_defender_scene(const scene::Policy& policy) {
  // The scene file is written before its policy text is generated, so a failed generation or
  // policy write leaves the new scene file beside the old policy file.
  const std::string name(kWybScene.name);
  auto json = scene::write_policy_json(policy);
  if (!json) return std::move(json).error().context("when serializing " + name + " policy");
  if (auto saved = save_file(std::string(kWybScene.scene_json), *json); !saved)
    return std::move(saved).error().context("when saving " + name + " json policy");
  // The generator reads the recorded box state through the lock shared with the other
  // configuration writers of this process.
  LockedConfigBoxState box_state;
  auto generated = policygen::generate_policy(policy, box_state);
  if (!generated) return std::move(generated).error().context("when generating " + name + " policy");
  if (auto saved = save_file(std::string(kWybScene.scene_policy), generated->text); !saved)
    return std::move(saved).error().context("when saving " + name + " policy file");
  return ok();
}

}  // namespace

// Any key that module_type_of_key does not map gives the error text, with the key quoted as given.
Expected<ModuleType, std::string> parse_module_type(std::string_view text) {
  if (auto type = scene::module_type_of_key(text)) return *type;
  return unexpected("failed to convert to ModuleTypes :invalid value \"" + std::string(text) + "\"");
}

// Looks up the literal key "devctl" rather than parsing keys; the pointer stays valid only while
// `modules` keeps that entry.
scene::Module* get_devctl_module(scene::ModuleMap& modules) {
  auto it = modules.find("devctl");
  return it == modules.end() ? nullptr : &it->second;
}

void apply_sm_to_defender_scene(bool enable) {
  auto bytes = fs::read_file(std::string(kWybScene.scene_json));
  // A missing or unreadable scene file, or one that does not parse, ends the step with no device
  // call, no write and no log line.
  if (!bytes) return;
  auto policy = scene::read_policy_json(*bytes);
  if (!policy) return;

  // Only modules whose key parses to one of kSmDisabledModules change; other modules and
  // unparsable keys keep their enabled value.
  for (auto& [key, module] : policy->modules) {
    auto type = parse_module_type(key);
    if (type && std::find(kSmDisabledModules.begin(), kSmDisabledModules.end(), *type) != kSmDisabledModules.end())
      module.enabled = enable;
  }
  // The device permissions change before the scene is written, whether or not
  // the devctl module itself is enabled.
  if (const scene::Module* devctl = get_devctl_module(policy->modules)) apply_device_permissions(*devctl, enable);

  // A failed save is only logged; the device permissions already changed above stay changed.
  if (auto saved = save_defender_scene(*policy); !saved)
    log::log_error("failed to save disabeld ty policy: " + saved.error().long_form());
}

}  // namespace pexar::daemon
