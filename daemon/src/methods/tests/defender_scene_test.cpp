// The security-centre scene step of the sm switch, called directly.
#include <gtest/gtest.h>

#include <filesystem>

#include <pexar/scene/scene_json.hpp>

#include "direct_call.hpp"
#include "pexar/daemon/sm_switch.hpp"

namespace pexar::daemon::testing {
namespace {

namespace stdfs = std::filesystem;
using scene::VariableKind;
using scene::VariableTypes;

// The scene file the step reads and rewrites; SetUp deletes it so every case starts with no scene
// on disk.
const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
// The policy file regenerated from the scene; one case puts a directory here so that writing it
// fails.
const std::string kPolicy = "/etc/zorv/policy/wyb-defender.json.policy";

// Only `enabled` is set; every other module field keeps its default.
scene::Module module(bool enabled) {
  scene::Module m;
  m.enabled = enabled;
  return m;
}

// Wraps a Pvid list as a named scene variable, as the devctl lists below need.
scene::Variable pvids(std::string name, std::vector<scene::Pvid> list) {
  return {std::move(name), VariableTypes::make<VariableKind::Pvid>(std::move(list))};
}

// Five modules the switch turns, two it leaves alone, one key that is no module
// type, and a devctl module with every list the switch reads and one it does not.
scene::Policy defender_scene() {
  scene::Policy p;
  p.scene = "wyb_defender";
  p.enabled = true;
  for (const char* key : {"filectl", "kmodctl", "taskctl", "kidctl"}) p.modules[key] = module(true);
  p.modules["exectl"] = module(true);
  p.modules["boxctl"] = module(false);
  p.modules["not_a_module"] = module(true);
  scene::Module devctl = module(true);
  devctl.variables.push_back(pvids("pvid_enable_list", {{0, 1, 2, std::nullopt, std::string("disk")}}));
  // The switch does not read this list: expected_device_calls has no call with pid=9 vid=9.
  devctl.variables.push_back(pvids("pvid_read_write_list", {{0, 9, 9, std::string("unused"), std::nullopt}}));
  devctl.variables.push_back(pvids("pvid_readonly_list", {{0, 3, 4, std::string("S N"), std::nullopt}}));
  // A 300-character serial; the expected call carries only its first 255 characters.
  devctl.variables.push_back(pvids("pvid_disable_list", {{0, 5, 6, std::string(300, 'x'), std::nullopt}}));
  devctl.variables.push_back({"netcard_disable_list", VariableTypes::make<VariableKind::Netcard>(
                                                          {{"eth0", scene::NetcardType::Netcard},
                                                           {"wlan0", scene::NetcardType::WirelessCard}})});
  p.modules["devctl"] = devctl;
  return p;
}

// Serializes the policy and writes it where the switch reads it.
void write_scene(const scene::Policy& p) {
  auto json = scene::write_policy_json(p);
  ASSERT_TRUE(json);
  sb::write_file(kScene, *json);
}

class DefenderSceneTest : public ::testing::Test {
 protected:
  // The error_code overloads keep a missing file from throwing.
  void SetUp() override {
    std::error_code ec;
    stdfs::remove_all(kScene, ec);
    stdfs::remove_all(kPolicy, ec);
    reset_standins();
  }
};

// One line per device in list order: enable list (perm=0), readonly (perm=5), disable list
// (perm=-1), then netcards (kind=2, sub=2 for Netcard, sub=1 for WirelessCard). For example,
// disabling yields "devctl_remove_perm action=2 ... pid=3 vid=4 name=S\sN", with the space escaped
// as \s. A serial-less entry gives an empty name.
std::vector<std::string> expected_device_calls(bool enable) {
  const std::string fn = enable ? "devctl_add_perm " : "devctl_remove_perm ";
  const std::string action = enable ? "action=1" : "action=2";
  const std::string rest = " reserved=0000000000000000 ";
  return {
      fn + action + " sub=0 kind=1 perm=0" + rest + "pid=1 vid=2 name= tail=zero",
      fn + action + " sub=0 kind=1 perm=5" + rest + "pid=3 vid=4 name=S\\sN tail=zero",
      fn + action + " sub=0 kind=1 perm=-1" + rest + "pid=5 vid=6 name=" + std::string(255, 'x') + " tail=zero",
      fn + action + " sub=2 kind=2 perm=-1" + rest + "pid=0 vid=0 name=eth0 tail=zero",
      fn + action + " sub=1 kind=2 perm=-1" + rest + "pid=0 vid=0 name=wlan0 tail=zero",
  };
}

TEST_F(DefenderSceneTest, SwitchesTheModulesAndTheDevicePermissions) {
  write_scene(defender_scene());
  // Disabling runs first, then enabling, on the same scene file; the reset makes each pass's
  // journal hold only that pass's calls.
  for (bool enable : {false, true}) {
    reset_standins();
    apply_sm_to_defender_scene(enable);
    EXPECT_EQ(calls_of("libzorv_devctl"), expected_device_calls(enable)) << enable;

    auto text = sb::read_file(kScene);
    ASSERT_TRUE(text);
    auto after = scene::read_policy_json(*text);
    ASSERT_TRUE(after);
    for (const char* key : {"filectl", "kmodctl", "taskctl", "devctl", "kidctl"})
      EXPECT_EQ(after->modules.at(key).enabled, enable) << key;
    EXPECT_TRUE(after->modules.at("exectl").enabled);
    EXPECT_FALSE(after->modules.at("boxctl").enabled);
    EXPECT_TRUE(after->modules.at("not_a_module").enabled);
    // The switch flips `enabled` flags only; the devctl variables survive the round trip
    // unchanged.
    EXPECT_EQ(after->modules.at("devctl").variables, defender_scene().modules.at("devctl").variables);

    auto policy = sb::read_file(kPolicy);
    ASSERT_TRUE(policy) << "the scene's policy file is regenerated";
    EXPECT_NE(policy->find("wyb_defender"), std::string::npos);
  }
  // The journal was last reset before the enable pass, so this checks that pass.
  EXPECT_TRUE(calls_of("libzorvinterpreter").empty()) << "the step compiles nothing";
}

TEST_F(DefenderSceneTest, RefusedDevicesAreLoggedAndSkipped) {
  write_scene(defender_scene());
  apply_sm_to_defender_scene(true);  // the permissions are there to be withdrawn
  reset_standins();
  // Results go to successive calls in order: call 1 (pid=1 vid=2) gets -1 and call 4 (eth0) gets
  // 5. The others get 0, so exactly two warnings are expected.
  sb::script_result("devctl_remove_perm", {-1, 0, 0, 5, 0});
  sb::SyslogCatcher syslog;
  apply_sm_to_defender_scene(false);
  // A refused device does not stop the rest: all five removals are still attempted.
  EXPECT_EQ(calls_of("libzorv_devctl").size(), 5u);
  std::vector<std::string> warnings;
  for (const auto& line : syslog.lines())
    if (line.severity == 4) warnings.push_back(line.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "failed to remove pvid policy pid=1, vid=2, serial=None: ret=-1",
                          "failed to remove netcard name=eth0, type=\"Netcard\": ret=5",
                      }));
  auto after = scene::read_policy_json(*sb::read_file(kScene));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->modules.at("filectl").enabled) << "the scene is written in any case";
}

TEST_F(DefenderSceneTest, AMissingOrBrokenSceneChangesNothing) {
  // With no scene file, no library is called and neither file is created.
  reset_standins();
  apply_sm_to_defender_scene(false);
  EXPECT_TRUE(sb::journal().empty());
  EXPECT_FALSE(stdfs::exists(kScene));
  EXPECT_FALSE(stdfs::exists(kPolicy));

  // Unparseable scene text is left byte-for-byte as it was, and no policy file is produced.
  sb::write_file(kScene, "{ not a scene");
  apply_sm_to_defender_scene(true);
  EXPECT_TRUE(sb::journal().empty());
  EXPECT_EQ(sb::read_file(kScene), "{ not a scene");
  EXPECT_FALSE(stdfs::exists(kPolicy));
}

TEST_F(DefenderSceneTest, DeviceCallsStandWhenTheSceneCannotBeWritten) {
  write_scene(defender_scene());
  stdfs::create_directories(kPolicy);  // a directory where the policy file goes
  reset_standins();
  sb::SyslogCatcher syslog;
  apply_sm_to_defender_scene(false);
  // The device calls are made even though saving fails afterwards.
  EXPECT_EQ(calls_of("libzorv_devctl").size(), 5u);
  bool logged = false;
  for (const auto& line : syslog.lines())
    logged = logged || (line.severity == 3 && line.message.starts_with("failed to save disabeld ty policy: when saving wyb policy file"));
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace pexar::daemon::testing
