// The protection-list exports, called from one C program that links the built
// library (pexar_scene_lists.c), against the real daemon on a private system bus
// in the sandbox: once with every list in order, then under each refusal and
// failure that every export must answer alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "host_program.hpp"

namespace {

namespace sb = pexar::sandbox;

const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kProgram = PEXAR_SCENE_LISTS;

const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kZive = "/etc/pexar-scene/scene/wyb-defender.zive.json";
const std::string kGlobal = "/etc/pexar-scene/scene/pexar-global.json";
const std::string kCallers = "/etc/pexar-scene/policy_caller.json";

std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }

class ListsOnBus : public pexar::bustest::DaemonOnBusTest {
 protected:
  void SetUp() override {
    for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
             {"wyb-defender.json", kScene}, {"wyb-defender.zive.json", kZive}, {"pexar-global.json", kGlobal}})
      sb::write_file(path, file(kData + "/lists/" + name));
    // Both places of the program are listed in the default entry.
    std::string callers = file(kData + "/policy_caller.json");
    callers.replace(callers.find("\"programs\": []"), 14,
                    "\"programs\": [\"" + kProgram + "\", \"/usr/sbin/pexar-monitor\"]");
    sb::write_file(kCallers, callers);
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    sb::write_file("/run/zorv-standin/state/tdv_permissions", "* * 1\n");
    DaemonOnBusTest::SetUp();
  }

  void run(const std::vector<std::string>& args, const sb::RunOptions& options = {},
           const std::string& program = kProgram) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = sb::run(argv, options);
    EXPECT_EQ(r.status, 0) << r.err << (daemon_ ? daemon_->output() : "");
  }

  // The scene files as they were written at the start.
  void expect_files_unchanged() {
    EXPECT_EQ(file(kScene), file(kData + "/lists/wyb-defender.json"));
    EXPECT_EQ(file(kZive), file(kData + "/lists/wyb-defender.zive.json"));
    EXPECT_EQ(file(kGlobal), file(kData + "/lists/pexar-global.json"));
  }

  sb::SyslogCatcher syslog_;
};

TEST_F(ListsOnBus, EveryExportWithTheFilesAndPoliciesItLeaves) {
  run({"all"});
  bool compiled = false;
  for (const auto& line : sb::journal()) compiled = compiled || line.rfind("libzorvinterpreter compile", 0) == 0;
  EXPECT_TRUE(compiled);
}

TEST_F(ListsOnBus, TrustedHostWithALoaderVariableIsRefusedByEveryExport) {
  pexar::testing::install_program(kProgram, "/usr/sbin/pexar-monitor");
  sb::RunOptions preload;
  preload.env_add = {"LD_PRELOAD="};
  run({"expect", "-4", "-4", "-4", "untouched"}, preload, "/usr/sbin/pexar-monitor");
  expect_files_unchanged();
}

TEST_F(ListsOnBus, UnauthorisedCallerChangesNothing) {
  sb::RunOptions group1000;  // three-administrator mode off: only group 0 may change
  group1000.uid = 1000;
  run({"expect", "-4", "-4", "0"}, group1000);
  expect_files_unchanged();
}

TEST_F(ListsOnBus, SceneFilesThatAreNoScenes) {
  for (const auto& path : {kScene, kZive, kGlobal}) sb::write_file(path, R"({"scene": 1})");
  run({"expect", "1", "1", "0"});
}

TEST_F(ListsOnBus, ScenesWithoutTheListsModules) {
  const std::string head = R"({"scene": "s", "enabled": true, "addon": "", "priority": 2, "audit": false,
    "interactive": "disabled", "third_party": false, "version": 3, "modules": )";
  for (const auto& path : {kScene, kZive}) sb::write_file(path, head + "{}}");
  // The admin lists' module stays (it holds the three-administrator switch); its
  // variables go.
  sb::write_file(kGlobal, head + R"({"admctl": {"type": "admctl", "enabled": false, "interactive": "disabled",
    "modules": {}, "rules": [], "variables": [], "addon": ""}}})");
  run({"expect", "-100", "-3", "0"});
}

TEST_F(ListsOnBus, WithoutTheBus) {
  daemon_.reset();
  bus_.reset();
  run({"expect", "1", "1", "0", "1"});  // every getter: NULL with 1 in the count
  expect_files_unchanged();
}

}  // namespace
