// The module-wide settings of device control: the permission of all USB devices
// as a group (the variable "usb_group_perm") and the alarm status (the devctl
// module's interactive field).
#include "export_shapes.hpp"
#include "pexar/devctl/exports.hpp"
#include "pexar/devctl/lists.hpp"

namespace pexar::lib::devctl {

namespace {

constexpr int kHighestSetting = 2;  // usb group perm 0-2, alarm status 0-2
constexpr std::string_view kAlarmField = "interactive field not found";

bool setting_in_range(int value) { return value >= 0 && value <= kHighestSetting; }

Result<scene::Policy> load_scene(Services& s, const std::string& scene_file) {
  return with_context(s.load_policy(scene_file), "when loading policy json");
}

Result<scene::Module*> devctl_module(scene::Policy& policy) {
  scene::Module* module = policy.find_module(kDevctlModule);
  if (module == nullptr) return SceneError::variable_not_found(kAlarmField);
  return module;
}

Result<std::string*> usb_group_perm_text(scene::Policy& policy) {
  scene::Module* module = policy.find_module(kDevctlModule);
  scene::Variable* variable = module == nullptr ? nullptr : module->find_variable(scene::kUsbGroupPermVariable);
  std::string* text = variable == nullptr ? nullptr : variable->value.get_if<scene::VariableKind::Text>();
  if (text == nullptr) return SceneError::variable_not_found(scene::kUsbGroupPermVariable);
  return text;
}

// The setters' steps: the value's range (-1), the scene the caller changes (a
// failure's code, not audited), then the load, the edit and the save, whose
// outcome goes through the change's conversion (`audit`: with an audit record).
template <class Edit>
int change_setting(Services& s, int value, std::optional<LogObject> audit, std::string_view save_context,
                   Edit&& edit) noexcept {
  return change_export(s, audit, LogOperation::Update, [&]() -> ChangeOutcome {
    if (!setting_in_range(value)) return early(kCodeInvalidArgument);
    auto scene_file = scene_to_change(s);
    if (!scene_file) return early(result_to_code(s, scene_file));
    auto policy = load_scene(s, *scene_file);
    if (!policy) return Result<void>(std::move(policy).error());
    if (auto edited = edit(*policy); !edited) return edited;
    return with_context(save_scene_policy(s, *scene_file, *policy), std::string(save_context));
  });
}

// Reads the caller's scene and answers what `read` makes of it, or a failure's code.
template <class Read>
int read_scene(Services& s, Read&& read) {
  auto scene_file = scene_to_read(s);
  if (!scene_file) return result_to_code(s, scene_file);
  auto policy = load_scene(s, *scene_file);
  if (!policy) return to_code(s, policy);
  return read(*policy);
}

}  // namespace

int set_usb_group_perm(Services& s, int perm) noexcept {
  return change_setting(s, perm, LogObject::DevctlUsbGroupPerms, "when updating type list",
                        [&](scene::Policy& policy) -> Result<void> {
                          auto text = usb_group_perm_text(policy);
                          if (!text) return std::move(text).error();
                          **text = std::string(scene::usb_group_perm_name(perm));
                          return ok();
                        });
}

int get_usb_group_perm(Services& s) noexcept {
  return int_export(s, [&]() -> int {
    return read_scene(s, [&](scene::Policy& policy) -> int {
      auto text = usb_group_perm_text(policy);
      if (!text) return to_code(s, text);
      auto group = scene::parse_usb_group_perm(**text);
      if (!group) {
        s.write_syslog(kLevelError, "failed to get usb group perm: " + group.error());
        return kCodeInvalidArgument;
      }
      return static_cast<int>(*group);
    });
  });
}

int set_alarm_status(Services& s, int status) noexcept {
  return change_setting(s, status, std::nullopt, "when updating devctl interactive",
                        [&](scene::Policy& policy) -> Result<void> {
                          auto module = devctl_module(policy);
                          if (!module) return std::move(module).error();
                          (*module)->interactive = static_cast<scene::Interactive>(status);
                          return ok();
                        });
}

int get_alarm_status(Services& s) noexcept {
  return int_export(s, [&]() -> int {
    return read_scene(s, [&](scene::Policy& policy) -> int {
      auto module = devctl_module(policy);
      if (!module) return to_code(s, module);
      return static_cast<int>((*module)->interactive);
    });
  });
}

}  // namespace pexar::lib::devctl
