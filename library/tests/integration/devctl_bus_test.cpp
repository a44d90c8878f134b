// The device-control exports end to end: the C program devctl_exports against the
// real daemon on a private bus in the sandbox, with the device-control stand-in
// behind SaveAddon and the sandbox's framework files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

namespace {

namespace sb = pexar::sandbox;

const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kProgram = PEXAR_DEVCTL_EXPORTS;

std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }

class DevctlOnBus : public pexar::bustest::DaemonOnBusTest {
 protected:
  void SetUp() override {
    sb::write_file("/etc/pexar-scene/scene/pexar-global.json", file(kData + "/pexar-global.json"));
    sb::write_file("/etc/pexar-scene/scene/wyb-defender.json", file(kData + "/wyb-defender-devctl.json"));
    std::string callers = file(kData + "/policy_caller.json");
    callers.replace(callers.find("\"programs\": []"), 14, "\"programs\": [\"" + kProgram + "\"]");
    sb::write_file("/etc/pexar-scene/policy_caller.json", callers);
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    sb::write_file("/sys/kernel/security/zorv/devctl/device_info",
                   "0000000800000000#12ab#cd34#Disk#Maker#0042#1-1:1.0#1#2\n"
                   "not a device line\n"
                   "0000000800000000#12ab#cd34#Other#Texts#9#2-2:1.0#3#1\r\n"
                   "0000000300000000#0001#0002#(null)#Maker#c#3-1:1.0#3#2\n");
    DaemonOnBusTest::SetUp();
    sb::clear_journal();
  }

  bool journal_has(const std::string& line) {
    const auto lines = sb::journal();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  sb::SyslogCatcher syslog_;
};

TEST_F(DevctlOnBus, EveryExportAgainstTheDaemonAndTheFramework) {
  const auto run = sb::run({kProgram});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "all checks passed\n") << run.err;

  // The records reached the device-control library, as the daemon passed them on.
  const std::string stick = " reserved=0000000000000000 pid=1921 vid=21863 name=SN1 tail=zero";
  EXPECT_TRUE(journal_has("libzorv_devctl devctl_add_perm action=1 sub=0 kind=1 perm=-1" + stick));
  EXPECT_TRUE(journal_has("libzorv_devctl devctl_update_perm action=1 sub=0 kind=1 perm=5" + stick));
  EXPECT_TRUE(journal_has("libzorv_devctl devctl_remove_perm action=2 sub=0 kind=1 perm=5" + stick));
  EXPECT_TRUE(journal_has(
      "libzorv_devctl devctl_remove_perm action=2 sub=1 kind=2 perm=-1 reserved=0000000000000000 pid=0 vid=0 "
      "name=wlan0 tail=zero"));
  // What stays with the device-control library: the receiver and the wired card.
  EXPECT_EQ(file("/run/zorv-standin/state/devctl_perms"),
            "kind=1 sub=0 pid=1133 vid=50475 name= perm=0\nkind=2 sub=2 pid=0 vid=0 name=eth0 perm=-1\n");

  // The scene keeps the lists, the policy the device rules.
  const std::string scene = file("/etc/pexar-scene/scene/wyb-defender.json");
  EXPECT_NE(scene.find("\"name\": \"Receiver\""), std::string::npos) << scene;
  EXPECT_NE(scene.find("\"interactive\": \"notice\""), std::string::npos);
  EXPECT_NE(file("/etc/zorv/policy/wyb-defender.json.policy").find("allow * * \"mass_storage\" usb {use, write}"),
            std::string::npos);
}

}  // namespace
