// User boxes and user protection on the in-memory daemon.
#include <gtest/gtest.h>

#include <pexar/boxctl/boxes.hpp>
#include <pexar/scene/scene_json.hpp>

#include "fake_services.hpp"
#include "kid_scenes.hpp"

namespace pexar::boxctl {
namespace {

using namespace lib::testing;
using scene::BoxItem;

// kBoxScene is copied into a std::string so it can key s.scenes and be joined into expected call
// strings such as "SaveJson ...".
const std::string kScene(kBoxScene);

// Each test gets a fresh FakeServices. Its box scene holds alice's hidden "work" box, bob's shown
// "b" box and one protected user, carol.
class Box : public ::testing::Test {
 protected:
  void SetUp() override {
    s.scenes[kScene] = lib::testing::kid_box_scene({}, {{"alice", "work", true}, {"bob", "b", false}}, {"carol"});
  }
  // The helper dereferences without checks, so it is only used while the boxctl module and a
  // box-kind box_list exist.
  std::vector<BoxItem>& boxes() {
    return *s.scenes[kScene].modules["boxctl"].find_variable("box_list")->value.get_if<scene::VariableKind::Box>();
  }
  // Same rule for user_protect, which must hold a text list.
  scene::TextList& users() { return *s.scenes[kScene].modules["boxctl"].find_variable("user_protect")->value.text_list(); }
  // Each audit record is formatted as "level op | obj | msg", the form every expectation compares
  // against.
  std::vector<std::string> audits() const {
    std::vector<std::string> out;
    for (const auto& a : s.audits) out.push_back(std::to_string(a.level) + " " + a.op + " | " + a.obj + " | " + a.msg);
    return out;
  }
  // The scene written, then its policy text.
  bool saved() const {
    // The policy path follows compiled_policy_path: the scene file's name plus ".policy" under
    // /etc/zorv/policy.
    return s.called("SaveJson " + kScene) && s.called("SavePolicy /etc/zorv/policy/wyb-defender.json.policy");
  }
  // Nothing written at all.
  bool nothing_saved() const { return !s.called("SaveJson") && !s.called("SavePolicy"); }
  // Recorded calls and audits are cleared so later checks see only the next call; the scenes in
  // memory are kept.
  void forget() {
    s.events.clear();
    s.audits.clear();
  }
  FakeServices s;
};

// The request exactly matches alice's existing hidden box. The result is -2, one level-3 audit, a
// log line naming the item and no write.
TEST_F(Box, SetAttrAppendsMovesOrRefusesTheSameValue) {
  EXPECT_EQ(box_set_attr(s, "alice", "work", 1), -2);
  EXPECT_TRUE(nothing_saved());
  EXPECT_EQ(audits(), std::vector<std::string>{"3 Add | boxctl | when adding box, operation failed"});
  EXPECT_TRUE(s.logged("when adding box: value BoxItem { username: \"alice\", box_name: \"work\", hide: true } "
                       "already exists in box_list"));

  forget();
  // Changing the attribute takes the old item out and appends the new one, so alice's box moves
  // behind bob's.
  EXPECT_EQ(box_set_attr(s, "alice", "work", 0), 0);
  EXPECT_EQ(boxes(), (std::vector<BoxItem>{{"bob", "b", false}, {"alice", "work", false}}));
  EXPECT_TRUE(saved());
  // A successful edit also marks the boxctl section as changed.
  EXPECT_TRUE(s.section_marked("boxctl"));
  EXPECT_EQ(audits(), std::vector<std::string>{"1 Add | boxctl | operation success"});

  // An unknown user and box pair is appended at the end.
  EXPECT_EQ(box_set_attr(s, "dave", "new", 1), 0);
  EXPECT_EQ(boxes().back(), (BoxItem{"dave", "new", true}));
  // After the list is emptied by hand, adding gives a one-item list.
  boxes().clear();
  EXPECT_EQ(box_set_attr(s, "root", "r", 0), 0);
  EXPECT_EQ(boxes(), (std::vector<BoxItem>{{"root", "r", false}}));
}

// Each case fails before any load or audit. Null pointers and attributes other than 0 or 1 give
// -1. A name that is not UTF-8 gives 1. Refused names give -1 and the validator's reason.
TEST_F(Box, SetAttrArguments) {
  struct Case {
    const char* user;
    const char* box;
    int attr;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, "b", 1, -1, nullptr},
      {"a", nullptr, 1, -1, nullptr},
      {"a", "b", 2, -1, "invalid box attr: 2"},
      {"a", "b", -1, -1, "invalid box attr: -1"},
      {"a\xff", "b", 1, 1, nullptr},
      {"a..b", "b", 1, -1, "invalid username: name contains path traversal sequence"},
      {"", "b", 1, -1, "invalid username: name is empty"},
      {"a", "b/c", 1, -1, "invalid box_name: name contains dangerous injection characters"},
  };
  for (const auto& c : cases) {
    forget();
    EXPECT_EQ(box_set_attr(s, c.user, c.box, c.attr), c.code) << c.attr;
    if (c.line) {
      EXPECT_TRUE(s.logged(c.line)) << c.line;
    }
    EXPECT_FALSE(s.called("LoadJson")) << "nothing is loaded";
    EXPECT_TRUE(s.audits.empty());
  }
}

// Every name the box rules of the policy text would leave out is refused by
// each export that would store it.
TEST_F(Box, NamesThePolicyTextCannotHoldAreRefused) {
  // Each name holds one character the policy text's box rules cannot hold, or is empty.
  const char* refused[] = {"a b", "a.b", "a\"b", "a#b", "a\\b", "a/b", "a..b", "a$b", "a{b", "a\tb", "a\nb", ""};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    forget();
    // The same name is tried as user, as box and as protected user, and each is refused with -1
    // before any audit or policy write.
    EXPECT_EQ(box_set_attr(s, name, "work", 1), -1);
    EXPECT_EQ(box_set_attr(s, "alice", name, 1), -1);
    EXPECT_EQ(box_add_user_protect(s, name), -1);
    EXPECT_FALSE(s.called("SavePolicy"));
    EXPECT_TRUE(s.audits.empty());
  }
  forget();
  // A name of non-ASCII letters, digits, underscore and hyphen is stored.
  EXPECT_EQ(box_add_user_protect(s, "用户_1-x"), 0);
}

TEST_F(Box, GetAttr) {
  // 1 means the box is hidden, 0 that it is shown.
  EXPECT_EQ(box_get_attr(s, "alice", "work"), 1);
  EXPECT_EQ(box_get_attr(s, "bob", "b"), 0);
  EXPECT_EQ(box_get_attr(s, "bob", "B"), -4);  // missing: -4, not -3
  EXPECT_EQ(box_get_attr(s, "a..b", "x"), -4);  // only compared
  EXPECT_EQ(box_get_attr(s, nullptr, "x"), -1);
  EXPECT_EQ(box_get_attr(s, "alice", "w\xff"), -100);  // 1 would read as "hidden"
  // Misses and refusals through names are reported only by return code.
  EXPECT_TRUE(s.audits.empty());  // found or not, no record

  // An element that is not a box is skipped; the boxes after it are still found.
  auto document = nlohmann::json::parse(*scene::write_policy_json(s.scenes[kScene]));
  for (auto& v : document["modules"]["boxctl"]["variables"])
    if (v["name"] == "box_list") v["value"]["value"].insert(v["value"]["value"].begin(), nlohmann::json{{"username", "x"}});
  s.json_files[kScene] = document;
  EXPECT_EQ(box_get_attr(s, "bob", "b"), 0);
  // The edit reads the file as a scene, which has no room for the stray element:
  // refused as a whole, nothing saved.
  forget();
  // The edit path fails to deserialize the whole file and returns 1 with a level-3 Add audit.
  EXPECT_EQ(box_set_attr(s, "bob", "b", 1), 1);
  EXPECT_TRUE(nothing_saved());
  EXPECT_EQ(audits(), std::vector<std::string>{
                          "3 Add | boxctl | when deserializing loaded json bytes to policy, operation failed"});
}

// Each case breaks the box list in a different way and expects -3, a single level-3 "box list
// failed" audit and a log line with the cause. A box_list whose value is an object rather than a
// list is reported as not found.
TEST_F(Box, GetAttrWhenTheBoxListCannotBeRead) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* line;
  };
  const Case cases[] = {
      {"no scene", [&] { s.scenes.erase(kScene); },
       "failed to get box list: when loading box list: when loading policy: failed to load json from "
       "/etc/pexar-scene/scene/wyb-defender.json: No such file or directory (os error 2)"},
      {"no box list", [&] { s.scenes[kScene].modules["boxctl"].variables.erase(s.scenes[kScene].modules["boxctl"].variables.begin()); },
       "failed to get box list: when matching box variable: Variable box_list not found"},
      {"no boxctl", [&] { s.scenes[kScene].modules.erase("boxctl"); },
       "failed to get box list: when matching box variable: Variable box_list not found"},
      {"not a list", [&] { s.json_files[kScene] = nlohmann::json::parse(R"({"modules": {"boxctl": {"variables": [
           {"name": "box_list", "value": {"type": "box", "value": {"a": 1}}}]}}})"); },
       "failed to get box list: when matching box variable: Variable box_list not found"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so SetUp is rerun by hand, and json_files is cleared so a
    // document left by an earlier case cannot carry over.
    SetUp();
    forget();
    s.json_files.clear();
    c.arrange();
    EXPECT_EQ(box_get_attr(s, "alice", "work"), -3) << c.what;
    EXPECT_TRUE(s.logged(c.line)) << c.what;
    EXPECT_EQ(audits(), std::vector<std::string>{"3 Get | boxctl | box list failed"}) << c.what;
  }
}

TEST_F(Box, RemoveBox) {
  // A shown copy of alice's box is appended. Removal compares only the user and box names and
  // drops the first match, the hidden original.
  boxes().push_back({"alice", "work", false});
  EXPECT_EQ(box_remove_box(s, "alice", "work"), 0);  // the first of the two
  EXPECT_EQ(boxes(), (std::vector<BoxItem>{{"bob", "b", false}, {"alice", "work", false}}));
  EXPECT_EQ(audits(), std::vector<std::string>{"1 Remove | boxctl | operation success"});

  forget();
  // The log shows the looked-up item with hide false, since removal is given no attribute.
  EXPECT_EQ(box_remove_box(s, "nobody", "x"), -3);
  EXPECT_TRUE(s.logged("when removing box: value BoxItem { username: \"nobody\", box_name: \"x\", hide: false } "
                       "not exists in box_list"));
  EXPECT_TRUE(nothing_saved());
  EXPECT_EQ(box_remove_box(s, "a..b", "x"), -3);  // names are only compared
  // A null box gives -1, while a box name that is not UTF-8 gives 1.
  EXPECT_EQ(box_remove_box(s, "a", nullptr), -1);
  EXPECT_EQ(box_remove_box(s, "a", "\xc3"), 1);

  // No box list, no module, no scene: negative codes, nothing saved.
  s.scenes[kScene].modules["boxctl"].variables.clear();
  EXPECT_EQ(box_remove_box(s, "bob", "b"), -3);
  EXPECT_EQ(box_set_attr(s, "bob", "b", 1), -3);
  EXPECT_TRUE(s.logged("when matching box: Variable box_list not found"));
  s.scenes[kScene].modules.erase("boxctl");
  EXPECT_EQ(box_remove_box(s, "bob", "b"), -100);
  EXPECT_EQ(box_set_attr(s, "bob", "b", 1), -100);
  EXPECT_TRUE(s.logged("Module boxctl not found"));
  s.scenes.erase(kScene);
  EXPECT_EQ(box_set_attr(s, "bob", "b", 1), -100);
  EXPECT_TRUE(nothing_saved());
}

// Adding a user who is already there and removing one who is already gone both still return 0,
// save, mark boxctl and audit success.
TEST_F(Box, UserProtectionAddAndRemoveAreIdempotentAndSave) {
  struct Step {
    std::function<int()> call;
    scene::TextList after;
    const char* audit;
  };
  const Step steps[] = {
      {[&] { return box_add_user_protect(s, "dave"); }, {"carol", "dave"}, "1 Add | boxctl | operation success"},
      {[&] { return box_add_user_protect(s, "dave"); }, {"carol", "dave"}, "1 Add | boxctl | operation success"},
      {[&] { return box_remove_user_protect(s, "carol"); }, {"dave"}, "1 Remove | boxctl | operation success"},
      {[&] { return box_remove_user_protect(s, "carol"); }, {"dave"}, "1 Remove | boxctl | operation success"},
  };
  for (const auto& step : steps) {
    forget();
    EXPECT_EQ(step.call(), 0);
    EXPECT_EQ(users(), step.after);
    EXPECT_TRUE(saved());  // also when nothing changed
    EXPECT_TRUE(s.section_marked("boxctl"));
    EXPECT_EQ(audits(), std::vector<std::string>{step.audit});
  }
  // With dave listed twice, a single removal leaves one copy.
  users().push_back("dave");
  EXPECT_EQ(box_remove_user_protect(s, "dave"), 0);  // only the first
  EXPECT_EQ(users(), scene::TextList{"dave"});
}

TEST_F(Box, UserProtectionQuestion) {
  // Each answer, yes or no, adds one level-1 Get success audit.
  EXPECT_EQ(box_is_user_protected(s, "carol"), 1);
  EXPECT_EQ(box_is_user_protected(s, "dave"), 0);
  EXPECT_EQ(box_is_user_protected(s, "a..b"), 0);  // not checked
  EXPECT_EQ(audits(), (std::vector<std::string>{"1 Get | boxctl | operation success", "1 Get | boxctl | operation success",
                                                "1 Get | boxctl | operation success"}));
  // A null user gives -1.
  EXPECT_EQ(box_is_user_protected(s, nullptr), -1);
}

// Per case: the code that add and remove both return, the question's code, and whether the fault
// comes after the name checks and so is audited.
TEST_F(Box, UserProtectionFailures) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* user;
    int add, is;
    bool audited;
  };
  const Case cases[] = {
      {"no scene", [&] { s.scenes.erase(kScene); }, "bad\xff", -100, -100, false},
      {"not UTF-8", [] {}, "bad\xff", 1, -100, false},  // the question never fails with 1
      {"refused name", [] {}, "a/b", -1, 0, false},
      {"no boxctl", [&] { s.scenes[kScene].modules.erase("boxctl"); }, "carol", 1, -100, true},
      {"user_protect of another kind",
       [&] {
         s.scenes[kScene].modules["boxctl"].find_variable("user_protect")->value =
             scene::VariableTypes::make<scene::VariableKind::Path>({"carol"});
       },
       "carol", -3, -3, true},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    // A copy taken before the calls lets the case end by checking that the scene in memory was
    // left unchanged.
    const scene::Policy before = s.scenes.count(kScene) ? s.scenes[kScene] : scene::Policy{};
    forget();
    EXPECT_EQ(box_add_user_protect(s, c.user), c.add) << c.what;
    EXPECT_EQ(box_remove_user_protect(s, c.user), c.add) << c.what;
    EXPECT_TRUE(nothing_saved()) << c.what;
    // Each edit that reaches an audit leaves one record, so two here.
    EXPECT_EQ(s.audits.size(), c.audited ? 2u : 0u) << c.what;
    forget();
    EXPECT_EQ(box_is_user_protected(s, c.user), c.is) << c.what;
    // The question also audits whenever it answers 0, even for a refused name.
    EXPECT_EQ(s.audits.size(), c.audited || c.is == 0 ? 1u : 0u) << c.what;
    if (s.scenes.count(kScene)) {
      EXPECT_EQ(s.scenes[kScene], before) << c.what;
    }
  }
  // Fresh fixtures pin down the log texts for a missing scene, a refused name and a missing
  // module.
  SetUp();
  s.scenes.erase(kScene);
  EXPECT_EQ(box_add_user_protect(s, "x"), -100);
  EXPECT_TRUE(s.logged("failed to add boxctl user protect: when loading policy: failed to load json from "
                       "/etc/pexar-scene/scene/wyb-defender.json: No such file or directory (os error 2)"));
  EXPECT_EQ(box_remove_user_protect(s, "x"), -100);
  EXPECT_TRUE(s.logged("failed to remove boxctl user protect: when loading policy: failed to load json from "
                       "/etc/pexar-scene/scene/wyb-defender.json: No such file or directory (os error 2)"));
  SetUp();
  EXPECT_EQ(box_add_user_protect(s, "a/b"), -1);
  EXPECT_TRUE(s.logged("invalid username for boxctl user protect: name contains dangerous injection characters"));
  s.scenes[kScene].modules.erase("boxctl");
  // A missing module gives 1 from add, while the question above gives -100 for the same state.
  EXPECT_EQ(box_add_user_protect(s, "x"), 1);
  EXPECT_TRUE(s.logged("box module not found"));
}

TEST_F(Box, OnlyTheHostIsChecked) {
  // An unlisted caller without the permission answer still reaches the box list.
  s.permission = 0;
  s.sm_enabled = true;
  EXPECT_EQ(box_set_attr(s, "eve", "e", 1), 0);
  EXPECT_EQ(box_add_user_protect(s, "eve"), 0);
  // Neither the permission query nor the caller policy file is touched by these exports.
  EXPECT_FALSE(s.called("TdvGetPermissionBypid"));
  EXPECT_FALSE(s.called("LoadJson " + std::string(scene::kCallerPolicyPath)));
  // A listed host with a loader variable makes every box export return -4, whatever the arguments.
  s.program = std::string("/usr/sbin/pexar-scene-daemon");
  s.env_names = {"LD_AUDIT"};
  for (int code : {box_set_attr(s, "eve", "e", 0), box_get_attr(s, "eve", "e"), box_remove_box(s, "eve", "e"),
                   box_add_user_protect(s, "eve"), box_remove_user_protect(s, "eve"), box_is_user_protected(s, "eve")})
    EXPECT_EQ(code, -4);
}

}  // namespace
}  // namespace pexar::boxctl
