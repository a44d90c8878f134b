// The client against the real daemon for the methods beyond the scene files:
// the execution whitelist and attributes, add-on records and the strategy state,
// framework status, the initial compile, permission queries, the sm and box
// state, and policy saves that reach the framework's interpreter. The daemon
// works through the platform stand-ins, whose journal and scripted results the
// tests use.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <pexar/client/client.hpp>
#include <pexar/error/codes.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/sandbox/testkit.hpp>
#include <pexar/scene/scene_json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/chain.hpp"
#include "support/scenes.hpp"

using namespace pexar;
using namespace pexar::client;
using namespace pexar::client::testing;

namespace {

// Requires an exact match of a whole journal line. A line that merely contains `line` does not
// count.
bool journal_has(const std::string& line) {
  for (const auto& l : sandbox::journal())
    if (l == line) return true;
  return false;
}

// Returns the journal with one indented entry per line, streamed after failed expectations so a
// mismatch shows every call the daemon made.
std::string journal_text() {
  std::string out;
  for (const auto& l : sandbox::journal()) out += "  " + l + "\n";
  return out;
}

// The library's generator, with the recorded box state read and written over the bus.
Result<policygen::PolicyTextBuilder> generate(const scene::Policy& policy) {
  // The box-state port goes through daemon(), so every read or write of the recorded state during
  // generation is itself a bus call.
  PortBoxState box_state(daemon());
  return policygen::gen_scene_policy(policy, box_state);
}

class ClientOnServingDaemon : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // If the base fixture failed fatally there is no daemon to probe, so the check is skipped.
    if (HasFatalFailure()) return;
    // A daemon that lost a handler answers the method with its refusal and says so
    // in its log: a fault of the build, never a reason to leave the tests unrun.
    sandbox::SyslogCatcher log;
    (void)daemon().zorv_get_status();
    for (const auto& line : log.lines())
      if (line.message.find("method is not served by this build") != std::string::npos)
        FAIL() << "the daemon does not serve ZorvGetStatus: " << line.message;
    // Clears the probe's own entries, so each test's journal holds only the calls that test made.
    sandbox::clear_journal();
  }
};

// A stand-in function answering `value` for as long as the object lives.
class Scripted {
 public:
  // Scripts the result at construction, so any call the daemon makes to `function` while the
  // object lives gets `value`.
  Scripted(std::string function, int value) : function_(std::move(function)) {
    sandbox::script_result(function_, {value});
  }
  // Deleting the result file named after the function ends the scripted answer.
  ~Scripted() { std::filesystem::remove("/run/zorv-standin/results/" + function_); }
  // Copies are deleted, so exactly one object owns and removes each result file.
  Scripted(const Scripted&) = delete;
  Scripted& operator=(const Scripted&) = delete;

 private:
  std::string function_;
};

// The framework status as its file tells it, read by the daemon before a compile.
void set_framework_status(const char* status) {
  // The daemon reads this file before compiling. The tests write "0" or "1" to choose which path a
  // policy save takes.
  sandbox::write_file("/sys/kernel/security/zorv/status", status);
}

// A status call and the stand-in function whose result the daemon replies.
struct MappedCall {
  // `function` is the platform function to script, `reply_context` is the context expected in the
  // failure text, and `run` makes the client call.
  const char* function;
  const char* reply_context;
  std::function<Result<void>()> run;
};

}  // namespace

TEST_F(ClientOnServingDaemon, WhitelistChangesAndQueries) {
  // Three files, one of them in a subdirectory, so the directory calls below reach only sub/c.
  sandbox::write_file("/tmp/wl/a", "#!/bin/sh\necho a\n");
  sandbox::write_file("/tmp/wl/b", "b");
  sandbox::write_file("/tmp/wl/sub/c", "c");

  ASSERT_TRUE(daemon().exectl_wlist_add("/tmp/wl/a").has_value());
  // Each journal line records the library, the function and its argument.
  EXPECT_TRUE(journal_has("libpexar2_exectl_wlist exectl_wlist_add /tmp/wl/a")) << journal_text();
  // The library's own refusal (-EEXIST) is a reply failure like any other value.
  auto again = daemon().exectl_wlist_add("/tmp/wl/a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(texts(again.error()), reply_failure("when exectl wlis add", "unknown err code -17"));

  // Raw numbers: the count of paths the library could not take.
  EXPECT_EQ(*daemon().exectl_wlist_multi_add({"/tmp/wl/b", "/tmp/wl/missing"}), 1);
  EXPECT_EQ(*daemon().exectl_wlist_add_by_dir("/tmp/wl/sub"), 0);

  auto all = daemon().exectl_wlist_load_all();
  ASSERT_TRUE(all.has_value()) << all.error().short_form();
  // a, b and sub/c have all been added by now, so all three entries load.
  ASSERT_EQ(all->size(), 3u);
  auto a = daemon().exectl_wlist_load_by_path("/tmp/wl/a");
  ASSERT_TRUE(a.has_value()) << a.error().short_form();
  EXPECT_EQ(a->fpath, "/tmp/wl/a");
  // Only the hash's length is checked, not its value. The hash query must then return the same
  // string as the loaded entry.
  EXPECT_EQ(a->hash.size(), 64u);
  EXPECT_EQ(*daemon().exectl_wlist_get_hash_by_path("/tmp/wl/a"), a->hash);
  // A directory load returns only the entries below that directory, here just sub/c.
  auto below_sub = daemon().exectl_wlist_load("/tmp/wl/sub");
  ASSERT_TRUE(below_sub.has_value()) << below_sub.error().short_form();
  ASSERT_EQ(below_sub->size(), 1u);
  EXPECT_EQ((*below_sub)[0].fpath, "/tmp/wl/sub/c");

  // Sets the status to 0 and reads it back through a path load.
  ASSERT_TRUE(daemon().exectl_wlist_change_status("/tmp/wl/a", 0).has_value());
  EXPECT_EQ(daemon().exectl_wlist_load_by_path("/tmp/wl/a")->status, 0);
  // One of the two paths is unknown: the library answers 1, read as a status.
  auto multi_status = daemon().exectl_wlist_multi_change_status({"/tmp/wl/a", "/tmp/wl/nope"}, 1);
  ASSERT_FALSE(multi_status.has_value());
  EXPECT_EQ(texts(multi_status.error()), reply_failure("when exectl wlist multi change status", "io error"));

  // Updates and deletes of entries that exist succeed, and the count calls report 0 refused paths.
  ASSERT_TRUE(daemon().exectl_wlist_update("/tmp/wl/a").has_value());
  EXPECT_EQ(*daemon().exectl_wlist_multi_update({"/tmp/wl/b"}), 0);
  EXPECT_EQ(*daemon().exectl_wlist_update_by_dir("/tmp/wl/sub"), 0);
  ASSERT_TRUE(daemon().exectl_wlist_delete("/tmp/wl/a").has_value());
  EXPECT_EQ(*daemon().exectl_wlist_multi_delete({"/tmp/wl/b"}), 0);
  EXPECT_EQ(*daemon().exectl_wlist_delete_by_dir("/tmp/wl/sub"), 0);

  // Nothing left: the loads and queries have nothing to give.
  auto none = daemon().exectl_wlist_load_all();
  // With no entries left, each query fails under its own reply context, with its own message about
  // missing data.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(texts(none.error()), reply_failure("failed to load all exectl data", "empty file entry data"));
  auto gone = daemon().exectl_wlist_load_by_path("/tmp/wl/a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(texts(gone.error()), reply_failure("failed to load exectl data", "empty data"));
  auto no_hash = daemon().exectl_wlist_get_hash_by_path("/tmp/wl/a");
  ASSERT_FALSE(no_hash.has_value());
  EXPECT_EQ(texts(no_hash.error()), reply_failure("failed to get hash by path", "empty hash data"));
}

TEST_F(ClientOnServingDaemon, AttributesSetReadAndCleared) {
  sandbox::write_file("/tmp/xa/a", "a");
  sandbox::write_file("/tmp/xa/b", "b");
  ASSERT_TRUE(daemon().exectl_xattr_set("/tmp/xa/a").has_value());
  auto value = daemon().exectl_xattr_get("/tmp/xa/a");
  ASSERT_TRUE(value.has_value()) << value.error().short_form();
  // The attribute's content is not checked, only that a value was returned.
  EXPECT_FALSE(value->empty());
  ASSERT_TRUE(daemon().exectl_xattr_clear("/tmp/xa/a").has_value());
  auto cleared = daemon().exectl_xattr_get("/tmp/xa/a");
  ASSERT_FALSE(cleared.has_value());
  // The cleared attribute fails under the same context text as the whitelist hash query, with its
  // own message.
  EXPECT_EQ(texts(cleared.error()), reply_failure("failed to get hash by path", "empty xattr data"));

  EXPECT_EQ(*daemon().exectl_xattr_multi_set({"/tmp/xa/a", "/tmp/xa/b"}), 0);
  EXPECT_EQ(*daemon().exectl_xattr_multi_clear({"/tmp/xa/a", "/tmp/xa/b"}), 0);
  // The directory set reaches b, and the directory clear removes its attribute again.
  ASSERT_TRUE(daemon().exectl_xattr_set_for_dir("/tmp/xa").has_value());
  EXPECT_TRUE(daemon().exectl_xattr_get("/tmp/xa/b").has_value());
  ASSERT_TRUE(daemon().exectl_xattr_clear_for_dir("/tmp/xa").has_value());
  EXPECT_FALSE(daemon().exectl_xattr_get("/tmp/xa/b").has_value());
}

// Crosses every status call with every scripted reply, so each pair of function and code is
// checked for its mapped text.
TEST_F(ClientOnServingDaemon, EveryStatusReplyOfThePlatformIsMapped) {
  const std::vector<MappedCall> calls = {
      {"exectl_xattr_set", "when exectl xattr set", [] { return daemon().exectl_xattr_set("/tmp/x"); }},
      {"exectl_xattr_set_for_dir", "when exectl xattr set for dir",
       [] { return daemon().exectl_xattr_set_for_dir("/tmp"); }},
      {"exectl_xattr_clear", "when exectl xattr clear", [] { return daemon().exectl_xattr_clear("/tmp/x"); }},
      {"exectl_xattr_clear_for_dir", "when exectl xattr clear for dir",
       [] { return daemon().exectl_xattr_clear_for_dir("/tmp"); }},
      {"exectl_wlist_add", "when exectl wlis add", [] { return daemon().exectl_wlist_add("/tmp/x"); }},
      {"exectl_wlist_update", "when exectl wlist update", [] { return daemon().exectl_wlist_update("/tmp/x"); }},
      {"exectl_wlist_delete", "when exectl wlist delete", [] { return daemon().exectl_wlist_delete("/tmp/x"); }},
      {"exectl_wlist_change_status", "when exectl wlist change status",
       [] { return daemon().exectl_wlist_change_status("/tmp/x", 1); }},
      {"exectl_wlist_multi_change_status", "when exectl wlist multi change status",
       [] { return daemon().exectl_wlist_multi_change_status({"/tmp/x"}, 1); }},
      {"zorv_set_status_permanent", "when call zorv_set_status_permanent",
       [] { return daemon().zorv_set_status_permanent(1); }},
      {"zorv_set_status_temporary", "when call zorv_set_status_temporary",
       [] { return daemon().zorv_set_status_temporary(1); }},
      {"compileInitPolicy", "when call compile_init_policy", [] { return daemon().compile_init_policy(); }},
  };
  // Pairs of platform result and expected text. Codes 3 and 7 and -1 have no name and read
  // "unknown err code" followed by the number.
  const std::pair<int, std::string> replies[] = {
      {1, "io error"},          {2, "sync command error"},   {3, "unknown err code 3"},
      {4, "invalid parameter"}, {5, "invalid dyn var data"}, {6, "invalid section changes data"},
      {7, "unknown err code 7"}, {-1, "unknown err code -1"},
  };
  for (const auto& c : calls) {
    for (const auto& [code, text] : replies) {
      SCOPED_TRACE(std::string(c.function) + " answering " + std::to_string(code));
      // Scripted inside the inner loop, so each code is removed on scope exit and the next pair
      // starts fresh.
      Scripted answer(c.function, code);
      auto r = c.run();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(texts(r.error()), reply_failure(c.reply_context, text));
      // Every mapped reply carries the same root cause code, whatever number the platform
      // answered.
      EXPECT_EQ(root_cause_code(r.error()), -100);
    }
  }

  // Number calls hand the platform's answer back as it is.
  using NumberCall = std::function<Result<std::int32_t>()>;
  // These calls return the platform's number as a value, never as an error.
  const std::pair<const char*, NumberCall> numbers[] = {
      {"exectl_xattr_multi_set", [] { return daemon().exectl_xattr_multi_set({"/tmp/x"}); }},
      {"exectl_xattr_multi_clear", [] { return daemon().exectl_xattr_multi_clear({"/tmp/x"}); }},
      {"exectl_wlist_multi_add", [] { return daemon().exectl_wlist_multi_add({"/tmp/x"}); }},
      {"exectl_wlist_add_by_dir", [] { return daemon().exectl_wlist_add_by_dir("/tmp"); }},
      {"exectl_wlist_multi_update", [] { return daemon().exectl_wlist_multi_update({"/tmp/x"}); }},
      {"exectl_wlist_update_by_dir", [] { return daemon().exectl_wlist_update_by_dir("/tmp"); }},
      {"exectl_wlist_multi_delete", [] { return daemon().exectl_wlist_multi_delete({"/tmp/x"}); }},
      {"exectl_wlist_delete_by_dir", [] { return daemon().exectl_wlist_delete_by_dir("/tmp"); }},
      {"zorv_get_status", [] { return daemon().zorv_get_status(); }},
      {"tdv_get_permission_bypid", [] { return daemon().tdv_get_permission_bypid(1, 2); }},
  };
  for (const auto& [function, run] : numbers) {
    // The negative value -1 is returned as a number and is not turned into a failure.
    for (int v : {3, 5, -1}) {
      SCOPED_TRACE(std::string(function) + " answering " + std::to_string(v));
      Scripted answer(function, v);
      auto r = run();
      ASSERT_TRUE(r.has_value()) << r.error().short_form();
      EXPECT_EQ(*r, v);
    }
  }
}

TEST_F(ClientOnServingDaemon, FrameworkStatusInitialCompileAndPermission) {
  // Sets the status permanently to 1 and then temporarily to 0, reading each back to see that both
  // setters reach the same status.
  ASSERT_TRUE(daemon().zorv_set_status_permanent(1).has_value());
  EXPECT_TRUE(journal_has("libzorv_status zorv_set_status_permanent 1")) << journal_text();
  EXPECT_EQ(*daemon().zorv_get_status(), 1);
  ASSERT_TRUE(daemon().zorv_set_status_temporary(0).has_value());
  EXPECT_EQ(*daemon().zorv_get_status(), 0);

  ASSERT_TRUE(daemon().compile_init_policy().has_value());
  // The initial compile is seen only through the journal line it leaves.
  EXPECT_TRUE(journal_has("libzorvinterpreter compileInitPolicy")) << journal_text();

  // pid goes before the module number.
  sandbox::clear_journal();
  (void)daemon().tdv_get_permission_bypid(4242, 7);
  // The journal line lists the call's arguments in order, which shows 4242 as the pid and 7 as the
  // module.
  EXPECT_TRUE(journal_has("libvdsdk_module_authorize tdv_get_permission_bypid 4242 7 0")) << journal_text();
}

TEST_F(ClientOnServingDaemon, SmAndBoxState) {
  // No sm policy file exists yet, so the flag reads false.
  EXPECT_FALSE(*daemon().is_sm_enabled(false));
  sandbox::write_file("/etc/zorv/policy/sm.json.policy", "");
  EXPECT_FALSE(*daemon().is_sm_enabled(false));  // the flag as it was
  EXPECT_TRUE(*daemon().is_sm_enabled(true));    // refreshed first

  // Without a configuration the state cannot be recorded.
  auto no_config = daemon().set_box_recorded_status(true);
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(texts(no_config.error()), reply_failure("when setting boxctl recorded status", "io error"));
  EXPECT_FALSE(*daemon().get_box_recorded_status());

  // With a configuration in place, set and get round-trip both true and false.
  sandbox::write_file(kConfigPath, kConfigBoxOff);
  ASSERT_TRUE(daemon().set_box_recorded_status(true).has_value());
  EXPECT_TRUE(*daemon().get_box_recorded_status());
  ASSERT_TRUE(daemon().set_box_recorded_status(false).has_value());
  EXPECT_FALSE(*daemon().get_box_recorded_status());
}

TEST_F(ClientOnServingDaemon, AddonRecordAndStrategyState) {
  const std::string deliver = "/sys/kernel/security/zorv/pexar_devctl/policy_deliver";
  // A zeroed 288-byte record. `put` writes each four-byte field low byte first at a fixed offset.
  bus::Bytes record(288, 0);
  auto put = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) record[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 1);       // add
  put(8, 1);       // a USB device by ids
  put(24, 0x1234); // pid
  put(28, 0x5678); // vid
  record[32] = 'S';
  record[33] = 'N';
  ASSERT_TRUE(daemon().save_addon(deliver, AddonAction::Add, record).has_value());
  // The daemon writes the record unchanged to the deliver file.
  EXPECT_EQ(sandbox::read_file(deliver), std::string(record.begin(), record.end()));

  // Both an empty record and a three-byte record are refused with invalid parameter.
  for (const bus::Bytes& bad : {bus::Bytes{}, bus::Bytes{1, 2, 3}}) {
    auto r = daemon().save_addon(deliver, AddonAction::Add, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(texts(r.error()), reply_failure("when saving addon", "invalid parameter"));
  }
  // A path other than the deliver file is refused, even for a remove.
  auto outside = daemon().save_addon("/etc/passwd", AddonAction::Remove, record);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(texts(outside.error()), reply_failure("when saving addon", "invalid parameter"));

  sandbox::write_file("/etc/vdexectl/.control", "0");
  // The strategy state is written as given to the .control file. A different file in the same
  // directory is refused.
  ASSERT_TRUE(daemon().update_exectl_strategy_state("/etc/vdexectl/.control", "2").has_value());
  EXPECT_EQ(sandbox::read_file("/etc/vdexectl/.control"), "2");
  auto other = daemon().update_exectl_strategy_state("/etc/vdexectl/other", "2");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(texts(other.error()), reply_failure("when saving exectl strategy state", "invalid parameter"));
}

namespace {

// A scene with one filectl module whose protect list holds a single path.
scene::Policy filectl_scene() {
  return one_module_scene("client_test", "filectl", {path_list("protect_list", {"/opt/protected"})});
}

// The scene file and its policy file, whose contents the save tests compare byte for byte.
constexpr const char* kScene = "/etc/pexar-scene/scene/client-test.json";
constexpr const char* kPolicy = "/etc/zorv/policy/client-test.json.policy";

}  // namespace

TEST_F(ClientOnServingDaemon, PolicySaveReachesTheInterpreter) {
  // With status "0", the first save writes both files and compiles the initial policy.
  set_framework_status("0");
  scene::Policy scene = filectl_scene();
  auto saved = daemon().save_policy(kScene, kPolicy, scene, generate);
  ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
  // The scene file holds exactly write_policy_json's text, and the policy file holds the text
  // regenerated from the same scene.
  EXPECT_EQ(sandbox::read_file(kScene), *scene::write_policy_json(scene));
  auto text = generate(scene);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(sandbox::read_file(kPolicy), policygen::finish_policy_text(std::move(*text)));
  EXPECT_TRUE(journal_has("libzorvinterpreter compileInitPolicy")) << journal_text();

  // While the framework runs, a policy file that exists is brought up to date by
  // its changed variables and sections, as the client encoded them.
  set_framework_status("1");
  sandbox::clear_journal();
  // These flags make the generator list changed variables and sections, which the client encodes
  // and sends with the policy.
  scene.modules["filectl"].enable_dyn_changed = true;
  scene.modules["filectl"].section_changed = true;
  saved = daemon().save_policy(kScene, kPolicy, scene, generate);
  ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
  EXPECT_TRUE(journal_has("libzorvinterpreter modifyDynamicVariable client_test filectl 1")) << journal_text();
  EXPECT_TRUE(journal_has("libzorvinterpreter compileSectionPolicy client_test client_test_filectl"))
      << journal_text();
  EXPECT_TRUE(journal_has("libzorvinterpreter sendPolicy")) << journal_text();

  // An interpreter failure on that path is the daemon's 2.
  {
    // The interpreter's scripted 1 is not passed through: the daemon answers with its own code,
    // which reads as "sync command error".
    Scripted failing("compileSectionPolicy", 1);
    auto failed = daemon().save_policy(kScene, kPolicy, scene, generate);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(texts(failed.error()), reply_failure("when saving policy", "sync command error"));
    EXPECT_EQ(root_cause_code(failed.error()), -100);
  }

  // A scene the daemon will not save sends no policy.
  sandbox::clear_journal();
  // The scene path is refused before any platform call, so the journal stays empty and no policy
  // file is written.
  auto refused = daemon().save_policy("/etc/elsewhere.json", kPolicy, scene, generate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(texts(refused.error()), reply_failure("when saving json", "invalid parameter"));
  EXPECT_TRUE(sandbox::journal().empty()) << journal_text();
}

TEST_F(ClientOnServingDaemon, SavesOfALongSceneThenAShortOneSendExactlyTheirTexts) {
  // The texts of a thread's saves reuse room kept from its earlier saves: the
  // daemon must receive each text alone, whatever came before it.
  set_framework_status("0");
  std::vector<std::string> paths;
  // 3000 paths make the long scene's texts far longer than the short scene's.
  for (int i = 0; i < 3000; ++i) paths.push_back("/opt/long/path-" + std::to_string(i));
  const scene::Policy long_scene =
      one_module_scene("client_test", "filectl", {path_list("protect_list", std::move(paths))});
  const scene::Policy short_scene = filectl_scene();
  const auto policy_text = [](const scene::Policy& scene) {
    auto builder = generate(scene);
    return builder ? policygen::finish_policy_text(std::move(*builder)) : "generation failed";
  };
  // The order alternates long, short, long, short, so each short save follows a long one on the
  // same thread.
  for (const scene::Policy* scene : {&long_scene, &short_scene, &long_scene, &short_scene}) {
    SCOPED_TRACE(scene == &long_scene ? "long scene" : "short scene");
    auto saved = daemon().save_policy(kScene, kPolicy, *scene);
    ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
    EXPECT_EQ(sandbox::read_file(kScene), *scene::write_policy_json(*scene));
    EXPECT_EQ(sandbox::read_file(kPolicy), policy_text(*scene));
    // A convert save of the same scene must leave the same policy text as the full save.
    saved = daemon().save_convert_policy(kPolicy, *scene, false);
    ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
    EXPECT_EQ(sandbox::read_file(kPolicy), policy_text(*scene));
  }
}

TEST_F(ClientOnServingDaemon, ConvertedPolicySavedWithAndWithoutCompiling) {
  set_framework_status("0");
  const scene::Policy scene = filectl_scene();
  // With sync false, no journal line mentions a compile.
  ASSERT_TRUE(daemon().save_convert_policy(kPolicy, scene, false, generate).has_value());
  EXPECT_TRUE(sandbox::read_file(kPolicy).has_value());
  for (const auto& line : sandbox::journal()) EXPECT_EQ(line.find("compile"), std::string::npos) << line;

  // With sync true, the daemon compiles the initial policy after writing the file.
  ASSERT_TRUE(daemon().save_convert_policy(kPolicy, scene, true, generate).has_value());
  EXPECT_TRUE(journal_has("libzorvinterpreter compileInitPolicy")) << journal_text();

  // A policy path outside the allowed place is refused under "when saving all policy".
  auto outside = daemon().save_convert_policy("/etc/passwd.policy", scene, true, generate);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(texts(outside.error()), reply_failure("when saving all policy", "invalid parameter"));
}

TEST_F(ClientOnServingDaemon, BoxStateIsReadAndRecordedWhileTheSecurityCentreSceneIsSaved) {
  // The configuration starts with the box state recorded as off.
  sandbox::write_file(kConfigPath, kConfigBoxOff);
  const scene::Policy scene = one_module_scene("wyb_defender", "boxctl");
  // Saving this scene runs the generator, whose box-state calls go over the bus during the save.
  auto saved = daemon().save_policy("/etc/pexar-scene/scene/wyb-defender.json",
                                "/etc/zorv/policy/wyb-defender.json.policy", scene, generate);
  ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
  // The generator found the recorded state off and recorded the module's on.
  EXPECT_TRUE(*daemon().get_box_recorded_status());
}
