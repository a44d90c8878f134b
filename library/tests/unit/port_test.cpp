// The daemon port: every method the library calls has its typed request, each
// puts the arguments of its definition, and replies become results as the
// blocking calls answer them. Run against the in-memory daemon.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <pexar/bus/interface.hpp>
#include <pexar/error/codes.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

using testing::FakeServices;
using Run = std::function<bool(FakeServices&)>;

// Reports only whether the request produced a value; the value and any error are dropped.
template <class T>
bool ran(const Result<T>& r) {
  return r.has_value();
}

// Two paths, passed to every request that takes several paths.
const std::vector<std::string> kPaths = {"/a", "/b"};
// The scene path that LoadJson, SaveJson and SavePolicy are sent.
const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";

// One typed request per method the library calls.
std::vector<std::pair<std::string, Run>> typed_requests() {
  // One scene is built once and copied into each lambda that sends a scene.
  const scene::Policy scene = testing::default_scene();
  return {
      {"LoadJson", [](FakeServices& s) { return ran(s.load_policy(kScene)); }},
      {"SaveJson", [scene](FakeServices& s) { return ran(s.save_json(kScene, scene)); }},
      {"SavePolicy", [scene](FakeServices& s) { return ran(s.save_policy(kScene, "/etc/zorv/policy/x.policy", scene)); }},
      {"SaveConvertPolicy",
       [scene](FakeServices& s) { return ran(s.save_convert_policy("/etc/zorv/policy/x.policy", scene, true)); }},
      {"SaveAddon", [](FakeServices& s) { return ran(s.save_addon("/f", client::AddonAction::Update, bus::Bytes(288))); }},
      {"UpdateExectlStrategyState", [](FakeServices& s) { return ran(s.update_exectl_strategy_state("/f", "1")); }},
      {"ExectlXattrSet", [](FakeServices& s) { return ran(s.exectl_xattr_set("/a")); }},
      {"ExectlXattrMultiSet", [](FakeServices& s) { return ran(s.exectl_xattr_multi_set(kPaths)); }},
      {"ExectlXattrSetForDir", [](FakeServices& s) { return ran(s.exectl_xattr_set_for_dir("/d")); }},
      {"ExectlXattrClear", [](FakeServices& s) { return ran(s.exectl_xattr_clear("/a")); }},
      {"ExectlXattrMultiClear", [](FakeServices& s) { return ran(s.exectl_xattr_multi_clear(kPaths)); }},
      {"ExectlXattrClearForDir", [](FakeServices& s) { return ran(s.exectl_xattr_clear_for_dir("/d")); }},
      {"ExectlWlistAdd", [](FakeServices& s) { return ran(s.exectl_wlist_add("/a")); }},
      {"ExectlWlistMultiAdd", [](FakeServices& s) { return ran(s.exectl_wlist_multi_add(kPaths)); }},
      {"ExectlWlistAddByDir", [](FakeServices& s) { return ran(s.exectl_wlist_add_by_dir("/d")); }},
      {"ExectlWlistUpdate", [](FakeServices& s) { return ran(s.exectl_wlist_update("/a")); }},
      {"ExectlWlistMultiUpdate", [](FakeServices& s) { return ran(s.exectl_wlist_multi_update(kPaths)); }},
      {"ExectlWlistUpdateByDir", [](FakeServices& s) { return ran(s.exectl_wlist_update_by_dir("/d")); }},
      {"ExectlWlistDelete", [](FakeServices& s) { return ran(s.exectl_wlist_delete("/a")); }},
      {"ExectlWlistMultiDelete", [](FakeServices& s) { return ran(s.exectl_wlist_multi_delete(kPaths)); }},
      {"ExectlWlistDeleteByDir", [](FakeServices& s) { return ran(s.exectl_wlist_delete_by_dir("/d")); }},
      {"ExectlWlistChangeStatus", [](FakeServices& s) { return ran(s.exectl_wlist_change_status("/a", 1)); }},
      {"ExectlWlistMultiChangeStatus",
       [](FakeServices& s) { return ran(s.exectl_wlist_multi_change_status(kPaths, 1)); }},
      {"ExectlWlistLoadAll", [](FakeServices& s) { return ran(s.exectl_wlist_load_all()); }},
      {"ExectlWlistLoad", [](FakeServices& s) { return ran(s.exectl_wlist_load("k")); }},
      {"ExectlWlistLoadByPath", [](FakeServices& s) { return ran(s.exectl_wlist_load_by_path("/a")); }},
      {"ExectlWlistGetHashByPath", [](FakeServices& s) { return ran(s.exectl_wlist_get_hash_by_path("/a")); }},
      {"ExectlXattrGet", [](FakeServices& s) { return ran(s.exectl_xattr_get("/a")); }},
      {"ZorvSetStatusPermanent", [](FakeServices& s) { return ran(s.zorv_set_status_permanent(1)); }},
      {"ZorvSetStatusTemporary", [](FakeServices& s) { return ran(s.zorv_set_status_temporary(1)); }},
      {"ZorvGetStatus", [](FakeServices& s) { return ran(s.zorv_get_status()); }},
      {"CompileInitPolicy", [](FakeServices& s) { return ran(s.compile_init_policy()); }},
      {"TdvGetPermissionBypid", [](FakeServices& s) { return ran(s.tdv_get_permission_bypid(1, 2)); }},
      {"PexarLogV2ForScene", [](FakeServices& s) { return ran(s.pexar_log_v2_for_scene(1, "Add", "o", "m")); }},
      {"IsSmEnabled", [](FakeServices& s) { return ran(s.is_sm_enabled(false)); }},
      {"GetBoxRecordedStatus", [](FakeServices& s) { return ran(s.get_box_recorded_status()); }},
      {"SetBoxRecordedStatus", [](FakeServices& s) { return ran(s.set_box_recorded_status(true)); }},
  };
}

// A reply of the method's type that every typed request takes as success.
bus::Value good_reply(const bus::MethodDef& m) {
  // LoadJson must answer bytes that decode to a scene, so it returns the default scene written as
  // JSON and wrapped as a load-JSON reply.
  if (m.name == "LoadJson") {
    auto text = scene::write_policy_json(testing::default_scene());
    return bus::encode_load_json_reply(bus::LoadJsonData{bus::Bytes(text->begin(), text->end())});
  }
  // Other methods are answered by their out signature: 0 for i, true for b, "h" for s, and one
  // file entry for a(ssiii); any other signature gets an empty value.
  if (m.out == "i") return std::int32_t{0};
  if (m.out == "b") return true;
  if (m.out == "s") return std::string("h");
  if (m.out == "a(ssiii)") return std::vector<bus::FileEntry>{{"/a", "h", 1, 2, 3}};
  return bus::Value{};
}

// Each typed request must name a defined method marked library_calls, and its handler checks that
// the sent arguments match the definition's in-signature.
TEST(DaemonPort, EveryMethodTheLibraryCallsHasItsTypedRequest) {
  std::set<std::string> covered;
  for (const auto& [name, run] : typed_requests()) {
    SCOPED_TRACE(name);
    const bus::MethodDef* m = bus::methods::find(name);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->library_calls);
    FakeServices s;
    s.on(name, [m, &s](const bus::Values& args) -> Result<bus::Value> {
      // The arguments are those of the definition, in its order.
      EXPECT_EQ(bus::signature_of(args), m->in_signature());
      (void)s;
      return good_reply(*m);
    });
    EXPECT_TRUE(run(s));
    EXPECT_TRUE(s.called(name));
    covered.insert(name);
  }
  // The covered names must equal the marked methods, so a marked method with no typed request, or
  // a request for an unmarked method, fails the test.
  std::set<std::string> library_methods;
  for (const bus::MethodDef* m : bus::methods::kAll)
    if (m->library_calls) library_methods.insert(std::string(m->name));
  EXPECT_EQ(covered, library_methods);
}

TEST(DaemonPort, TheInMemoryDaemonAnswersEveryMethod) {
  for (const bus::MethodDef* m : bus::methods::kAll) {
    SCOPED_TRACE(std::string(m->name));
    FakeServices s;
    bus::Values args;
    // Arguments are built from each input type: a scene path for s, encoded empty dynamic
    // variables for ay, an empty list for as, false for b, and 1 for i and u; any other type adds
    // nothing.
    for (const auto& a : m->in) {
      if (a.type == "s") args.emplace_back(std::string("/etc/pexar-scene/scene/x.json"));
      if (a.type == "ay") args.emplace_back(bus::encode_dyn_vars({}));
      if (a.type == "as") args.emplace_back(std::vector<std::string>{});
      if (a.type == "b") args.emplace_back(false);
      if (a.type == "i") args.emplace_back(std::int32_t{1});
      if (a.type == "u") args.emplace_back(std::uint32_t{1});
    }
    auto reply = s.call(*m, args);
    if (m->name == "SaveJson") continue;  // bytes that are not a scene: refused with a code
    ASSERT_TRUE(reply.has_value()) << reply.error().short_form();
    // Each answer's type must match the method's out signature.
    EXPECT_EQ(bus::type_of(*reply), m->out);
  }
}

TEST(DaemonPort, ArgumentsOfOtherTypesAreNeverSent) {
  FakeServices s;
  // An int32 sent to a method that expects a string fails before sending, so no daemon call is
  // recorded.
  auto r = s.request<std::int32_t>(bus::methods::kExectlWlistAdd, std::int32_t{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "arguments 'i' to ExectlWlistAdd, expecting 's'");
  EXPECT_TRUE(s.daemon_calls().empty());
  // A reply of another type is a failure under the method's transport context.
  s.reply("ExectlWlistAdd", std::string("x"));
  auto odd = s.exectl_wlist_add("/a");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().short_form(),
            "failed to exectl wlist add through dbus: unexpected body signature 's', expected 'i'");
  // A reply body of the wrong type has root cause code 1.
  EXPECT_EQ(root_cause_code(odd.error()), 1);
}

TEST(DaemonPort, StatusNumberAndEmptyReplies) {
  FakeServices s;
  // A status number of 3 makes ExectlWlistAdd fail with root cause -100, while ExectlWlistMultiAdd
  // returns the 3 as its value.
  s.reply("ExectlWlistAdd", std::int32_t{3});
  auto refused = s.exectl_wlist_add("/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().short_form(), "when exectl wlis add: dbus replied an error message: unknown err code 3");
  EXPECT_EQ(root_cause_code(refused.error()), -100);
  s.reply("ExectlWlistMultiAdd", std::int32_t{3});
  EXPECT_EQ(*s.exectl_wlist_multi_add(kPaths), 3);  // handed back as it is

  // Each case runs one load method against an empty whitelist and names the context its error must
  // carry; every one has root cause -100.
  struct Empty {
    const char* method;
    std::function<Error(FakeServices&)> run;
    const char* text;
  };
  const Empty cases[] = {
      {"ExectlWlistLoadAll", [](FakeServices& f) { return f.exectl_wlist_load_all().error(); },
       "failed to load all exectl data: dbus replied an error message: empty file entry data"},
      {"ExectlWlistLoad", [](FakeServices& f) { return f.exectl_wlist_load("k").error(); },
       "failed to load exectl data: dbus replied an error message: empty file entry data"},
      {"ExectlWlistLoadByPath", [](FakeServices& f) { return f.exectl_wlist_load_by_path("/a").error(); },
       "failed to load exectl data: dbus replied an error message: empty data"},
      {"ExectlWlistGetHashByPath", [](FakeServices& f) { return f.exectl_wlist_get_hash_by_path("/a").error(); },
       "failed to get hash by path: dbus replied an error message: empty hash data"},
      {"ExectlXattrGet", [](FakeServices& f) { return f.exectl_xattr_get("/a").error(); },
       "failed to get hash by path: dbus replied an error message: empty xattr data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Error e = c.run(s);  // the in-memory daemon has no whitelist: empty replies
    EXPECT_EQ(e.short_form(), c.text);
    EXPECT_EQ(root_cause_code(e), -100);
  }
  // With two entries in the reply, only the first one's hash is returned.
  s.reply("ExectlWlistLoadByPath", std::vector<bus::FileEntry>{{"/a", "h1", 1, 2, 3}, {"/b", "h2", 1, 2, 3}});
  EXPECT_EQ(s.exectl_wlist_load_by_path("/a")->hash, "h1");  // the first entry, the rest dropped
}

TEST(DaemonPort, JsonValuesMustBeObjects) {
  FakeServices s;
  // Each call sets the next LoadJson reply to the given text wrapped as load-JSON bytes.
  auto reply_text = [&](std::string text) {
    s.reply("LoadJson", bus::encode_load_json_reply(bus::LoadJsonData{bus::Bytes(text.begin(), text.end())}));
  };
  reply_text(R"({"modules": {}})");
  auto doc = s.load_json_value("/etc/pexar-scene/scene/x.json");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->contains("modules"));
  // A JSON array fails with root cause 1 and a message naming the wrong type.
  reply_text("[1, 2]");
  auto list = s.load_json_value("/etc/pexar-scene/scene/x.json");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().short_form(), "when deserializing loaded json bytes to map: invalid type: array, expected a map");
  EXPECT_EQ(root_cause_code(list.error()), 1);
  // Text that does not parse fails with only the context message.
  reply_text("{");
  EXPECT_EQ(s.load_json_value("/x").error().message(), "when deserializing loaded json bytes to map");
}

TEST(DaemonPort, ExportCallsShareOneConnection) {
  FakeServices s;
  s.scenes[kScene] = testing::default_scene();
  {
    // Creating the scope counts no connection by itself; the two calls inside it share one
    // connection.
    client::DaemonPort::Scope scope(s);
    EXPECT_EQ(s.connections, 0);
    ASSERT_TRUE(s.load_policy(kScene));
    ASSERT_TRUE(s.is_sm_enabled(false));
  }
  EXPECT_EQ(s.connections, 1);
  // Outside a scope each call counts its own connection, so two more calls give 3.
  ASSERT_TRUE(s.zorv_get_status());
  ASSERT_TRUE(s.zorv_get_status());
  EXPECT_EQ(s.connections, 3);
}

// Within one scope a file is loaded once, but a save of it is seen by the next
// load: the scene and the caller policy, each saved on its own and through a
// policy save.
TEST(DaemonPort, ALoadAfterASaveInOneScopeReturnsWhatWasSaved) {
  FakeServices s;
  s.scenes[kScene] = testing::default_scene();
  const std::string callers = "/etc/pexar-scene/policy_caller.json";
  // The scope lasts for the whole test, so every load below would reuse the first one unless a
  // save replaced it.
  client::DaemonPort::Scope scope(s);
  auto first = s.load_policy(kScene);
  ASSERT_TRUE(first);
  auto changed = *first;
  // Changing devctl to Notice and saving it with SaveJson must show up in the next load.
  changed.modules["devctl"].interactive = scene::Interactive::Notice;
  ASSERT_TRUE(s.save_json(kScene, changed));
  auto after_save = s.load_policy(kScene);
  ASSERT_TRUE(after_save);
  EXPECT_EQ(*after_save, changed);

  // A change saved through save_policy must also show up in the next load.
  changed.modules["devctl"].interactive = scene::Interactive::Authorize;
  ASSERT_TRUE(s.save_policy(kScene, "/etc/zorv/policy/wyb-defender.json.policy", changed));
  auto after_policy_save = s.load_policy(kScene);
  ASSERT_TRUE(after_policy_save);
  EXPECT_EQ(*after_policy_save, changed);

  // The caller policy is loaded first, so the load after the save shows that saving replaces the
  // earlier load.
  ASSERT_TRUE(s.load_caller_policy(callers));
  const scene::PolicyPath entries{{testing::entry("tool", {"/usr/bin/tool"}, kScene)}};
  ASSERT_TRUE(s.save_caller_policy(callers, entries));
  auto callers_after = s.load_caller_policy(callers);
  ASSERT_TRUE(callers_after);
  EXPECT_EQ(*callers_after, entries);
}

}  // namespace
}  // namespace pexar::lib
