// The static-measurement check points on the in-memory daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/static_measure/checkpoint.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::static_measure {
namespace {

using lib::testing::FakeServices;

// Every test reads and writes this one scene file in the fake services.
const std::string kScene(lib::kDefaultSceneFile);

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from the default scenes with the check point rule holding {"write"}.
    lib::testing::add_default_scenes(s.scenes);
    set_words({"write"});
  }
  scene::Module& measure() { return s.scenes[kScene].modules["static_measurement"]; }
  static scene::PolicyRule rule(std::string name, std::vector<std::string> words) {
    scene::PolicyRule r;
    r.name = std::move(name);
    r.operation = "allow";
    r.user = "*";
    r.subject = "*";
    r.object = "*";
    r.object_type = "file";
    r.permission = std::move(words);
    return r;
  }
  void set_words(std::vector<std::string> words) {
    // The other rule comes first and holds "read", so find_rule must match by name, not by place;
    // words() depends on the check point rule being second.
    measure().rules = {rule("measure_other", {"read"}), rule(std::string(kCheckpointRule), std::move(words))};
  }
  // at(1) throws if the second rule was erased, so tests that erase it never call this.
  std::vector<std::string> words() { return measure().rules.at(1).permission; }
  // The reader's answer as words, or "<null>", with the count it left.
  std::vector<std::string> read(int& count) {
    char** array = policy_for_checkpoint(s, &count);
    if (array == nullptr) return {"<null>"};
    // The reader's count gives the number of strings copied; free_str_list then frees that many
    // strings and the array.
    std::vector<std::string> out(array, array + count);
    lib::free_str_list(array, count);
    return out;
  }

  FakeServices s;
};

// The codes seen here: 0 for success, -2 for adding a word already there, -3 for removing a word
// not there.
TEST_F(Checkpoints, AddAppendsInOrderAndRemoveTakesTheFirst) {
  ASSERT_EQ(add_by_checkpoint(s, 1), 0) << ::testing::PrintToString(s.syslog());
  EXPECT_EQ(words(), (std::vector<std::string>{"write", "read"}));
  EXPECT_EQ(s.last_audit(), "1 Add | static_measure check point | operation success");
  EXPECT_TRUE(s.section_marked("static_measurement"));
  EXPECT_TRUE(s.called("SaveJson " + kScene));
  ASSERT_EQ(add_by_checkpoint(s, 3), 0);
  // exec is already in the list from the add just before, so the second add is refused and the
  // list is unchanged.
  EXPECT_EQ(add_by_checkpoint(s, 3), -2);
  EXPECT_EQ(s.last_audit(), "3 Add | static_measure check point | value exec already exists in check point, operation failed");
  EXPECT_EQ(words(), (std::vector<std::string>{"write", "read", "exec"}));

  ASSERT_EQ(remove_by_checkpoint(s, 2), 0);
  EXPECT_EQ(s.last_audit(), "1 Remove | static_measure check point | operation success");
  // write was removed by the call just before, so no occurrence is left to remove.
  EXPECT_EQ(remove_by_checkpoint(s, 2), -3);
  EXPECT_EQ(s.last_audit(), "3 Remove | static_measure check point | value write not exists in check point, operation failed");
  EXPECT_EQ(words(), (std::vector<std::string>{"read", "exec"}));

  set_words({});
  // An empty list gives the same -3 as a missing word.
  EXPECT_EQ(remove_by_checkpoint(s, 2), -3);
}

TEST_F(Checkpoints, InvalidNumbersAreRefusedWithoutLoadingTheScene) {
  // Each value lies outside 1 to 3; the audit shows the refusal comes from the number check with
  // no scene load.
  for (int bad : {0, 4, -1}) {
    for (auto* change : {&add_by_checkpoint, &remove_by_checkpoint}) {
      // Events and audits are cleared so called() and last_audit() see only this call.
      s.events.clear();
      s.audits.clear();
      EXPECT_EQ(change(s, bad), -1) << bad;
      EXPECT_FALSE(s.called("LoadJson " + kScene));
      EXPECT_EQ(s.last_audit(), std::string("3 ") + (change == &add_by_checkpoint ? "Add" : "Remove") +
                                  " | static_measure check point | invalid parameter check point invalid, "
                                  "operation failed");
    }
  }
}

TEST_F(Checkpoints, MissingRuleModuleAndFailedLoad) {
  // With only measure_other left, both edits report a missing rule as -3, and the reader returns
  // null with count still 7.
  measure().rules.erase(measure().rules.begin() + 1);
  EXPECT_EQ(add_by_checkpoint(s, 1), -3);
  EXPECT_EQ(s.last_audit(),
            "3 Add | static_measure check point | value read not exists in rule name measure_checkpoint not found, "
            "operation failed");
  EXPECT_EQ(remove_by_checkpoint(s, 3), -3);
  int count = 7;
  EXPECT_EQ(read(count), std::vector<std::string>{"<null>"});
  EXPECT_EQ(count, 7);

  // Without the module, edits fail with -100 and the reader logs its own message, count again
  // untouched.
  s.scenes[kScene].modules.erase("static_measurement");
  EXPECT_EQ(add_by_checkpoint(s, 1), -100);
  EXPECT_EQ(s.last_audit(), "3 Add | static_measure check point | Error: Root module not found, operation failed");
  EXPECT_EQ(read(count), std::vector<std::string>{"<null>"});
  EXPECT_TRUE(s.logged("ERROR: root module get failed"));
  EXPECT_EQ(count, 7);

  // A missing scene file makes the load fail; the logged text carries the load context and the OS
  // error, and no save is tried.
  s.scenes.erase(kScene);
  EXPECT_EQ(add_by_checkpoint(s, 1), -100);
  EXPECT_EQ(read(count), std::vector<std::string>{"<null>"});
  EXPECT_EQ(count, 7);
  EXPECT_TRUE(s.logged("when loading policy\n\nCaused by:\n    failed to load json from " + kScene +
                       ": No such file or directory (os error 2)"));
  EXPECT_FALSE(s.called("SaveJson"));
}

TEST_F(Checkpoints, SaveFailureIsAuditedWithItsCode) {
  // A failed save gives -100 and an audit line holding only the context added around the save.
  s.reply("SavePolicy", std::int32_t{1});  // io error
  EXPECT_EQ(add_by_checkpoint(s, 1), -100);
  EXPECT_EQ(s.last_audit(), "3 Add | static_measure check point | when updating str list data, operation failed");
}

TEST_F(Checkpoints, ReaderHandsOutTheStoredWords) {
  set_words({"read", "exec"});
  int count = -9;
  EXPECT_EQ(read(count), (std::vector<std::string>{"read", "exec"}));
  EXPECT_EQ(count, 2);
  // Stored words are handed out as they are; one holding a NUL cannot be a C string.
  set_words({"custom", std::string("bad\0word", 8), "exec"});
  EXPECT_EQ(read(count), (std::vector<std::string>{"custom", "exec"}));
  EXPECT_EQ(count, 2);
  // An empty list gives null, and count keeps the 5 set before the call.
  set_words({});
  count = 5;
  EXPECT_EQ(read(count), std::vector<std::string>{"<null>"});
  EXPECT_EQ(count, 5);
  // The reader writes no audit entry in any case above.
  EXPECT_TRUE(s.audits.empty());
  // A null count pointer gives null.
  EXPECT_EQ(policy_for_checkpoint(s, nullptr), nullptr);
}

TEST_F(Checkpoints, CallerChecks) {
  s.permission = 0;  // unlisted caller without the right to change policy
  s.egid = 1000;
  EXPECT_EQ(add_by_checkpoint(s, 1), -4);
  EXPECT_EQ(add_by_checkpoint(s, 9), -4);  // the refusal comes before the number test
  EXPECT_TRUE(s.audits.empty());
  int count = 3;
  EXPECT_EQ(read(count), std::vector<std::string>{"write"});  // reading needs no authorisation
  EXPECT_EQ(count, 1);
  s.callers.reset();    // the caller policy cannot be loaded: the reader gets the code
  EXPECT_EQ(read(count), std::vector<std::string>{"<null>"});
  EXPECT_EQ(count, -100);

  // A set program path together with the LD_AUDIT environment name makes both the edit and the
  // reader refuse; the reader leaves count at 3 and logs the refusal.
  s.program = std::string("/usr/bin/pexar-policy");
  s.env_names = {"LD_AUDIT"};
  count = 3;
  EXPECT_EQ(add_by_checkpoint(s, 1), -4);
  EXPECT_EQ(read(count), std::vector<std::string>{"<null>"});
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(s.logged("permission denied by caller env"));
}

}  // namespace
}  // namespace pexar::static_measure
