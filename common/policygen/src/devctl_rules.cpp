// Device rules of the devctl module of the security-centre scene: the USB
// group permission and the USB, device and interface type lists become
// explicit allow and disallow lines, each led by the interaction mode that
// applies to it.
#include <algorithm>
#include <string>
#include <vector>

#include <pexar/scene/device.hpp>

#include "pexar/policygen/rule_text.hpp"

namespace pexar::policygen {

namespace {

using scene::DeviceType;
using scene::InterfaceType;
using scene::UsbType;

// The type list of the first variable named `name`, when that variable holds a
// device class of the wanted kind with a non-empty list; else nullptr.
template <typename Type>
const std::vector<Type>* type_list(const scene::Module& module, std::string_view name) {
  const scene::Variable* variable = module.find_variable(name);
  if (variable == nullptr) return nullptr;
  const auto* device_class = variable->value.get_if<scene::VariableKind::DeviceClass>();
  if (device_class == nullptr) return nullptr;
  const auto* types = std::get_if<std::vector<Type>>(&device_class->types);
  if (types == nullptr || types->empty()) return nullptr;
  return types;
}

using scene::is_alert_type;

template <typename Type>
std::string_view type_name(Type t) {
  return scene::sub_type_name(t);
}

bool always_allowed(UsbType t) { return t == UsbType::Hid || t == UsbType::Hub; }

// One rule entry made of the pieces.
template <typename... Pieces>
void emit(PolicyTextBuilder& builder, Pieces... pieces) {
  builder.rule_entry([&](EntryWriter& out) { out.line(pieces...); });
}

// "interactive = <mode>"; the mode is an Interactive number, 0 to 2.
void emit_interactive(PolicyTextBuilder& builder, int mode) {
  static constexpr std::string_view kLines[] = {"interactive = 0", "interactive = 1",
                                                "interactive = 2"};
  builder.add_rule(kLines[mode]);
}

// The mode line before the blocking line of a type.
template <typename Type>
void emit_block_mode(PolicyTextBuilder& builder, int mode, Type t) {
  emit_interactive(builder, mode != 0 && is_alert_type(t) ? 2 : mode);
}

void emit_usb(PolicyTextBuilder& builder, std::string_view op, UsbType t, std::string_view perms) {
  emit(builder, op, " * * \"", type_name(t), "\" usb ", perms);
}

// Rules of the device and interface type lists.
// The name of the class's type list of a permission ("device_disable_list").
template <typename Type>
std::string list_name(scene::Perm perm) {
  return scene::type_list_variable_name(scene::kClassNumberOf<Type>, perm);
}

template <typename Type>
void gen_type_rules(const scene::Module& module, PolicyTextBuilder& builder) {
  const int mode = static_cast<int>(module.interactive);
  const std::string enable = list_name<Type>(scene::Perm::Enable);
  const std::string disable = list_name<Type>(scene::Perm::Disable);
  const std::string readonly = list_name<Type>(scene::Perm::Readonly);
  if (const auto* types = type_list<Type>(module, enable)) {
    emit_interactive(builder, 0);
    for (Type t : *types) emit(builder, "allow * * * ", type_name(t), " {use, write}");
  }
  if (const auto* types = type_list<Type>(module, disable)) {
    for (Type t : *types) {
      if (mode != 0) emit_block_mode(builder, mode, t);
      emit(builder, "disallow * * * ", type_name(t), " {use, write}");
    }
  }
  if (const auto* types = type_list<Type>(module, readonly)) {
    for (Type t : *types) {
      emit_interactive(builder, 0);
      emit(builder, "allow * * * ", type_name(t), " {use}");
      emit_block_mode(builder, mode, t);
      emit(builder, "disallow * * * ", type_name(t), " {write}");
    }
  }
}

}  // namespace

void gen_devctl_usb_rules(const scene::Module& devctl, PolicyTextBuilder& builder, LogSink& log) {
  scene::UsbGroupPerm group = scene::UsbGroupPerm::Default;
  const scene::Variable* perm_variable = devctl.find_variable(scene::kUsbGroupPermVariable);
  const std::string* perm_text =
      perm_variable == nullptr ? nullptr : perm_variable->value.get_if<scene::VariableKind::Text>();
  auto parsed = perm_text == nullptr
                    ? Expected<scene::UsbGroupPerm, std::string>(unexpected(std::string()))
                    : scene::parse_usb_group_perm(*perm_text);
  if (parsed) {
    group = *parsed;
  } else {
    log.write(kLogWarning, "devctl usb group perm not found or invalid");
  }

  if (group == scene::UsbGroupPerm::Enable) return;

  const int mode = static_cast<int>(devctl.interactive);
  emit_interactive(builder, 0);
  emit_usb(builder, "allow", UsbType::Hid, "{use, write}");
  emit_usb(builder, "allow", UsbType::Hub, "{use, write}");

  if (group == scene::UsbGroupPerm::Disable) {
    emit_interactive(builder, mode);
    builder.add_rule("disallow * * * usb {use, write}");
    return;
  }

  if (const auto* types = type_list<UsbType>(devctl, list_name<UsbType>(scene::Perm::Enable))) {
    emit_interactive(builder, 0);
    for (UsbType t : *types) emit_usb(builder, "allow", t, "{use, write}");
  }
  if (const auto* types = type_list<UsbType>(devctl, list_name<UsbType>(scene::Perm::Disable))) {
    for (UsbType t : *types) {
      if (mode == 0) {
        if (always_allowed(t)) continue;
      } else if (is_alert_type(t)) {
        emit_interactive(builder, 2);
      } else if (always_allowed(t)) {
        continue;
      } else {
        emit_interactive(builder, mode);
      }
      emit_usb(builder, "disallow", t, "{use, write}");
    }
  }
  if (const auto* types = type_list<UsbType>(devctl, list_name<UsbType>(scene::Perm::Readonly))) {
    for (UsbType t : *types) {
      if (always_allowed(t)) continue;
      emit_interactive(builder, 0);
      emit_usb(builder, "allow", t, "{use}");
      emit_block_mode(builder, mode, t);
      emit_usb(builder, "disallow", t, "{write}");
    }
  }
}

void gen_devctl_device_rules(const scene::Module& devctl, PolicyTextBuilder& builder) {
  gen_type_rules<DeviceType>(devctl, builder);
}

void gen_devctl_interface_rules(const scene::Module& devctl, PolicyTextBuilder& builder) {
  gen_type_rules<InterfaceType>(devctl, builder);
}

}  // namespace pexar::policygen
