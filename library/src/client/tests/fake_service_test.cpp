// Every client call against a scripted stand-in for the daemon on a private
// bus: what goes on the bus, how each reply becomes a result, the failures of
// the bus itself.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/client/client.hpp>
#include <pexar/error/codes.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/scene_json.hpp>

#include "session.hpp"
#include "support/chain.hpp"
#include "support/fake_service.hpp"
#include "support/bus_watch.hpp"

using namespace pexar;
using namespace pexar::client;
using namespace pexar::client::testing;
using pexar::bustest::PrivateBus;
using namespace std::chrono_literals;

namespace {

// Any result without its value.
template <class T>
Result<void> drop(Result<T> r) {
  // A failure keeps its own error object, moved out unchanged; a success loses its value. This
  // lets calls returning numbers, lists, text or bytes all fit the one Result<void> type that
  // CallCase::run and the failure tables expect.
  if (!r) return unexpected(std::move(r).error());
  return ok();
}

// Both helpers copy character for character, with no encoding step, so a sent byte array can be
// compared directly with the writer's text.
bus::Bytes bytes_of(std::string_view s) { return bus::Bytes(s.begin(), s.end()); }
std::string text_of(const bus::Bytes& b) { return std::string(b.begin(), b.end()); }

// A generator that needs no scene content: fixed text and lists.
PolicyGenerator fixed_generator(std::string text, std::vector<policygen::DynVar> dyn_vars,
                                std::vector<policygen::SectionChanged> sections) {
  // Captures the text and both lists by value, so the generator still holds them after
  // fixed_generator returns. Each run builds a fresh builder and uses only the scene's name. The
  // dyn-var and section-change lists are assigned over whatever the builder started with.
  return [=](const scene::Policy& p) -> Result<policygen::PolicyTextBuilder> {
    policygen::PolicyTextBuilder b(p.scene);
    b.add_declaration(text);
    b.dyn_vars() = dyn_vars;
    b.section_changes() = sections;
    return b;
  };
}

// The smallest scene the save and load paths accept in these tests: only the name and the enabled
// flag are set, every other field keeps its default.
scene::Policy small_scene() {
  scene::Policy p;
  p.scene = "sm";
  p.enabled = true;
  return p;
}

// How a call's reply is read.
enum class Shape { Status, Number, Bool, Entries, Text, Empty, LoadJson };

// One row per client call. transport_context is the outer text expected when the bus itself fails.
// reply_context is the outer text expected when a status call gets a nonzero code. signature is
// the D-Bus type string of the request body, and "" means no arguments.
struct CallCase {
  const char* member;
  Shape shape;
  const char* transport_context;  // nullptr: the bus error stays bare
  const char* reply_context;      // status calls
  std::string signature;          // of the body sent
  std::function<Result<void>()> run;
};

// Two paths for every list-taking call, so that order and element count can both be checked on the
// receiving side.
const std::vector<std::string> kPaths = {"/usr/bin/a", "/usr/bin/b"};

// Builds the table anew on each call. The lambdas that need the scene capture their own copy of
// `policy`, so a row can still run after this function has returned. Rows whose transport_context
// is nullptr are the two policy saves, whose bus failures come back with no context of their own.
std::vector<CallCase> all_calls() {
  const scene::Policy policy = small_scene();
  return {
      {"LoadJson", Shape::LoadJson, "when calling dbus method", nullptr, "s",
       [] { return drop(daemon().load_json("/etc/pexar-scene/scene/sm.json")); }},
      {"SaveJson", Shape::Status, "when calling dbus method", "when saving json", "say",
       [policy] { return daemon().save_json("/etc/pexar-scene/scene/sm.json", policy); }},
      {"SaveAddon", Shape::Status, "failed to save addon through dbus", "when saving addon", "suay",
       [] { return daemon().save_addon("/sys/kernel/security/zorv/pexar_devctl/policy_deliver", AddonAction::Add,
                                   bus::Bytes(288, 0)); }},
      {"UpdateExectlStrategyState", Shape::Status, "failed to save exectl strategy state through dbus",
       "when saving exectl strategy state", "ss",
       [] { return daemon().update_exectl_strategy_state("/etc/vdexectl/.control", "1"); }},
      {"ExectlXattrSet", Shape::Status, "failed to exectl xattr set through dbus", "when exectl xattr set", "s",
       [] { return daemon().exectl_xattr_set("/usr/bin/a"); }},
      {"ExectlXattrMultiSet", Shape::Number, "failed to exectl xattr multi set through dbus", nullptr, "as",
       [] { return drop(daemon().exectl_xattr_multi_set(kPaths)); }},
      {"ExectlXattrSetForDir", Shape::Status, "failed to exectl xattr set for dir through dbus",
       "when exectl xattr set for dir", "s", [] { return daemon().exectl_xattr_set_for_dir("/usr/bin"); }},
      {"ExectlXattrClear", Shape::Status, "failed to exectl xattr clear through dbus", "when exectl xattr clear",
       "s", [] { return daemon().exectl_xattr_clear("/usr/bin/a"); }},
      {"ExectlXattrMultiClear", Shape::Number, "failed to exectl xattr multi clear through dbus", nullptr, "as",
       [] { return drop(daemon().exectl_xattr_multi_clear(kPaths)); }},
      {"ExectlXattrClearForDir", Shape::Status, "failed to exectl xattr clear for dir through dbus",
       "when exectl xattr clear for dir", "s", [] { return daemon().exectl_xattr_clear_for_dir("/usr/bin"); }},
      {"ExectlWlistAdd", Shape::Status, "failed to exectl wlist add through dbus", "when exectl wlis add", "s",
       [] { return daemon().exectl_wlist_add("/usr/bin/a"); }},
      {"ExectlWlistMultiAdd", Shape::Number, "failed to wlist multi add through dbus", nullptr, "as",
       [] { return drop(daemon().exectl_wlist_multi_add(kPaths)); }},
      {"ExectlWlistAddByDir", Shape::Number, "failed to exectl wlist add by dir through dbus", nullptr, "s",
       [] { return drop(daemon().exectl_wlist_add_by_dir("/usr/bin")); }},
      {"ExectlWlistUpdate", Shape::Status, "failed to exectl wlist update through dbus", "when exectl wlist update",
       "s", [] { return daemon().exectl_wlist_update("/usr/bin/a"); }},
      {"ExectlWlistMultiUpdate", Shape::Number, "failed to exectl wlist multi update through dbus", nullptr, "as",
       [] { return drop(daemon().exectl_wlist_multi_update(kPaths)); }},
      {"ExectlWlistUpdateByDir", Shape::Number, "failed to exectl wlist update by dir through dbus", nullptr, "s",
       [] { return drop(daemon().exectl_wlist_update_by_dir("/usr/bin")); }},
      {"ExectlWlistDelete", Shape::Status, "failed to exectl wlist delete through dbus", "when exectl wlist delete",
       "s", [] { return daemon().exectl_wlist_delete("/usr/bin/a"); }},
      {"ExectlWlistMultiDelete", Shape::Number, "failed to exectl wlist multi delete through dbus", nullptr, "as",
       [] { return drop(daemon().exectl_wlist_multi_delete(kPaths)); }},
      {"ExectlWlistDeleteByDir", Shape::Number, "failed to exectl wlist delete by dir through dbus", nullptr, "s",
       [] { return drop(daemon().exectl_wlist_delete_by_dir("/usr/bin")); }},
      {"ExectlWlistLoadAll", Shape::Entries, "failed to load exectl wlist all record through dbus", nullptr, "",
       [] { return drop(daemon().exectl_wlist_load_all()); }},
      {"ExectlWlistLoad", Shape::Entries, "failed to get exectl wlist data through dbus", nullptr, "s",
       [] { return drop(daemon().exectl_wlist_load("key")); }},
      {"ExectlWlistLoadByPath", Shape::Entries, "failed to exectl wlist load by path through dbus", nullptr, "s",
       [] { return drop(daemon().exectl_wlist_load_by_path("/usr/bin/a")); }},
      {"ExectlWlistGetHashByPath", Shape::Text, "failed to exectl wlist load by path through dbus", nullptr, "s",
       [] { return drop(daemon().exectl_wlist_get_hash_by_path("/usr/bin/a")); }},
      {"ExectlXattrGet", Shape::Text, "failed to exectl wlist load by path through dbus", nullptr, "s",
       [] { return drop(daemon().exectl_xattr_get("/usr/bin/a")); }},
      {"ExectlWlistChangeStatus", Shape::Status, "failed to exectl wlist change status through dbus",
       "when exectl wlist change status", "si", [] { return daemon().exectl_wlist_change_status("/usr/bin/a", 1); }},
      {"ExectlWlistMultiChangeStatus", Shape::Status, "failed to exectl wlist multi change status dbus",
       "when exectl wlist multi change status", "asi",
       [] { return daemon().exectl_wlist_multi_change_status(kPaths, 1); }},
      {"ZorvSetStatusPermanent", Shape::Status, "failed to set zorv status permanent through dbus",
       "when call zorv_set_status_permanent", "i", [] { return daemon().zorv_set_status_permanent(1); }},
      {"ZorvSetStatusTemporary", Shape::Status, "failed to set zorv status temporary through dbus",
       "when call zorv_set_status_temporary", "i", [] { return daemon().zorv_set_status_temporary(1); }},
      {"ZorvGetStatus", Shape::Number, "failed to get zorv status", nullptr, "",
       [] { return drop(daemon().zorv_get_status()); }},
      {"CompileInitPolicy", Shape::Status, "failed to compile init policy through dbus",
       "when call compile_init_policy", "", [] { return daemon().compile_init_policy(); }},
      {"TdvGetPermissionBypid", Shape::Number, "failed to get tdv permission by pid through dbus", nullptr, "uu",
       [] { return drop(daemon().tdv_get_permission_bypid(1, 2)); }},
      {"PexarLogV2ForScene", Shape::Empty, "failed to send pexar log for scene through dbus", nullptr, "isss",
       [] { return daemon().pexar_log_v2_for_scene(1, "Add", "exectl wlist", "operation success"); }},
      {"IsSmEnabled", Shape::Bool, "failed to check sm status through dbus", nullptr, "b",
       [] { return drop(daemon().is_sm_enabled(false)); }},
      {"GetBoxRecordedStatus", Shape::Bool, "failed to check box status through dbus", nullptr, "",
       [] { return drop(daemon().get_box_recorded_status()); }},
      {"SetBoxRecordedStatus", Shape::Status, "failed to set box status through dbus",
       "when setting boxctl recorded status", "b", [] { return daemon().set_box_recorded_status(true); }},
      // Their SaveJson is answered 0 by the test first.
      {"SavePolicy", Shape::Status, nullptr, "when saving policy", "sayayay",
       [policy] {
         // The scene path goes with the SaveJson sent first and the policy path with SavePolicy.
         // That is why the "sayayay" body holds only the policy path plus three byte arrays: text,
         // dyn vars and section changes.
         return daemon().save_policy("/etc/pexar-scene/scene/sm.json", "/etc/zorv/policy/sm.json.policy", policy,
                                 fixed_generator("text", {}, {}));
       }},
      {"SaveConvertPolicy", Shape::Status, nullptr, "when saving all policy", "sayb",
       [policy] {
         // The converting save takes no scene path and sends only "sayb": policy path, generated
         // text and the sync flag. Its tests answer only SaveConvertPolicy.
         return daemon().save_convert_policy("/etc/zorv/policy/sm.json.policy", policy, true,
                                         fixed_generator("text", {}, {}));
       }},
  };
}

// A correct answer of each shape.
FakeService::Handler good_reply(Shape shape) {
  // Each reply is valid for its shape and passes the client's own checks. Entries has one full
  // five-field entry and Text is non-empty, because the tests below show that an empty list or an
  // empty string is refused. LoadJson carries "{}", which parses as an object.
  switch (shape) {
    case Shape::Status: return reply_i(0);
    case Shape::Number: return reply_i(7);
    case Shape::Bool: return reply_b(true);
    case Shape::Entries: return reply_entries({{"/usr/bin/a", "h", 1, 2, 3}});
    case Shape::Text: return reply_s("x");
    case Shape::Empty: return reply_empty();
    case Shape::LoadJson: return reply_ay(bus::encode_load_json_reply(bus::LoadJsonData{bytes_of("{}")}));
  }
  // Reached only for a Shape value outside the listed cases. It hands back the same handler the
  // timeout test uses for a reply that never comes.
  return reply_none();
}

// One private bus and one fake service serve the whole suite, because creating them once is
// cheaper than once per test. Each test starts from fake().reset() and must leave no client
// connection open behind it.
class ClientOnFake : public ::testing::Test {
 protected:
  // A set-up failure is kept as text instead of escaping the suite set-up, so that every test then
  // fails in SetUp and shows the reason. Waiting for the service name means the first call cannot
  // race the fake's own registration.
  static void SetUpTestSuite() {
    try {
      bus_ = new PrivateBus("/run/pexar-client-bus");
      fake_ = new FakeService(bus_->address());
      if (!bus_->wait_for_owner(bus::kServiceName)) setup_failure_ = "the fake service did not take its name";
    } catch (const std::exception& e) {
      setup_failure_ = e.what();
    }
  }
  // Destroys the fake before the bus it is connected to, the reverse of creation order. Either
  // pointer may still be null after a failed set-up, and deleting null is harmless.
  static void TearDownTestSuite() {
    delete fake_;
    delete bus_;
  }
  void SetUp() override {
    // Checks `!fake_` as well as the failure text, for the case where the bus was made but
    // FakeService's constructor threw. GTEST_FAIL returns from SetUp, so the test body does not
    // run.
    if (!setup_failure_.empty() || !fake_) GTEST_FAIL() << "no test bus: " << setup_failure_;
    fake_->reset();
  }
  void TearDown() override {
    // With no bus there is nothing to count. Otherwise the test expects the connection count to
    // fall back to exactly one, the fake's own; a higher count means some client path left its
    // connection open.
    if (!bus_) return;
    // The fake is the one connection left once every call has closed its own.
    EXPECT_TRUE(settle_to(bus_->address(), 1)) << "a client connection stayed open";
  }

  // Static, so helpers and lambdas inside the tests can reach the suite's single fake without
  // holding a fixture pointer.
  static FakeService& fake() { return *fake_; }

  // The one call the fake received for `member`.
  static FakeService::Call only_call(const std::string& member) {
    // Collects copies of every recorded call for `member` and expects exactly one. With none it
    // returns an empty Call after recording the failure. The copy is rewound so that read_all
    // starts at the first argument even if the body was read earlier.
    std::vector<FakeService::Call> found;
    for (auto& c : fake().calls())
      if (c.member == member) found.push_back(c);
    EXPECT_EQ(found.size(), 1u) << member;
    if (found.empty()) return {};
    EXPECT_TRUE(found[0].message.rewind().has_value());
    return found[0];
  }

  // Suite-wide state shared by all ClientOnFake tests. It is set in SetUpTestSuite and read by
  // every SetUp and TearDown.
  static PrivateBus* bus_;
  static FakeService* fake_;
  static std::string setup_failure_;
};
// The out-of-class definitions start both pointers at null, which SetUp and TearDown use to
// recognise a failed suite set-up.
PrivateBus* ClientOnFake::bus_ = nullptr;
std::string ClientOnFake::setup_failure_;
FakeService* ClientOnFake::fake_ = nullptr;

}  // namespace

// ---- replies ----

TEST_F(ClientOnFake, EveryCallSucceedsOnItsReplyAndSendsItsSignature) {
  // Each row runs in isolation after a reset. SaveJson is always answered 0 because the SavePolicy
  // row sends it before its own member. only_call then checks two things: that the member arrived
  // exactly once, and that it carried the expected signature.
  for (const auto& c : all_calls()) {
    SCOPED_TRACE(c.member);
    fake().reset();
    fake().on("SaveJson", reply_i(0));
    fake().on(c.member, good_reply(c.shape));
    auto r = c.run();
    EXPECT_TRUE(r.has_value()) << r.error().short_form();
    EXPECT_EQ(only_call(c.member).signature, c.signature);
  }
}

TEST_F(ClientOnFake, StatusRepliesMapToTheirTextsUnderTheCallsContext) {
  // Codes 1, 2, 4, 5 and 6 have texts of their own. Any other code, including 3, 7 and -1, is
  // expected to read "unknown err code N" with the number unchanged. Every one is expected to
  // carry root code -100, which tells a daemon refusal apart from a bus failure (code 1).
  const std::pair<std::int32_t, std::string> replies[] = {
      {1, "io error"},           {2, "sync command error"},           {3, "unknown err code 3"},
      {4, "invalid parameter"},  {5, "invalid dyn var data"},         {6, "invalid section changes data"},
      {7, "unknown err code 7"}, {-1, "unknown err code -1"},
  };
  for (const auto& c : all_calls()) {
    // Only status-shaped calls read their int32 as a status. Number calls return the same int32 as
    // data, so these codes would not be failures for them.
    if (c.shape != Shape::Status) continue;
    for (const auto& [code, text] : replies) {
      SCOPED_TRACE(std::string(c.member) + " replying " + std::to_string(code));
      fake().reset();
      fake().on("SaveJson", reply_i(0));
      fake().on(c.member, reply_i(code));
      auto r = c.run();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(texts(r.error()), reply_failure(c.reply_context, text));
      EXPECT_EQ(root_cause_code(r.error()), -100);
    }
  }
}

// These calls must return the daemon's int32 as data, even values a status call would treat as
// failures.
TEST_F(ClientOnFake, NumberRepliesComeBackUnchanged) {
  using NumberCall = std::function<Result<std::int32_t>()>;
  const std::pair<const char*, NumberCall> calls[] = {
      {"ExectlXattrMultiSet", [] { return daemon().exectl_xattr_multi_set(kPaths); }},
      {"ExectlXattrMultiClear", [] { return daemon().exectl_xattr_multi_clear(kPaths); }},
      {"ExectlWlistMultiAdd", [] { return daemon().exectl_wlist_multi_add(kPaths); }},
      {"ExectlWlistAddByDir", [] { return daemon().exectl_wlist_add_by_dir("/d"); }},
      {"ExectlWlistMultiUpdate", [] { return daemon().exectl_wlist_multi_update(kPaths); }},
      {"ExectlWlistUpdateByDir", [] { return daemon().exectl_wlist_update_by_dir("/d"); }},
      {"ExectlWlistMultiDelete", [] { return daemon().exectl_wlist_multi_delete(kPaths); }},
      {"ExectlWlistDeleteByDir", [] { return daemon().exectl_wlist_delete_by_dir("/d"); }},
      {"ZorvGetStatus", [] { return daemon().zorv_get_status(); }},
      {"TdvGetPermissionBypid", [] { return daemon().tdv_get_permission_bypid(42, 7); }},
  };
  for (const auto& [member, run] : calls) {
    // The values include 0, a negative number and INT32_MAX, so the test would catch any value
    // being read as a status code or narrowed. Each iteration registers a new handler for the
    // member before calling.
    for (std::int32_t v : {0, 1, 3, 5, -1, INT32_MAX}) {
      SCOPED_TRACE(std::string(member) + " replying " + std::to_string(v));
      fake().on(member, reply_i(v));
      auto r = run();
      ASSERT_TRUE(r.has_value()) << r.error().short_form();
      EXPECT_EQ(*r, v);
    }
  }
}

// The reply is the opposite of the argument passed to is_sm_enabled, so the result cannot simply
// be an echo of the argument.
TEST_F(ClientOnFake, BooleanRepliesComeBackUnchanged) {
  for (bool v : {true, false}) {
    fake().on("IsSmEnabled", reply_b(v));
    fake().on("GetBoxRecordedStatus", reply_b(v));
    // Passes !v: the first pass (v=true) sends false and the second (v=false) sends true. That
    // order is what the final check of `sent` expects, as {false, true}.
    auto sm = daemon().is_sm_enabled(!v);
    ASSERT_TRUE(sm.has_value());
    EXPECT_EQ(*sm, v);
    auto box = daemon().get_box_recorded_status();
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(*box, v);
  }
  // need_update goes as given.
  std::vector<bool> sent;
  // Reads back every IsSmEnabled body in arrival order, to show that the need_update flag is sent
  // exactly as the caller gave it.
  for (auto& c : fake().calls()) {
    if (c.member != "IsSmEnabled") continue;
    ASSERT_TRUE(c.message.rewind().has_value());
    sent.push_back(std::get<0>(*c.message.read_all<bool>()));
  }
  EXPECT_EQ(sent, (std::vector<bool>{false, true}));
}

// Two kinds of bus failure: an error reply from the service, and a reply whose type no method
// expects. Both should put a Foreign layer at the root with code 1, under the call's transport
// context when the row has one.
TEST_F(ClientOnFake, CallsThatFailOnTheBusCarryTheirTransportContextOverTheBusError) {
  struct Failure {
    const char* what;
    FakeService::Handler reply;
    std::string root;
  };
  // The second case expects the client's own error name for a wrong reply type, not anything the
  // fake sent.
  const Failure failures[] = {
      {"error reply", reply_error("org.freedesktop.DBus.Error.AccessDenied", "refused by policy"),
       "org.freedesktop.DBus.Error.AccessDenied: refused by policy"},
      // No method of the service answers `u`.
      {"reply of another type", reply_u(0), "com.vardo.PexarScene.Error.UnexpectedReply"},
  };
  for (const auto& c : all_calls()) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(c.member) + ": " + f.what);
      fake().reset();
      fake().on("SaveJson", reply_i(0));
      fake().on(c.member, f.reply);
      auto r = c.run();
      ASSERT_FALSE(r.has_value());
      auto chain = texts(r.error());
      // For the two policy saves, SaveJson succeeds, so the failure comes from the second call,
      // and the chain is expected to be the bare bus error alone.
      if (c.transport_context) {
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], c.transport_context);
      } else {
        ASSERT_EQ(chain.size(), 1u);  // SavePolicy and SaveConvertPolicy add nothing
      }
      EXPECT_TRUE(chain.back().starts_with(f.root)) << chain.back();
      EXPECT_EQ(r.error().root().kind, ErrorLayerKind::Foreign);
      EXPECT_EQ(root_cause_code(r.error()), 1);
    }
  }
}

// ---- what goes on the bus ----

TEST_F(ClientOnFake, ArgumentsGoInTheirOrderAndTypes) {
  // Handlers for every member this test calls. Each block below then reads the body back with the
  // exact C++ types, so any change in argument order or width shows up.
  fake().on("SaveAddon", reply_i(0));
  fake().on("TdvGetPermissionBypid", reply_i(1));
  fake().on("PexarLogV2ForScene", reply_empty());
  fake().on("ExectlWlistChangeStatus", reply_i(0));
  fake().on("ExectlWlistMultiChangeStatus", reply_i(0));
  fake().on("ExectlWlistMultiAdd", reply_i(0));
  fake().on("UpdateExectlStrategyState", reply_i(0));

  const bus::Bytes record = {1, 2, 3};  // any length goes as it is; only the daemon checks it
  // The three actions are expected on the wire as uint32 0, 1 and 2. Remove goes with an empty
  // byte array, which must arrive empty and not be dropped.
  ASSERT_TRUE(daemon().save_addon("/f", AddonAction::Add, record).has_value());
  ASSERT_TRUE(daemon().save_addon("/f", AddonAction::Remove, {}).has_value());
  ASSERT_TRUE(daemon().save_addon("/f", AddonAction::Update, bus::Bytes(288, 9)).has_value());
  std::vector<std::tuple<std::string, std::uint32_t, bus::Bytes>> addons;
  // Picks the SaveAddon bodies in arrival order, which matches call order here because every call
  // waits for its reply before the next starts.
  for (auto& c : fake().calls())
    if (c.member == "SaveAddon") {
      ASSERT_TRUE(c.message.rewind().has_value());
      addons.push_back(*c.message.read_all<std::string, std::uint32_t, bus::Bytes>());
    }
  ASSERT_EQ(addons.size(), 3u);
  EXPECT_EQ(addons[0], std::make_tuple(std::string("/f"), 0u, record));
  EXPECT_EQ(addons[1], std::make_tuple(std::string("/f"), 1u, bus::Bytes{}));
  EXPECT_EQ(addons[2], std::make_tuple(std::string("/f"), 2u, bus::Bytes(288, 9)));

  // pid first, then the second number. Both go as uint32, per the "uu" signature in the call
  // table.
  ASSERT_TRUE(daemon().tdv_get_permission_bypid(4242, 7).has_value());
  EXPECT_EQ((*only_call("TdvGetPermissionBypid").message.read_all<std::uint32_t, std::uint32_t>()),
            std::make_tuple(4242u, 7u));

  ASSERT_TRUE(daemon().pexar_log_v2_for_scene(3, "Remove", "", "").has_value());
  EXPECT_EQ((*only_call("PexarLogV2ForScene").message.read_all<std::int32_t, std::string, std::string, std::string>()),
            std::make_tuple(3, std::string("Remove"), std::string(), std::string()));

  // A negative status goes as a signed int32 and arrives unchanged, -5.
  ASSERT_TRUE(daemon().exectl_wlist_change_status("/usr/bin/a", -5).has_value());
  EXPECT_EQ((*only_call("ExectlWlistChangeStatus").message.read_all<std::string, std::int32_t>()),
            std::make_tuple(std::string("/usr/bin/a"), -5));

  ASSERT_TRUE(daemon().exectl_wlist_multi_change_status(kPaths, 2).has_value());
  EXPECT_EQ((*only_call("ExectlWlistMultiChangeStatus").message.read_all<std::vector<std::string>, std::int32_t>()),
            std::make_tuple(kPaths, 2));

  ASSERT_TRUE(daemon().exectl_wlist_multi_add({}).has_value());  // an empty list is sent as it is
  EXPECT_EQ(std::get<0>(*only_call("ExectlWlistMultiAdd").message.read_all<std::vector<std::string>>()),
            std::vector<std::string>{});

  // The state string is sent whole, embedded space included, with no splitting into separate
  // arguments.
  ASSERT_TRUE(daemon().update_exectl_strategy_state("/etc/vdexectl/.control", "2 1").has_value());
  EXPECT_EQ((*only_call("UpdateExectlStrategyState").message.read_all<std::string, std::string>()),
            std::make_tuple(std::string("/etc/vdexectl/.control"), std::string("2 1")));
}

// Shows that the client checks text before any bus traffic: a string with an embedded NUL fails
// locally, under the call's transport context, with code 1.
TEST_F(ClientOnFake, ATextThatCannotBeABusStringIsRefusedBeforeAnythingIsSent) {
  fake().on("ExectlWlistAdd", reply_i(0));
  fake().on("ExectlWlistMultiAdd", reply_i(0));
  // The explicit length 22 keeps both halves. Built from the literal alone, std::string would stop
  // at the NUL and hold only "/usr/bin/a".
  const std::string with_nul("/usr/bin/a\0/etc/shadow", 22);
  // Both calls run while the array is being built, before the loop checks them. The list call
  // fails even though its first element is acceptable, so one bad element sinks the whole list.
  const std::pair<const char*, Result<void>> refused[] = {
      {"failed to exectl wlist add through dbus", daemon().exectl_wlist_add(with_nul)},
      {"failed to wlist multi add through dbus", drop(daemon().exectl_wlist_multi_add({"/ok", with_nul}))},
  };
  for (const auto& [context, r] : refused) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(texts(r.error())[0], context);
    EXPECT_EQ(root_cause_code(r.error()), 1);
  }
  // No call reached the fake at all, so nothing was sent before the refusal.
  EXPECT_TRUE(fake().calls().empty());
}

// ---- whitelist loads and text queries ----

TEST_F(ClientOnFake, WhitelistLoadsGiveEntriesInOrderAndRefuseAnEmptyList) {
  // The second entry has a negative and a zero field, so signed values have to come back through
  // the reply exactly as sent.
  const std::vector<bus::FileEntry> two = {{"/usr/bin/a", "h1", 1, 2, 3}, {"/usr/bin/b", "h2", -1, 0, 7}};
  fake().on("ExectlWlistLoadAll", reply_entries(two));
  fake().on("ExectlWlistLoad", reply_entries(two));
  fake().on("ExectlWlistLoadByPath", reply_entries(two));
  EXPECT_EQ(*daemon().exectl_wlist_load_all(), two);
  EXPECT_EQ(*daemon().exectl_wlist_load("k"), two);
  // The by-path load returns one entry, the first of the reply's list, not the list.
  EXPECT_EQ(*daemon().exectl_wlist_load_by_path("/usr/bin/a"), two[0]);

  // A long list arrives whole.
  std::vector<bus::FileEntry> many;
  // 5000 entries, each with a 64-character hash, to check that a large reply is decoded completely
  // and in order.
  for (int i = 0; i < 5000; ++i) many.push_back({"/p/" + std::to_string(i), std::string(64, 'a'), i, -i, 1});
  fake().on("ExectlWlistLoadAll", reply_entries(many));
  EXPECT_EQ(*daemon().exectl_wlist_load_all(), many);

  // An empty entry list is a valid reply on the bus, but the client refuses it. The expected
  // failure carries root code -100, like a daemon status failure, and not 1.
  fake().on("ExectlWlistLoadAll", reply_entries({}));
  fake().on("ExectlWlistLoad", reply_entries({}));
  fake().on("ExectlWlistLoadByPath", reply_entries({}));
  const std::pair<Result<void>, std::vector<std::string>> empties[] = {
      {drop(daemon().exectl_wlist_load_all()), reply_failure("failed to load all exectl data", "empty file entry data")},
      {drop(daemon().exectl_wlist_load("k")), reply_failure("failed to load exectl data", "empty file entry data")},
      {drop(daemon().exectl_wlist_load_by_path("/p")), reply_failure("failed to load exectl data", "empty data")},
  };
  for (const auto& [r, chain] : empties) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(texts(r.error()), chain);
    EXPECT_EQ(root_cause_code(r.error()), -100);
  }

  // Entries of four fields are not entries.
  fake().on("ExectlWlistLoadAll", [](sd_bus_message* m) { sd_bus_reply_method_return(m, "a(ssii)", 1, "/a", "h", 1, 2); });
  auto four = daemon().exectl_wlist_load_all();
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(texts(four.error())[0], "failed to load exectl wlist all record through dbus");
  EXPECT_EQ(root_cause_code(four.error()), 1);
}

// Non-empty text comes back as sent. Empty text is refused, and both queries are expected under
// the same outer context, each with its own inner text.
TEST_F(ClientOnFake, TextQueriesRefuseAnEmptyText) {
  fake().on("ExectlWlistGetHashByPath", reply_s("abc"));
  fake().on("ExectlXattrGet", reply_s("1"));
  EXPECT_EQ(*daemon().exectl_wlist_get_hash_by_path("/a"), "abc");
  EXPECT_EQ(*daemon().exectl_xattr_get("/a"), "1");

  fake().on("ExectlWlistGetHashByPath", reply_s(""));
  fake().on("ExectlXattrGet", reply_s(""));
  auto hash = daemon().exectl_wlist_get_hash_by_path("/a");
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(texts(hash.error()), reply_failure("failed to get hash by path", "empty hash data"));
  auto xattr = daemon().exectl_xattr_get("/a");
  ASSERT_FALSE(xattr.has_value());
  EXPECT_EQ(texts(xattr.error()), reply_failure("failed to get hash by path", "empty xattr data"));
}

// ---- scene files ----

TEST_F(ClientOnFake, LoadJsonReadsEachForm) {
  // Each call to `answer` registers a new LoadJson handler. That handler wraps `content` as
  // successful file data in the encoded reply the client decodes.
  const std::string path = "/etc/pexar-scene/scene/x.json";
  auto answer = [&](std::string_view content) {
    fake().on("LoadJson", reply_ay(bus::encode_load_json_reply(bus::LoadJsonData{bytes_of(content)})));
  };

  answer("{}");
  auto value = daemon().load_json_value(path);
  ASSERT_TRUE(value.has_value()) << value.error().short_form();
  // "{}" must load as an empty object, not as a failure or a null.
  EXPECT_TRUE(value->is_object() && value->empty());
  answer("{\"a\": [1, 2]}\n");
  value = daemon().load_json_value(path);
  ASSERT_TRUE(value.has_value()) << value.error().short_form();
  EXPECT_EQ((*value)["a"][1], 2);
  // Covers an array, a number, a string, two documents in a row, a truncated object and empty
  // input. Each must fail the map conversion with code 1.
  for (const char* not_a_map : {"[1]", "3", "\"s\"", "{} {}", "{", ""}) {
    SCOPED_TRACE(not_a_map);
    answer(not_a_map);
    auto r = daemon().load_json_value(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(texts(r.error())[0], "when deserializing loaded json bytes to map");
    EXPECT_EQ(root_cause_code(r.error()), 1);
  }

  // An empty file is no scene and no caller policy.
  answer("");
  auto policy = daemon().load_policy(path);
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(texts(policy.error())[0], "when deserializing loaded json bytes to policy");
  // The caller-policy load shares its failure context text with the scene load.
  auto callers = daemon().load_caller_policy(std::string(scene::kCallerPolicyPath));
  ASSERT_FALSE(callers.has_value());
  EXPECT_EQ(texts(callers.error())[0], "when deserializing loaded json bytes to policy");

  // A scene as the writer lays it out reads back as the same scene.
  const scene::Policy scene = small_scene();
  // The writer's own output fed back through LoadJson must read as a scene equal to the one
  // written.
  answer(*scene::write_policy_json(scene));
  policy = daemon().load_policy(path);
  ASSERT_TRUE(policy.has_value()) << policy.error().short_form();
  EXPECT_EQ(*policy, scene);

  // The daemon's refusal inside the reply; its code shows nowhere.
  fake().on("LoadJson", reply_ay(bus::encode_load_json_reply(
                            bus::LoadJsonFailure{3, "unauthed caller: failed to query sender info"})));
  // The daemon's message follows "failed to load json from <path>: ". The failure carries root
  // code -100, as a daemon-side failure.
  callers = daemon().load_caller_policy(std::string(scene::kCallerPolicyPath));
  ASSERT_FALSE(callers.has_value());
  EXPECT_EQ(texts(callers.error()),
            (std::vector<std::string>{"when loading policy",
                                      "failed to load json from /etc/pexar-scene/policy_caller.json: unauthed "
                                      "caller: failed to query sender info"}));
  EXPECT_EQ(root_cause_code(callers.error()), -100);

  // A reply that is no LoadJsonReply.
  fake().on("LoadJson", reply_ay({1, 0, 0}));
  // Three bytes that do not decode as a LoadJson reply. The failure is expected at the reply
  // decoding step, with code 1.
  auto malformed = daemon().load_policy(path);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(texts(malformed.error())[0], "failed to deserialize dbus reply");
  EXPECT_EQ(root_cause_code(malformed.error()), 1);
}

// The SaveJson body must be the path plus exactly the writer's bytes, with nothing added or
// changed.
TEST_F(ClientOnFake, SaveJsonSendsThePathAndTheWritersText) {
  fake().on("SaveJson", reply_i(0));
  const scene::Policy scene = small_scene();
  ASSERT_TRUE(daemon().save_json("/etc/pexar-scene/scene/sm.json", scene).has_value());
  auto [path, data] = *only_call("SaveJson").message.read_all<std::string, bus::Bytes>();
  EXPECT_EQ(path, "/etc/pexar-scene/scene/sm.json");
  EXPECT_EQ(text_of(data), *scene::write_policy_json(scene));

  fake().reset();
  fake().on("SaveJson", reply_i(0));
  ASSERT_TRUE(daemon().save_caller_policy(std::string(scene::kCallerPolicyPath), scene::PolicyPath{}).has_value());
  auto [cpath, cdata] = *only_call("SaveJson").message.read_all<std::string, bus::Bytes>();
  EXPECT_EQ(cpath, scene::kCallerPolicyPath);
  // An empty caller policy is written with a two-space indent and no trailing newline. Counted,
  // that is 17 bytes: "{", newline, two spaces, the quoted key (7), ": ", "[]", newline, "}".
  EXPECT_EQ(text_of(cdata), "{\n  \"scene\": []\n}");
  EXPECT_EQ(cdata.size(), 17u);

  fake().reset();
  fake().on("SaveJson", reply_i(0));
  scene::PolicyPath callers;
  // Empty packages are written as an inline "[]". The second path of the scene file appears under
  // policy_zive_path.
  callers.scene.push_back({"sm", {"/usr/bin/tool"}, {}, {"/etc/pexar-scene/scene/sm.json", "/z.json"}});
  ASSERT_TRUE(daemon().save_caller_policy(std::string(scene::kCallerPolicyPath), callers).has_value());
  auto [_, entry] = *only_call("SaveJson").message.read_all<std::string, bus::Bytes>();
  EXPECT_EQ(text_of(entry),
            "{\n"
            "  \"scene\": [\n"
            "    {\n"
            "      \"name\": \"sm\",\n"
            "      \"programs\": [\n"
            "        \"/usr/bin/tool\"\n"
            "      ],\n"
            "      \"packages\": [],\n"
            "      \"scene_file\": {\n"
            "        \"policy_path\": \"/etc/pexar-scene/scene/sm.json\",\n"
            "        \"policy_zive_path\": \"/z.json\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");

  // A nonzero status on the caller-policy save is expected to surface with the caller-policy
  // context and its unknown-code text.
  fake().on("SaveJson", reply_i(3));
  auto refused = daemon().save_caller_policy(std::string(scene::kCallerPolicyPath), callers);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(texts(refused.error()), reply_failure("when saveing caller policy", "unknown err code 3"));
}

// ---- policy saves ----

TEST_F(ClientOnFake, PolicySaveSendsSceneThenPolicyOnOneConnection) {
  // Both calls must come from the same sender, which means one connection carries the scene save
  // and the policy save.
  fake().on("SaveJson", reply_i(0));
  fake().on("SavePolicy", reply_i(0));
  const scene::Policy scene = small_scene();
  ASSERT_TRUE(daemon().save_policy("/etc/pexar-scene/scene/sm.json", "/etc/zorv/policy/sm.json.policy", scene,
                               fixed_generator("string module_name = sm", {{"sm", "devctl", true}},
                                               {{"sm", "sm_devctl"}}))
                  .has_value());
  auto calls = fake().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].member, "SaveJson");
  EXPECT_EQ(calls[1].member, "SavePolicy");
  EXPECT_EQ(calls[0].sender, calls[1].sender);

  ASSERT_TRUE(calls[0].message.rewind().has_value());
  auto [scene_path, json] = *calls[0].message.read_all<std::string, bus::Bytes>();
  EXPECT_EQ(scene_path, "/etc/pexar-scene/scene/sm.json");
  EXPECT_EQ(text_of(json), *scene::write_policy_json(scene));

  ASSERT_TRUE(calls[1].message.rewind().has_value());
  auto [policy_path, text, dyn, sections] =
      *calls[1].message.read_all<std::string, bus::Bytes, bus::Bytes, bus::Bytes>();
  EXPECT_EQ(policy_path, "/etc/zorv/policy/sm.json.policy");
  // The builder's declaration comes out with a trailing newline added.
  EXPECT_EQ(text_of(text), "string module_name = sm\n");
  const bus::Bytes one_dyn_var = {0x01, 0, 0, 0, 0, 0, 0, 0,  0x02, 0, 0, 0, 0, 0, 0, 0, 0x73, 0x6d,
                                  0x06, 0, 0, 0, 0, 0, 0, 0,  0x64, 0x65, 0x76, 0x63, 0x74, 0x6c, 0x01};
  // The dyn-var encoding is checked against a literal byte table, not through an encoder, so any
  // change to that wire layout fails here. Section changes are compared through the library
  // encoder.
  EXPECT_EQ(dyn, one_dyn_var);
  EXPECT_EQ(sections, bus::encode_section_changes({{"sm", "sm_devctl"}}));
}

// `save` defaults to a generator that always succeeds, so each case varies only the replies or the
// generator under test.
TEST_F(ClientOnFake, PolicySaveFailures) {
  const scene::Policy scene = small_scene();
  auto save = [&](PolicyGenerator g = fixed_generator("x", {}, {})) {
    return daemon().save_policy("/etc/pexar-scene/scene/sm.json", "/etc/zorv/policy/sm.json.policy", scene, g);
  };
  auto members = [&] {
    std::vector<std::string> out;
    for (auto& c : fake().calls()) out.push_back(c.member);
    return out;
  };

  // A refused scene save sends no policy.
  fake().on("SaveJson", reply_i(3));
  auto r = save();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(texts(r.error()), reply_failure("when saving json", "unknown err code 3"));
  // After a refused SaveJson, the only call recorded is SaveJson: the second step is never
  // attempted.
  EXPECT_EQ(members(), std::vector<std::string>{"SaveJson"});

  // The policy save's own failure.
  fake().reset();
  fake().on("SaveJson", reply_i(0));
  // SaveJson succeeds and SavePolicy returns 2, which is expected to read "sync command error"
  // under the policy-save context.
  fake().on("SavePolicy", reply_i(2));
  r = save();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(texts(r.error()), reply_failure("when saving policy", "sync command error"));

  // A failed generation is handed on as it is; nothing more is sent.
  fake().reset();
  fake().on("SaveJson", reply_i(0));
  // Generation runs after SaveJson. Its error is returned without any added context layer, and
  // SavePolicy is never sent.
  r = save([](const scene::Policy&) -> Result<policygen::PolicyTextBuilder> {
    return Error::message("Security Error: Invalid scene name 'a b'.");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(texts(r.error()), std::vector<std::string>{"Security Error: Invalid scene name 'a b'."});
  EXPECT_EQ(members(), std::vector<std::string>{"SaveJson"});

  // SaveConvertPolicy sends the flag as given and no change lists.
  for (bool sync : {true, false}) {
    fake().reset();
    fake().on("SaveConvertPolicy", reply_i(0));
    // The generator here has a dyn var, yet the body holds only path, text and flag, so the
    // converting save sends neither change list.
    ASSERT_TRUE(daemon().save_convert_policy("/etc/zorv/policy/sm.json.policy", scene, sync,
                                         fixed_generator("t", {{"sm", "devctl", true}}, {}))
                    .has_value());
    auto [path, text, sent_sync] =
        *only_call("SaveConvertPolicy").message.read_all<std::string, bus::Bytes, bool>();
    EXPECT_EQ(path, "/etc/zorv/policy/sm.json.policy");
    EXPECT_EQ(text_of(text), "t\n");
    EXPECT_EQ(sent_sync, sync);
  }
  // Status 1 on the converting save is expected to read "io error" under its own context.
  fake().on("SaveConvertPolicy", reply_i(1));
  auto convert = daemon().save_convert_policy("/p", scene, false, fixed_generator("t", {}, {}));
  ASSERT_FALSE(convert.has_value());
  EXPECT_EQ(texts(convert.error()), reply_failure("when saving all policy", "io error"));
}

// The generator's own box calls go through daemon() while the save is in progress. The expected
// order is SaveJson, the two box calls, then SavePolicy, all from one sender.
TEST_F(ClientOnFake, TheGeneratorsBoxCallsRunBetweenTheSavesOnTheirConnection) {
  fake().on("SaveJson", reply_i(0));
  fake().on("SavePolicy", reply_i(0));
  fake().on("GetBoxRecordedStatus", reply_b(false));
  fake().on("SetBoxRecordedStatus", reply_i(0));
  const scene::Policy scene = small_scene();
  PolicyGenerator generate = [](const scene::Policy& p) -> Result<policygen::PolicyTextBuilder> {
    PortBoxState box(daemon());
    auto recorded = box.get_box_recorded_status();
    if (!recorded) return unexpected(std::move(recorded).error());
    // With GetBoxRecordedStatus answering false, this sends !false = true, which is what calls[2]
    // is checked for.
    auto set = box.set_box_recorded_status(!*recorded);
    if (!set) return unexpected(std::move(set).error());
    return policygen::PolicyTextBuilder(p.scene);
  };
  ASSERT_TRUE(daemon().save_policy("/etc/pexar-scene/scene/sm.json", "/etc/zorv/policy/sm.json.policy", scene,
                               generate)
                  .has_value());
  auto calls = fake().calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].member, "SaveJson");
  EXPECT_EQ(calls[1].member, "GetBoxRecordedStatus");
  EXPECT_EQ(calls[2].member, "SetBoxRecordedStatus");
  EXPECT_EQ(calls[3].member, "SavePolicy");
  ASSERT_TRUE(calls[2].message.rewind().has_value());
  EXPECT_TRUE(std::get<0>(*calls[2].message.read_all<bool>()));
  // The save and the generator's box calls share one connection.
  std::set<std::string> senders;
  for (auto& c : calls) senders.insert(c.sender);
  EXPECT_EQ(senders.size(), 1u);

  // Outside any save, a PortBoxState set that gets status 3 fails under the boxctl context.
  fake().on("SetBoxRecordedStatus", reply_i(3));
  PortBoxState box(daemon());
  auto set = box.set_box_recorded_status(true);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(texts(set.error()), reply_failure("when setting boxctl recorded status", "unknown err code 3"));
}

// ---- connections ----

TEST_F(ClientOnFake, EveryCallHasAConnectionOfItsOwn) {
  // With no Scope, each of the three calls has its own sender, meaning a new connection every
  // time.
  fake().on("ZorvGetStatus", reply_i(0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(daemon().zorv_get_status().has_value());
  std::set<std::string> senders;
  for (auto& c : fake().calls()) senders.insert(c.sender);
  EXPECT_EQ(senders.size(), 3u);
}

// The counters are zeroed so that only the calls and connections made in this scope are counted.
TEST_F(ClientOnFake, CallsInAScopeShareOneConnectionOpenedAtTheFirst) {
  fake().on("ZorvGetStatus", reply_i(0));
  reset_bus_counts();
  {
    // Opening a Scope does not connect by itself. The first request inside it opens the
    // connection, and every later request, the nested scope included, reuses it.
    DaemonPort::Scope scope(daemon());
    EXPECT_EQ(bus_counts().connections, 0u);  // nothing is opened before the first request
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(daemon().zorv_get_status().has_value());
    {
      DaemonPort::Scope inner(daemon());
      ASSERT_TRUE(daemon().zorv_get_status().has_value());
    }
    ASSERT_TRUE(daemon().zorv_get_status().has_value());  // the inner scope's end leaves it open
  }
  std::set<std::string> senders;
  for (auto& c : fake().calls()) senders.insert(c.sender);
  EXPECT_EQ(senders.size(), 1u);
  // Five calls in all, 3 + 1 + 1, over one connection.
  EXPECT_EQ(bus_counts().calls, 5u);
  EXPECT_EQ(bus_counts().connections, 1u);
}

// A loaded file is read where the reply holds it: it outlives the scope and its
// connection, and a second load in the scope hands out the same bytes, not a copy.
TEST_F(ClientOnFake, ALoadedFileIsTheReplyItselfAndOutlivesItsScope) {
  // Both loads run in one scope. Only one LoadJson is expected to reach the fake, and both results
  // should point at the same bytes after the scope and its connection have ended.
  const std::string path = "/etc/pexar-scene/scene/a.json";
  fake().on("LoadJson", reply_ay(bus::encode_load_json_reply(bus::LoadJsonData{bytes_of("{\"scene\": \"a\"}")})));
  std::optional<bus::HeldBytes> first, second;
  {
    DaemonPort::Scope scope(daemon());
    auto a = daemon().load_json(path);
    auto b = daemon().load_json(path);
    ASSERT_TRUE(a.has_value() && b.has_value());
    first = std::move(*a);
    second = std::move(*b);
  }
  EXPECT_EQ(fake().calls().size(), 1u);
  // Compares pointers, not contents: the second load hands out the same storage as the first.
  EXPECT_EQ(first->data(), second->data());
  EXPECT_EQ(std::string(first->text()), "{\"scene\": \"a\"}");
}

TEST_F(ClientOnFake, AReplyThatNeverComesEndsInABusFailure) {
  // The handler never answers, so only the client's timeout can end the call.
  fake().on("ZorvGetStatus", reply_none());
  // A copy of the method definition with a 300 ms timeout, so the test does not wait for the
  // normal timeout. The generic number() call takes the whole definition.
  bus::MethodDef hanging = bus::methods::kZorvGetStatus;
  hanging.timeout = 300ms;
  auto r = daemon().number(hanging);
  ASSERT_FALSE(r.has_value());
  auto chain = texts(r.error());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "failed to get zorv status");
  EXPECT_NE(chain[1].find("timed out"), std::string::npos) << chain[1];
  EXPECT_EQ(root_cause_code(r.error()), 1);
}

// ---- no daemon, no bus ----

TEST(ClientWithoutDaemon, EveryCallFailsAtTheCallUnderItsTransportContext) {
  PrivateBus bus;
  for (const auto& c : all_calls()) {
    SCOPED_TRACE(c.member);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    auto chain = texts(r.error());
    // The policy saves fail at their SaveJson.
    const char* context = c.transport_context ? c.transport_context : "when calling dbus method";
    if (std::string(c.member) == "SaveConvertPolicy") {
      ASSERT_EQ(chain.size(), 1u);
    } else {
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], context);
    }
    EXPECT_TRUE(chain.back().starts_with("org.freedesktop.DBus.Error.ServiceUnknown")) << chain.back();
    EXPECT_EQ(root_cause_code(r.error()), 1);
  }
  // With no fake connected, the count must fall to zero once every failed call has closed its
  // connection.
  EXPECT_TRUE(settle_to(bus.address(), 0)) << "a client connection stayed open";
}

TEST(ClientWithoutBus, EveryCallFailsSettingUpItsSession) {
  // mkdtemp gives a unique, empty directory, so the socket path below names nothing at first.
  char dir[] = "/tmp/pexar-client-nobus-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string socket = std::string(dir) + "/bus";
  {
    // For this scope the client is pointed at an address where no socket exists, so session set-up
    // fails for every row before any message is built.
    ScopedBusAddress address("unix:path=" + socket);  // nothing there
    for (const auto& c : all_calls()) {
      SCOPED_TRACE(c.member);
      auto r = c.run();
      ASSERT_FALSE(r.has_value());
      auto chain = texts(r.error());
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], "when initializing session");
      EXPECT_EQ(root_cause_code(r.error()), 1);
    }
  }

  // A socket that takes the connection but never answers: the set-up runs out of time.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // snprintf bounds the copy to sun_path and always ends the path with a NUL.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  {
    ScopedBusAddress address("unix:path=" + socket);
    // Opens a session directly with a 300 ms limit, so the missing handshake answer ends the
    // set-up in a failure instead of a long wait.
    auto r = detail::open_session(300ms);
    ASSERT_FALSE(r.has_value());
    auto chain = texts(r.error());
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "when initializing session");
  }
  ::close(listener);
  ::unlink(socket.c_str());
  ::rmdir(dir);
}
