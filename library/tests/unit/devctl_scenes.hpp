// A scene whose devctl module holds every device list, and the C items the
// device-control tests send.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <pexar_scene.h>

#include <pexar/lib/caller.hpp>
#include <pexar/scene/model.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::lib::testing {

inline const std::string kDevctlScene(kDefaultSceneFile);

inline scene::Variable device_class_variable(std::string name, scene::DeviceClass value) {
  return scene::Variable{std::move(name), scene::VariableTypes::make<scene::VariableKind::DeviceClass>(std::move(value))};
}

// Every type list (empty, of its own class), the six device-id lists, the
// network-card list and usb_group_perm "default".
inline scene::Policy devctl_scene() {
  scene::Policy p = default_scene();
  scene::Module& devctl = p.modules["devctl"];
  for (int c = 1; c <= 3; ++c) {
    for (scene::Perm perm : scene::kAllPerms) {
      scene::DeviceClass dc;
      if (c == 1) dc.types = std::vector<scene::InterfaceType>{};
      if (c == 2) dc.types = std::vector<scene::DeviceType>{};
      if (c == 3) dc.types = std::vector<scene::UsbType>{};
      devctl.variables.push_back(device_class_variable(scene::type_list_variable_name(c, perm), dc));
    }
  }
  for (scene::Perm perm : scene::kAllPerms)
    devctl.variables.push_back({scene::pvid_list_variable_name(perm), scene::VariableTypes::make<scene::VariableKind::Pvid>({})});
  devctl.variables.push_back(
      {std::string(scene::kNetcardDisableList), scene::VariableTypes::make<scene::VariableKind::Netcard>({})});
  devctl.variables.push_back(
      {std::string(scene::kUsbGroupPermVariable), scene::VariableTypes::make<scene::VariableKind::Text>("default")});
  return p;
}

// Services with the global scene and the devctl scene in place: an unlisted root
// caller whose permission query answers 1.
inline void install_devctl_scene(FakeServices& s) {
  s.scenes[std::string(kGlobalSceneFile)] = global_scene(false);
  s.scenes[kDevctlScene] = devctl_scene();
}

inline DevctlPvidItem pvid_item(int usb_type, unsigned pid, unsigned vid, const char* serial, int perm,
                                const char* name = "") {
  DevctlPvidItem item{};
  item.usb_type = usb_type;
  item.pid = pid;
  item.vid = vid;
  std::strncpy(item.serial, serial, sizeof item.serial - 1);
  item.perm = perm;
  std::strncpy(item.name, name, sizeof item.name - 1);
  return item;
}

inline DevctlNetcardItem netcard_item(const char* name, int type) {
  DevctlNetcardItem item{};
  std::strncpy(item.name, name, sizeof item.name - 1);
  item.netcard_type = type;
  return item;
}

}  // namespace pexar::lib::testing
