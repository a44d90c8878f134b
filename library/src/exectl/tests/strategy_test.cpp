// The execution-control strategies on the in-memory daemon.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <pexar/exectl/strategy.hpp>
#include <pexar/lib/caller.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::exectl {
namespace {

using lib::testing::FakeServices;
using lib::testing::module;

const std::string kScene(lib::kDefaultSceneFile);
const std::string kStateCall = "UpdateExectlStrategyState /etc/vdexectl/.control | ";

class Strategies : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::testing::add_default_scenes(s.scenes);
    auto& exectl = s.scenes[kScene].modules["exectl"];
    exectl.modules["signature"] = module("signature", true);
    exectl.modules["measurement"] = module("measurement", false);
    exectl.modules["temporary_files"].modules["package_temporary_files"] = module("package_temporary_files", true);
    exectl.modules["temporary_files"].modules["all_temporary_files"] = module("all_temporary_files", false);
  }
  const scene::Module& saved(const std::string& path) {
    const scene::Module* m = &s.last_saved->modules.at("exectl");
    std::size_t start = 7;  // after "exectl."
    while (start < path.size() + 1) {
      const auto dot = path.find('.', start);
      m = &m->modules.at(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return *m;
  }
  // The sub-module's flag as saved, and whether the save listed it as a changed
  // dynamic variable.
  std::string flags(const std::string& path) {
    const scene::Module& m = saved(path);
    const std::string key = path.substr(path.rfind('.') + 1);
    return std::string(m.enabled ? "on" : "off") + (s.dyn_var_marked(key) ? " changed" : "");
  }

  FakeServices s;
};

TEST_F(Strategies, VerificationFlipsBothSubmodulesAndWritesTheState) {
  ASSERT_EQ(set_strategy(s, kVerificationStrategy, 1), 0);
  EXPECT_EQ(flags("exectl.measurement"), "on changed");
  EXPECT_EQ(flags("exectl.signature"), "off changed");
  EXPECT_EQ(s.last_audit(), "1 Update | exectl strategy | operation success");
  // The scene and policy are saved first, then the state text goes to the daemon.
  const auto calls = s.daemon_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], kStateCall + "1");
  EXPECT_EQ(calls[calls.size() - 3].rfind("SavePolicy /etc/zorv/policy/wyb-defender.json.policy", 0), 0u);
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), 1);

  s.events.clear();
  ASSERT_EQ(set_strategy(s, kVerificationStrategy, 0), 0);
  EXPECT_EQ(flags("exectl.measurement"), "off changed");
  EXPECT_EQ(flags("exectl.signature"), "on changed");
  EXPECT_EQ(s.daemon_calls()[s.daemon_calls().size() - 2], kStateCall);  // the empty text
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), 0);
}

TEST_F(Strategies, TemporaryFilesNeverWritesTheState) {
  ASSERT_EQ(set_strategy(s, kTemporaryFilesStrategy, 1), 0);
  EXPECT_EQ(flags("exectl.temporary_files.all_temporary_files"), "on changed");
  EXPECT_EQ(flags("exectl.temporary_files.package_temporary_files"), "off changed");
  EXPECT_EQ(s.last_audit(), "1 Update | exectl temporary strategy | operation success");
  EXPECT_EQ(get_strategy(s, kTemporaryFilesStrategy), 1);
  ASSERT_EQ(set_strategy(s, kTemporaryFilesStrategy, 0), 0);
  EXPECT_EQ(get_strategy(s, kTemporaryFilesStrategy), 0);
  EXPECT_FALSE(s.called("UpdateExectlStrategyState"));
}

TEST_F(Strategies, ValuesOtherThanZeroOrOneAfterTheCallerChecks) {
  for (int bad : {2, -1}) {
    s.events.clear();
    EXPECT_EQ(set_strategy(s, kVerificationStrategy, bad), -1);
    EXPECT_FALSE(s.called("LoadJson " + kScene));
  }
  EXPECT_TRUE(s.audits.empty());
  s.egid = 1000;  // not authorised: the refusal comes first
  EXPECT_EQ(set_strategy(s, kVerificationStrategy, 2), -4);
  EXPECT_TRUE(s.audits.empty());
}

TEST_F(Strategies, MissingSubmoduleGivesOneAndSavesNothing) {
  auto& exectl = s.scenes[kScene].modules["exectl"];
  exectl.modules["temporary_files"].modules.clear();
  EXPECT_EQ(set_strategy(s, kTemporaryFilesStrategy, 1), 1);
  EXPECT_EQ(s.last_audit(), "3 Update | exectl temporary strategy | error when getting module, operation failed");
  EXPECT_EQ(get_strategy(s, kTemporaryFilesStrategy), -1);
  exectl.modules.erase("temporary_files");
  EXPECT_EQ(set_strategy(s, kTemporaryFilesStrategy, 0), 1);
  EXPECT_EQ(get_strategy(s, kTemporaryFilesStrategy), -1);
  // The chosen sub-module exists, the other does not.
  exectl.modules.erase("measurement");
  EXPECT_EQ(set_strategy(s, kVerificationStrategy, 0), 1);
  EXPECT_FALSE(s.called("SaveJson"));
  EXPECT_FALSE(s.called("UpdateExectlStrategyState"));
  // The getter looks at the signature sub-module alone.
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), 0);
  exectl.modules["signature"].enabled = false;
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), 1);
}

TEST_F(Strategies, FailuresAfterTheChecks) {
  struct Case {
    const char* method;
    std::optional<std::int32_t> reply;  // else a failed call
    int code;
    const char* audit;
    bool scene_saved;
  };
  const Case cases[] = {
      {"SavePolicy", 1, -100, "error when updating exectl strategy status", true},
      {"SaveJson", std::nullopt, 1, "error when updating exectl strategy status", false},
      {"UpdateExectlStrategyState", 3, -100, "error when update exectl strategy", true},
      {"UpdateExectlStrategyState", std::nullopt, 1, "error when update exectl strategy", true},
  };
  for (const auto& c : cases) {
    SetUp();
    s.handlers.clear();
    s.failures.clear();
    if (c.reply) {
      s.reply(c.method, *c.reply);
    } else {
      s.failures.emplace(c.method, Error::foreign("Connection refused").context("when calling dbus method"));
    }
    EXPECT_EQ(set_strategy(s, kVerificationStrategy, 1), c.code) << c.method;
    EXPECT_EQ(s.last_audit(), std::string("3 Update | exectl strategy | ") + c.audit + ", operation failed");
    // The scene file is written before the policy and the state, and the library
    // leaves it as saved: undoing a scene save whose policy save failed is the
    // daemon's (the in-memory one undoes nothing); a failed state update keeps it.
    EXPECT_EQ(s.scenes[kScene].modules["exectl"].modules["measurement"].enabled, c.scene_saved) << c.method;
  }
  // The caller's scene cannot be loaded.
  SetUp();
  s.handlers.clear();
  s.failures.clear();
  s.scenes.erase(kScene);
  EXPECT_EQ(set_strategy(s, kVerificationStrategy, 1), -100);
  EXPECT_EQ(s.last_audit(), "3 Update | exectl strategy | when loading policy, operation failed");
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), -1);
}

TEST_F(Strategies, GetterCallerChecks) {
  s.egid = 1000;  // reading needs no authorisation
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), 0);
  s.callers.reset();
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), -100);
  // A bus failure, whose code is 1 elsewhere, must not read as the answer 1.
  s.failures.emplace("LoadJson", Error::foreign("Connection refused").context("when calling dbus method"));
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), -100);
  EXPECT_EQ(get_strategy(s, kTemporaryFilesStrategy), -100);
  s.failures.clear();
  s.program = std::string("/usr/sbin/pexar-init");
  s.env_names = {"LD_LIBRARY_PATH"};
  EXPECT_EQ(get_strategy(s, kVerificationStrategy), -4);
  EXPECT_EQ(set_strategy(s, kVerificationStrategy, 1), -4);
  EXPECT_TRUE(s.audits.empty());
}

}  // namespace
}  // namespace pexar::exectl
