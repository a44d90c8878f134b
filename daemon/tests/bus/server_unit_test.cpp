// The method table, the introspection text, refusal values, the call frame and
// the worker pool, without a bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pexar/bus/interface.hpp>
#include <pexar/bus/payloads.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "pexar/daemon/introspection.hpp"
#include "pexar/daemon/methods.hpp"
#include "reply_outbox.hpp"
#include "worker_pool.hpp"

using namespace pexar::daemon;
namespace bus = pexar::bus;

namespace {

std::string golden_interface() {
  std::ifstream in(std::string(PEXAR_BUS_TEST_DATA) + "/interface.xml", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(MethodTable, ServesEveryDefinitionOfTheInterfaceInItsOrder) {
  ASSERT_EQ(methods().size(), bus::methods::kAll.size());
  for (std::size_t i = 0; i < methods().size(); ++i) {
    const MethodSpec& served = methods()[i];
    const bus::MethodDef& def = *bus::methods::kAll[i];
    SCOPED_TRACE(std::string(def.name));
    EXPECT_EQ(served.name, def.name);
    EXPECT_EQ(served.in_signature(), def.in_signature());
    EXPECT_EQ(served.out, def.out);
    EXPECT_EQ(find_method(def.name), &served);
    EXPECT_NE(served.handler, nullptr);
  }
  // Looked up by the exact name only.
  for (const char* miss : {"loadJson", "loadjson", "Save", "LoadJso", "LoadJsonX", ""})
    EXPECT_EQ(find_method(miss), nullptr) << miss;
}

TEST(MethodTable, ChecksFollowTheMethodKinds) {
  const std::set<std::string_view> read_only = {"ExectlWlistLoadAll",       "ExectlWlistLoad", "ExectlWlistLoadByPath",
                                                "ExectlWlistGetHashByPath", "ExectlXattrGet",  "IsSmEnabled",
                                                "GetBoxRecordedStatus",     "LoadJson"};
  const std::set<std::string_view> env_only = {"ZorvGetStatus", "TdvGetPermissionBypid"};
  const std::set<std::string_view> savers = {"SaveJson", "SavePolicy", "SaveConvertPolicy"};
  for (const auto& m : methods()) {
    SCOPED_TRACE(std::string(m.name));
    unsigned want = kCheckSender | kCheckOwnEnv | kCheckAuth;
    if (read_only.count(m.name)) want = kCheckSender;
    if (env_only.count(m.name)) want = kCheckSender | kCheckOwnEnv;
    if (savers.count(m.name)) want = kCheckSender | kCheckAuth;
    if (m.name == "PexarLogV2ForScene") want = 0;
    EXPECT_EQ(m.checks, want);
    EXPECT_EQ(m.out.empty(), m.form == ReplyForm::None);
  }
  // Every method is served.
  for (const auto& m : methods()) EXPECT_NE(m.handler, nullptr) << m.name;
}

TEST(Introspection, InterfaceElementIsExact) {
  const std::string golden = golden_interface();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(interface_element(2), golden);
  // Two more spaces per level; the empty comment line stays empty.
  std::istringstream at2(interface_element(2)), at4(interface_element(4));
  int lines = 0;
  for (std::string a, b; std::getline(at2, a) && std::getline(at4, b); ++lines)
    EXPECT_EQ(b, a.empty() ? a : "  " + a);
  EXPECT_EQ(lines, 258);
}

TEST(Introspection, DocumentsOfTheObjectAndItsParents) {
  auto object = introspection_document("/com/vardo/PexarScene");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->rfind("<!DOCTYPE node", 0), 0u);
  EXPECT_NE(object->find(golden_interface()), std::string::npos);
  for (const char* std_iface : {"org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Introspectable",
                                "org.freedesktop.DBus.Properties"})
    EXPECT_NE(object->find(std::string("<interface name=\"") + std_iface + "\">"), std::string::npos);
  EXPECT_EQ(object->find("<node name="), std::string::npos);

  auto parent = introspection_document("/com/vardo");
  ASSERT_TRUE(parent);
  EXPECT_NE(parent->find("  <node name=\"PexarScene\">\n"), std::string::npos);
  EXPECT_NE(parent->find(interface_element(4)), std::string::npos);
  auto root = introspection_document("/");
  ASSERT_TRUE(root);
  EXPECT_NE(root->find(interface_element(8)), std::string::npos);

  for (const char* none : {"/com/vardo/PexarScene/x", "/com/vardo/Other", "/org"})
    EXPECT_FALSE(introspection_document(none)) << none;
}

TEST(CallFrame, RefusalValuesPerReplyForm) {
  auto value = [](const char* name) { return refusal_value(*find_method(name)); };
  EXPECT_EQ(std::get<std::int32_t>(value("SaveJson")), 3);
  EXPECT_EQ(std::get<std::int32_t>(value("ExectlWlistAdd")), 3);
  EXPECT_TRUE(std::get<std::vector<bus::FileEntry>>(value("ExectlWlistLoadAll")).empty());
  EXPECT_EQ(std::get<std::string>(value("ExectlXattrGet")), "");
  EXPECT_EQ(std::get<bool>(value("IsSmEnabled")), false);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(value("PexarLogV2ForScene")));
  auto load = bus::decode_load_json_reply(std::get<bus::Bytes>(value("LoadJson")));
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(std::get<bus::LoadJsonFailure>(*load),
            (bus::LoadJsonFailure{3, "unauthed caller: failed to query sender info"}));
}

TEST(CallFrame, AThrowingHandlerStillYieldsOneRefusal) {
  pexar::sandbox::SyslogCatcher log;
  MethodSpec spec{{.name = "Throwing", .snake_name = "throwing", .out = "i"}, 0, ReplyForm::Status,
                  [](CallContext&) -> ReplyValue { throw std::runtime_error("boom"); }};
  CallContext ctx{spec, {}, ":1.1", std::nullopt, {}, {}};
  ReplyValue v = run_call_safely(ctx);
  EXPECT_EQ(std::get<std::int32_t>(v), 3);
  bool logged = false;
  for (const auto& l : log.lines()) logged = logged || l.message == "throwing: call failed: boom";
  EXPECT_TRUE(logged);
}

TEST(WorkerPool, CallsThatWaitForEachOtherDoNotDeadlock) {
  // Every job blocks until all have started: only a pool that gives each its own
  // thread finishes.
  constexpr int kJobs = 40;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, finished = 0;
  {
    WorkerPool pool(64);
    for (int i = 0; i < kJobs; ++i)
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return started == kJobs; });
        ++finished;
        cv.notify_all();
      }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kJobs; }));
  }
  EXPECT_EQ(finished, kJobs);
}

TEST(WorkerPool, JobsBeyondTheCapWaitTheirTurn) {
  std::atomic<int> done{0};
  std::mutex mu;
  std::condition_variable cv;
  {
    WorkerPool pool(2);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(pool.submit([&] {
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
      }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 20; }));
    EXPECT_LE(pool.threads(), 2u);
  }
  EXPECT_EQ(done, 20);
}

// One sender's flood waits in its own queue: at most its share runs, and another
// sender's call runs while the flood's calls block.
TEST(WorkerPool, ASendersFloodIsCappedAndDoesNotStallAnotherSender) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, other_done = false;
  int flood_running = 0, flood_peak = 0, flood_done = 0;
  {
    WorkerPool pool(16, 3);
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(pool.submit(":1.flood", [&] {
        std::unique_lock lock(mu);
        flood_peak = std::max(flood_peak, ++flood_running);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --flood_running;
        ++flood_done;
        cv.notify_all();
      }));
    ASSERT_TRUE(pool.submit(":1.admin", [&] {
      std::lock_guard lock(mu);
      other_done = true;
      cv.notify_all();
    }));
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return other_done; }))
        << "the other sender's call waited for the flood";
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return flood_running == 3; }));
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return flood_done == 30; }));
  }
  EXPECT_EQ(flood_peak, 3);
}

namespace {

// One queued call: its user, its sender and the name it is noted by.
struct Queued {
  std::string user, sender, name;
};

// The order in which a pool of one thread runs `calls`, all queued while the
// thread is held by a call of another sender.
std::vector<std::string> order_served(const std::vector<Queued>& calls) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;
  {
    WorkerPool pool(1);
    EXPECT_TRUE(pool.submit("gate", [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
    for (const Queued& c : calls)
      EXPECT_TRUE(pool.submit(c.user, c.sender, WorkerPool::Job{[&, name = c.name] {
                                std::lock_guard lock(mu);
                                order.push_back(name);
                                cv.notify_all();
                              }}));
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == calls.size(); }));
  }
  return order;
}

}  // namespace

// Senders take turns: with one thread, a call queued behind a long queue of
// another sender runs next but one, not last.
TEST(WorkerPool, SendersWithQueuedCallsTakeTurns) {
  std::vector<Queued> calls;
  for (int i = 0; i < 5; ++i) calls.push_back({"", "a", "a" + std::to_string(i)});
  calls.push_back({"", "b", "b"});
  EXPECT_EQ(order_served(calls), (std::vector<std::string>{"a0", "b", "a1", "a2", "a3", "a4"}));
}

// Users take turns first, then the senders of the user whose turn it is: with one
// thread, a user with one sender gets every other turn against a user with three.
TEST(WorkerPool, UsersTakeTurnsBeforeTheirSenders) {
  std::vector<Queued> calls;
  for (int i = 0; i < 3; ++i)
    for (const char* sender : {"a", "b", "c"}) calls.push_back({"uid 1000", sender, sender + std::to_string(i)});
  for (int i = 0; i < 2; ++i) calls.push_back({"uid 0", "r", "r" + std::to_string(i)});
  EXPECT_EQ(order_served(calls),
            (std::vector<std::string>{"a0", "r0", "b0", "r1", "c0", "a1", "b1", "c1", "a2", "b2", "c2"}));
}

// A caller that sends its next call once it has the reply to the last finds the
// thread that answered it: a thousand sequential calls run on one thread. Each
// hand-over waits until the next call is queued, so that every call comes while
// the thread is still handing the last result over. (The idle limit is far
// beyond the test, so no thread ends on its own.)
TEST(WorkerPool, ASequentialCallerIsServedByOneThread) {
  constexpr int kCalls = 1000;
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0, queued = 0;
  std::set<std::thread::id> served_by;
  WorkerPool pool(64, 4, std::chrono::hours(1));
  for (int i = 1; i <= kCalls; ++i) {
    ASSERT_TRUE(pool.submit("uid 0", ":1.7",
                            WorkerPool::Job{[&] {
                                              std::lock_guard lock(mu);
                                              served_by.insert(std::this_thread::get_id());
                                            },
                                            [&, i] {
                                              std::unique_lock lock(mu);
                                              answered = i;
                                              cv.notify_all();
                                              cv.wait_for(lock, std::chrono::seconds(60),
                                                          [&] { return queued > i || i == kCalls; });
                                            }}));
    std::unique_lock lock(mu);
    queued = i;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == i; })) << "call " << i;
  }
  EXPECT_EQ(served_by.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

// Finished calls put while a worker is sending go out in that worker's turn, in
// order; the turn ends only when it finds nothing left, and the next put starts a
// new one.
TEST(ReplyOutbox, OneWorkerSendsAtATimeUntilNothingIsLeft) {
  ReplyOutbox<int> outbox;
  std::vector<int> batch{99};
  EXPECT_TRUE(outbox.put(1)) << "nobody was sending: the first worker sends";
  EXPECT_FALSE(outbox.put(2)) << "a turn is running: the second worker goes on";
  EXPECT_TRUE(outbox.take(batch));
  EXPECT_EQ(batch, (std::vector<int>{1, 2}));
  EXPECT_FALSE(outbox.put(3)) << "put between two takes: still the same turn";
  EXPECT_TRUE(outbox.take(batch));
  EXPECT_EQ(batch, (std::vector<int>{3}));
  EXPECT_FALSE(outbox.take(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(outbox.put(4)) << "the turn has ended: the next worker sends";
  EXPECT_TRUE(outbox.take(batch));
  EXPECT_EQ(batch, (std::vector<int>{4}));
  EXPECT_FALSE(outbox.take(batch));
}

// Many workers finishing at once: every call is sent exactly once, and never by
// two workers at the same time.
TEST(ReplyOutbox, EveryCallOfParallelWorkersIsSentOnce) {
  constexpr int kWorkers = 8;
  constexpr int kCallsEach = 2000;
  ReplyOutbox<int> outbox;
  std::atomic<int> sending{0}, overlaps{0};
  std::mutex sent_mu;
  std::vector<int> sent;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      std::vector<int> batch;
      for (int i = 0; i < kCallsEach; ++i) {
        if (!outbox.put(w * kCallsEach + i)) continue;
        while (outbox.take(batch)) {
          if (sending.fetch_add(1) != 0) ++overlaps;
          {
            std::lock_guard lock(sent_mu);
            sent.insert(sent.end(), batch.begin(), batch.end());
          }
          sending.fetch_sub(1);
        }
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  std::sort(sent.begin(), sent.end());
  std::vector<int> all(kWorkers * kCallsEach);
  for (int i = 0; i < kWorkers * kCallsEach; ++i) all[i] = i;
  EXPECT_EQ(sent, all);
}

namespace {

// A hand-made /proc/<pid> directory for the identity of a caller.
std::shared_ptr<const pexar::proc::ProcessDir> fake_process(const std::string& dir, const std::string& start) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/stat") << "77 (c) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start << " 0 0\n";
  auto opened = pexar::proc::ProcessDir::open_path(dir, 77);
  EXPECT_TRUE(opened.has_value());
  return std::make_shared<const pexar::proc::ProcessDir>(std::move(*opened));
}

}  // namespace

TEST(CallFrame, ACallerReplacedDuringTheChecksIsRefused) {
  pexar::sandbox::SyslogCatcher log;
  bool handled = false;
  static bool* handled_flag = &handled;
  MethodSpec spec{{.name = "Change", .snake_name = "change", .out = "i"}, kCheckAuth, ReplyForm::Status,
                  [](CallContext&) -> ReplyValue {
                    *handled_flag = true;
                    return std::int32_t{0};
                  }};
  // An untrusted program run by root passes the trusted-caller rules...
  CallContext same{spec, {}, ":1.5", Sender{{77, "/usr/bin/tool", 0, {}}, fake_process("/run/fake-77", "1000")}};
  EXPECT_EQ(std::get<std::int32_t>(run_call(same)), 0);
  EXPECT_TRUE(handled);
  // ...but not when its process started anew in between.
  handled = false;
  CallContext replaced{spec, {}, ":1.6", Sender{{77, "/usr/bin/tool", 0, {}}, fake_process("/run/fake-78", "1000")}};
  std::ofstream("/run/fake-78/stat") << "77 (c) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 2000 0 0\n";
  EXPECT_EQ(std::get<std::int32_t>(run_call(replaced)), 3);
  EXPECT_FALSE(handled);
  bool logged = false;
  for (const auto& l : log.lines())
    logged = logged || l.message == "change: caller process 77 exited or was replaced during the checks";
  EXPECT_TRUE(logged);
}

TEST(CallFrame, ReplyBodySizesAsTheBusMarshalsThem) {
  struct Case {
    const char* what;
    ReplyValue value;
    std::size_t size;
  };
  const Case cases[] = {
      {"nothing", std::monostate{}, 0},
      {"int", std::int32_t{3}, 4},
      {"bool", true, 4},
      {"text", std::string("abc"), 4 + 3 + 1},
      {"bytes", bus::Bytes(10, 'x'), 4 + 10},
      {"no entries", std::vector<bus::FileEntry>{}, 8},
      // length, padding to 8, then per entry: "a" (6 -> 8), "bc" (7 -> 16), three ints (28),
      // the next entry padded to 32.
      {"two entries", std::vector<bus::FileEntry>{{"a", "bc", 1, 2, 3}, {"a", "bc", 1, 2, 3}}, 8 + 28 + 4 + 28},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_body_size(c.value), c.size) << c.what;
}

TEST(CallFrame, AReplyTooLargeForTheBusBecomesTheRefusal) {
  pexar::sandbox::SyslogCatcher log;
  MethodSpec spec{{.name = "Load", .snake_name = "load", .out = "ay"}, 0, ReplyForm::SceneFile,
                  [](CallContext&) -> ReplyValue { return bus::Bytes(kMaxReplyBodySize, 'x'); }};
  CallContext ctx{spec, {}, ":1.1", std::nullopt, {}, {}};
  auto got = run_call(ctx);
  EXPECT_EQ(std::get<bus::Bytes>(got),
            bus::encode_load_json_reply(bus::LoadJsonFailure{3, "reply too large for the bus"}));
  bool logged = false;
  for (const auto& l : log.lines())
    logged |= l.message == "load: reply of " + std::to_string(kMaxReplyBodySize + 4) +
                               " bytes exceeds the bus limit of " + std::to_string(kMaxReplyBodySize) +
                               " bytes; the call is refused";
  EXPECT_TRUE(logged);
  // One byte less fits.
  spec.handler = [](CallContext&) -> ReplyValue { return bus::Bytes(kMaxReplyBodySize - 4, 'x'); };
  CallContext fits{spec, {}, ":1.1", std::nullopt, {}, {}};
  EXPECT_EQ(std::get<bus::Bytes>(run_call(fits)).size(), kMaxReplyBodySize - 4);
}

TEST(CallFrame, ArgumentsAreDecodedAfterTheChecksAndABadBodyIsAnError) {
  static int decoded = 0;
  MethodSpec spec{{.name = "Change", .snake_name = "change", .out = "i"}, 0, ReplyForm::Status,
                  [](CallContext& ctx) -> ReplyValue { return std::int32_t(ctx.int32(0)); }};
  CallContext good{spec, {}, ":1.1", std::nullopt, [](std::vector<Arg>& args) -> std::optional<std::string> {
                     ++decoded;
                     args.emplace_back(std::int32_t{7});
                     return std::nullopt;
                   }, {}};
  EXPECT_EQ(std::get<std::int32_t>(run_call(good)), 7);
  EXPECT_EQ(decoded, 1);
  CallContext bad{spec, {}, ":1.1", std::nullopt,
                  [](std::vector<Arg>&) -> std::optional<std::string> { return "bad body"; }, {}};
  EXPECT_TRUE(std::holds_alternative<std::monostate>(run_call(bad)));
  ASSERT_TRUE(bad.error_reply);
  EXPECT_EQ(bad.error_reply->name, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(bad.error_reply->text, "bad body");
  // A refused caller's arguments are never decoded.
  spec.checks = kCheckSender;
  CallContext refused{spec, {}, ":1.404", std::nullopt, [](std::vector<Arg>&) -> std::optional<std::string> {
                        ++decoded;
                        return std::nullopt;
                      }, {}};
  EXPECT_EQ(std::get<std::int32_t>(run_call(refused)), 3);
  EXPECT_EQ(decoded, 1);
}
