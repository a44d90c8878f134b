// Framework status, initial compile and permission query; the sm flag and the
// recorded box state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "direct_call.hpp"
#include "pexar/daemon/shared_state.hpp"
#include "pexar/daemon/config.hpp"

namespace pexar::daemon::testing {
namespace {

namespace stdfs = std::filesystem;

// Each of the four methods is run once for every scripted result: 0, -3 and 3. The reply code must
// equal that result, with a positive one passed on just like a negative one. The journal must hold
// exactly one line naming the library, the function and any argument as the wrapper passed it.
TEST(FrameworkTest, WrappersPassValuesAndResultsUnchanged) {
  struct Case {
    const char* method;
    std::vector<Arg> args;
    const char* function;
    std::string journal;
  };
  const std::vector<Case> cases = {
      {"ZorvSetStatusPermanent", {std::int32_t{7}}, "zorv_set_status_permanent", "libzorv_status zorv_set_status_permanent 7"},
      {"ZorvSetStatusTemporary", {std::int32_t{-1}}, "zorv_set_status_temporary", "libzorv_status zorv_set_status_temporary -1"},
      {"ZorvGetStatus", {}, "zorv_get_status", "libzorv_status zorv_get_status"},
      {"CompileInitPolicy", {}, "compileInitPolicy", "libzorvinterpreter compileInitPolicy"},
  };
  set_status("1");  // the initial compile runs whatever the status
  for (int result : {0, -3, 3}) {
    for (const auto& c : cases) {
      reset_standins();
      sb::script_result(c.function, {result});
      EXPECT_EQ(code_of(call(c.method, c.args)), result) << c.method;
      EXPECT_EQ(sb::journal(), std::vector<std::string>{c.journal}) << c.method;
    }
  }
}

// The expected reply for pid 4242 and module 3 depends on the rules file and any scripted failure.
// The journal line is the same in every case, so the rules affect only the reply and never the
// arguments passed.
TEST(FrameworkTest, PermissionQuery) {
  struct Case {
    const char* rules;
    int scripted;
    std::int32_t reply;
  };
  const std::vector<Case> cases = {
      {"4242 3 1\n", 0, 1},   // the stored permission
      {"* * none\n", 0, -1},  // success without a stored permission
      {"* * 1\n", -2, -2},    // a failure is the reply
      {"4242 4 1\n", 0, 0},   // no rule for the module: denied
  };
  for (const auto& c : cases) {
    reset_standins();
    sb::write_file("/run/zorv-standin/state/tdv_permissions", c.rules);
    if (c.scripted) sb::script_result("tdv_get_permission_bypid", {c.scripted});
    EXPECT_EQ(code_of(call("TdvGetPermissionBypid", {std::uint32_t{4242}, std::uint32_t{3}})), c.reply) << c.rules;
    EXPECT_EQ(sb::journal(), std::vector<std::string>{"libvdsdk_module_authorize tdv_get_permission_bypid 4242 3 0"});
  }
}

// An argument of false answers from the flag held in memory, and true rereads the marker file
// first. With the flag set false and the marker present, false answers false and true answers
// true. After the unlink, false still answers true and true answers false.
TEST(SmFlagTest, AnsweredFromMemoryAndRefreshedOnRequest) {
  const std::string marker = "/etc/zorv/policy/sm.json.policy";
  set_sm_enabled(false);
  sb::write_file(marker, "x");
  EXPECT_FALSE(std::get<bool>(call("IsSmEnabled", {false})));
  EXPECT_TRUE(std::get<bool>(call("IsSmEnabled", {true})));
  ::unlink(marker.c_str());
  EXPECT_TRUE(std::get<bool>(call("IsSmEnabled", {false})));
  EXPECT_FALSE(std::get<bool>(call("IsSmEnabled", {true})));
  // A link to nothing counts as absent.
  ::symlink("/etc/zorv/policy/none", marker.c_str());
  // The flag is set true first, so the false answer below can only come from the refresh finding
  // the dangling link.
  set_sm_enabled(true);
  EXPECT_FALSE(std::get<bool>(call("IsSmEnabled", {true})));
}

const std::string kConfig = "/etc/pexar-scene/config.json";

TEST(BoxStateTest, ReadAndRecordTheBoxState) {
  // No configuration: read as false, not recorded, nothing created.
  EXPECT_FALSE(std::get<bool>(call("GetBoxRecordedStatus", {})));
  // With no configuration file, setting answers 1, and the next check shows that no file was made.
  EXPECT_EQ(code_of(call("SetBoxRecordedStatus", {true})), 1);
  EXPECT_FALSE(stdfs::exists(kConfig));

  sb::write_file(kConfig, R"({"version": 3, "initialized": true, "sync_pexar_utils": null, "box_enabled": false})");
  EXPECT_FALSE(std::get<bool>(call("GetBoxRecordedStatus", {})));
  EXPECT_EQ(code_of(call("SetBoxRecordedStatus", {true})), 0);
  EXPECT_TRUE(std::get<bool>(call("GetBoxRecordedStatus", {})));
  auto config = load_config();
  ASSERT_TRUE(config);
  // Only box_enabled changes. The null sync_pexar_utils comes back as nullopt, and version and
  // initialized stay as written.
  EXPECT_EQ(*config, (Config{3u, true, std::nullopt, true}));

  // A null box_enabled reads as false, just like text that does not parse.
  sb::write_file(kConfig, R"({"box_enabled": null})");
  EXPECT_FALSE(std::get<bool>(call("GetBoxRecordedStatus", {})));
  sb::write_file(kConfig, "not json");
  EXPECT_FALSE(std::get<bool>(call("GetBoxRecordedStatus", {})));
  // A configuration that does not parse is refused and left byte for byte as it was.
  EXPECT_EQ(code_of(call("SetBoxRecordedStatus", {true})), 1);
  EXPECT_EQ(sb::read_file(kConfig), "not json");

  // A link at the configuration is refused and its target left alone.
  sb::write_file("/etc/pexar-scene/other.json", R"({"box_enabled": false})");
  ::unlink(kConfig.c_str());
  ::symlink("/etc/pexar-scene/other.json", kConfig.c_str());
  EXPECT_EQ(code_of(call("SetBoxRecordedStatus", {true})), 1);
  EXPECT_EQ(sb::read_file("/etc/pexar-scene/other.json"), R"({"box_enabled": false})");
}

TEST(BoxStateTest, OverlappingSettersLeaveAValidConfiguration) {
  ::unlink(kConfig.c_str());
  sb::write_file(kConfig, R"({"version": 3, "initialized": true, "sync_pexar_utils": true, "box_enabled": false})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // The eight threads each make 20 sets, alternating between true and false. Every set must
      // answer 0. The final value is not checked, because the order between threads is not fixed;
      // only the other fields and a present box_enabled are checked.
      for (int i = 0; i < 20; ++i) EXPECT_EQ(code_of(call("SetBoxRecordedStatus", {(t + i) % 2 == 0})), 0);
    });
  for (auto& t : threads) t.join();
  auto config = load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->version, 3u);
  EXPECT_EQ(config->initialized, true);
  EXPECT_EQ(config->sync_pexar_utils, true);
  EXPECT_TRUE(config->box_enabled.has_value());
}

}  // namespace
}  // namespace pexar::daemon::testing
