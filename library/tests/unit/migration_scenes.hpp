// A scene with every module the migration tree carries, in the form the merge
// keeps unchanged (sorted lists, kid permissions in mask order), and records
// that tests build by hand.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <pexar_scene.h>

#include <pexar/scene/model.hpp>

#include "devctl_scenes.hpp"
#include "kid_scenes.hpp"
#include "scenes.hpp"

namespace pexar::lib::testing {

// Begins from devctl_scene and then sets each module the migration tests read. The values chosen
// here are the ones those tests expect back from the tree, the load and the merge, so changing one
// means changing those expectations as well.
inline scene::Policy migration_scene() {
  using K = scene::VariableKind;
  scene::Policy p = devctl_scene();
  auto& adm = p.modules["admctl"];
  adm.enabled = true;
  // Enabled with Notice, which the tree carries as admctl status 3. The empty auditadm list
  // becomes a null pointer with a count of 0 in the tree.
  adm.interactive = scene::Interactive::Notice;
  adm.variables = {text_list("only_root_cmd_list", K::Path, {"/usr/bin/a", "/usr/bin/b"}),
                   text_list("only_secadm_cmd_list", K::Path, {"/usr/bin/sec"}),
                   text_list("only_auditadm_cmd_list", K::Path, {}),
                   text_list("deny_all_user_cmd_list", K::Path, {"/usr/bin/deny"}),
                   text_list("permissive_3adm_soft_list", K::Package, {"pkg"})};
  auto& dev = p.modules["devctl"];
  dev.enabled = true;
  dev.interactive = scene::Interactive::Authorize;
  // Only variables that devctl_scene already has are changed. Each get_if result is dereferenced,
  // so this relies on those names having the device-class, pvid or netcard kind.
  for (auto& v : dev.variables) {
    if (v.name == "usb_disable_list")
      v.value.get_if<K::DeviceClass>()->types = std::vector<scene::UsbType>{scene::UsbType::MassStorage, scene::UsbType::Hid};
    if (v.name == "interface_readonly_list")
      v.value.get_if<K::DeviceClass>()->types = std::vector<scene::InterfaceType>{scene::InterfaceType::Hdmi};
    if (v.name == "pvid_enable_list")
      *v.value.get_if<K::Pvid>() = {scene::Pvid{8, 0x1234, 0x5678, "SER1", std::nullopt}};
    if (v.name == "netcard_disable_list")
      *v.value.get_if<K::Netcard>() = {scene::Netcard{"wlan0", scene::NetcardType::WirelessCard}};
  }
  auto& exe = p.modules["exectl"];
  // Signature on and measurement off give the tree an exec strategy of 0. All temporary files on
  // and package temporary files off give a temporary-files strategy of 1.
  exe.enabled = true;
  exe.modules["signature"] = module("signature", true);
  exe.modules["measurement"] = module("measurement", false);
  exe.modules["temporary_files"].modules["package_temporary_files"] = module("package_temporary_files", false);
  exe.modules["temporary_files"].modules["all_temporary_files"] = module("all_temporary_files", true);
  auto& file = p.modules["filectl"];
  file.variables = {text_list("file_protect_list", K::Path, {"/etc/a", "/etc/b"}),
                    text_list("filectl_no_any_perms_list", K::Path, {"/secret"}),
                    text_list("allow_trust_process_filectl", K::Path, {}),
                    text_list("allow_trust_app_filectl", K::Package, {"app1"})};
  scene::Kid kid;
  kid.app = {package("kidgame", "Game", scene::PackageType::App), package("kidsys", "Sys", scene::PackageType::System)};
  kid.resource = {"/home/alice/docs", "/root/work"};
  // The first policy carries two permissions, so the tree's mask combines them: read 0x1 and
  // rename 0x1000 give 0x1001.
  kid.policy = {scene::KidPolicy{"kidgame", "alice", "/home/alice/docs",
                                 {scene::KidPermission::Read, scene::KidPermission::Rename}},
                scene::KidPolicy{"kidsys", "root", "/root/work", {scene::KidPermission::Write}}};
  kid.device = {scene::DeviceBlacklist{"kidgame", 1000, scene::DeviceResource::Microphone}};
  auto& kidctl = p.modules["kidctl"];
  kidctl.enabled = true;
  // The tree reads a kid value only from the first variable of kidctl, so it is the only variable
  // here.
  kidctl.variables = {kid_variable(kid)};
  p.modules["kmodctl"].variables = {text_list("kmod_protect_list", K::Kmod, {"ext4", "xfs"})};
  p.modules["netctl"].variables = {text_list("netctl_path_list", K::Path, {"/usr/bin/curl"}),
                                   text_list("netctl_package_list", K::Package, {}),
                                   text_list("netctl_not_alarm_list", K::Path, {"/usr/bin/ping"}),
                                   text_list("netctl_not_alarm_package_list", K::Package, {"iputils"})};
  p.modules["pblkctl"].variables = {text_list("zive_list", K::Path, {"/opt/zive"})};
  auto& sm = p.modules["static_measurement"];
  sm.enabled = true;
  scene::PolicyRule rule;
  // The tree takes its check points from the permission list of the rule named measure_checkpoint.
  rule.name = "measure_checkpoint";
  rule.permission = {"boot", "exec"};
  sm.rules = {rule};
  sm.variables = {text_list("static_measure_files", K::Path, {"/boot/vmlinuz"}),
                  text_list("static_measure_kmod_files", K::Path, {}),
                  text_list("no_measure_filesystem", K::Path, {"proc", "sysfs"})};
  p.modules["taskctl"].variables = {text_list("task_protect_list", K::Path, {"/usr/sbin/sshd"}),
                                    text_list("allow_trust_process_taskctl", K::Path, {}),
                                    text_list("allow_trust_app_taskctl", K::Package, {"gdb"})};
  return p;
}

// C strings a test hands over in a record; they live as long as the object.
class CStrings {
 public:
  // Moves the texts into storage owned by this object and returns an array of pointers into them,
  // ready for a record's char** field. The pointers stay usable until this CStrings object is
  // destroyed.
  char** list(std::vector<std::string> texts) {
    auto& owned = texts_.emplace_back(std::move(texts));
    auto& pointers = pointers_.emplace_back();
    for (auto& t : owned) pointers.push_back(t.data());
    return pointers.data();
  }

 private:
  // Deques are used because emplace_back on a deque leaves references to existing elements valid.
  // Arrays handed out by earlier calls therefore stay where they are when later calls add more.
  std::deque<std::vector<std::string>> texts_;
  std::deque<std::vector<char*>> pointers_;
};

// Builds a policy record the way a C caller would. The record is zeroed, then subject and object
// are each copied with at most one byte less than their field. Each field therefore stays
// NUL-terminated, and a longer text is cut.
inline KidPolicyRecord kid_policy_record(const std::string& subject, const std::string& object, unsigned mask) {
  KidPolicyRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.subject, subject.data(), std::min(subject.size(), sizeof r.subject - 1));
  std::memcpy(r.object, object.data(), std::min(object.size(), sizeof r.object - 1));
  r.permission = mask;
  return r;
}

// Filled the same way as kid_policy_record, but for a device blacklist entry. Fields not set here,
// such as the readable name, stay all zero.
inline KidDeviceBlacklistRecord kid_device_record(const std::string& subject, int object, unsigned uid) {
  KidDeviceBlacklistRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.subject, subject.data(), std::min(subject.size(), sizeof r.subject - 1));
  r.object = object;
  r.uid = uid;
  return r;
}

}  // namespace pexar::lib::testing
