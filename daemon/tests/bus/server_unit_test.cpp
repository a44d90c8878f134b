// The method table, the introspection text, refusal values, the call frame and
// the worker pool, without a bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <fstream>
#include <map>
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
#include "held_calls.hpp"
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
    WorkerPool pool({.threads = 64});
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
    WorkerPool pool({.threads = 2});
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
    WorkerPool pool({.threads = 16, .per_key = 3});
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

// One queued call: its owner, its sender and the name it is noted by.
struct Queued {
  std::string owner, sender, name;
};

// The order in which a pool with `limits` runs `calls`, all queued while a call
// of `gate_owner` holds a thread; the gate is let go once `before_gate` of them
// have run (each runs at once, so one thread runs them in turn).
struct OrderCase {
  const char* what;
  WorkerPool::Limits limits;
  std::string gate_owner;
  std::size_t before_gate;
  std::vector<Queued> calls;
  std::vector<std::string> order;
};

std::vector<std::string> order_served(const OrderCase& c) {
  std::mutex mu;
  std::condition_variable cv;
  bool gate_held = false, release = false;
  std::vector<std::string> order;
  {
    WorkerPool pool(c.limits);
    EXPECT_TRUE(pool.submit(c.gate_owner, "gate", WorkerPool::Job{[&] {
                              std::unique_lock lock(mu);
                              gate_held = true;
                              cv.notify_all();
                              cv.wait(lock, [&] { return release; });
                            }}));
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate_held; }));
    lock.unlock();
    for (const Queued& q : c.calls)
      EXPECT_TRUE(pool.submit(q.owner, q.sender, WorkerPool::Job{[&, name = q.name] {
                                std::lock_guard lock(mu);
                                order.push_back(name);
                                cv.notify_all();
                              }}));
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() >= c.before_gate; }))
        << "calls run while the gate is held: " << order.size();
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == c.calls.size(); }));
  }
  return order;
}

std::vector<Queued> senders_calls(const std::string& owner, const std::vector<std::string>& senders, int each) {
  std::vector<Queued> out;
  for (int i = 0; i < each; ++i)
    for (const auto& s : senders) out.push_back({owner, s, s + std::to_string(i)});
  return out;
}

std::vector<Queued> joined(std::vector<Queued> a, const std::vector<Queued>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Who runs next when threads are scarce.
TEST(WorkerPool, OrderOfTurns) {
  const OrderCase cases[] = {
      // Senders take turns: with one thread, a call queued behind a long queue of
      // another sender runs next but one, not last.
      {"senders take turns", {.threads = 1}, "gate", 0,
       joined(senders_calls("", {"a"}, 5), {{"", "b", "b"}}),
       {"a0", "b", "a1", "a2", "a3", "a4"}},
      // Owners take turns first, then the senders of the owner whose turn it is:
      // an owner with one sender gets every other turn against one with three.
      {"owners take turns before their senders", {.threads = 1}, "gate", 0,
       joined(senders_calls("uid 1000", {"a", "b", "c"}, 3), senders_calls("uid 0", {"r"}, 2)),
       {"a0", "r0", "b0", "r1", "c0", "a1", "b1", "c1", "a2", "b2", "c2"}},
      // An owner at its share waits, while another owner's calls take the thread
      // left: the gate holds owner a's one call.
      {"an owner at its share waits for its own", {.threads = 2, .per_owner = 1}, "a", 2,
       {{"a", "x", "a0"}, {"b", "y", "b0"}, {"a", "x", "a1"}, {"b", "z", "b1"}},
       {"b0", "b1", "a0", "a1"}},
      // Root's calls run beside the others' threads, however those are taken:
      // the gate holds the only one.
      {"root runs beside the others' threads", {.threads = 1, .per_owner = 1, .root = "root"}, "a", 2,
       {{"b", "y", "b0"}, {"root", "r", "r0"}, {"root", "s", "r1"}},
       {"r0", "r1", "b0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_served(c), c.order) << c.what;
}

// The pool as the service sets it up, with calls that are held until the test
// lets them go, counted by owner.
class PoolShares : public ::testing::Test {
 protected:
  static constexpr int kThreads = 64, kPerOwner = 16, kPerSender = 4;

  struct Count {
    int started = 0, running = 0, peak = 0, finished = 0, let_go = 0;
  };

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      all_go_ = true;
      cv_.notify_all();
    }
    pool_.reset();
  }

  // Queues `calls` calls of `owner`, kPerSender on each of its new senders; a
  // held call runs until let go.
  void submit(const std::string& owner, int calls, bool held = true) {
    const int first_sender = senders_;
    senders_ += (calls + kPerSender - 1) / kPerSender;
    for (int i = 0; i < calls; ++i)
      ASSERT_TRUE(pool_->submit(owner, std::to_string(first_sender + i / kPerSender), WorkerPool::Job{[this, owner, held] {
                                  std::unique_lock lock(mu_);
                                  Count& c = counts_[owner];
                                  ++c.started;
                                  c.peak = std::max(c.peak, ++c.running);
                                  cv_.notify_all();
                                  cv_.wait(lock, [&] { return !held || all_go_ || c.let_go > 0; });
                                  if (held && !all_go_) --c.let_go;
                                  --c.running;
                                  ++c.finished;
                                  cv_.notify_all();
                                }}));
  }
  void let_go(const std::string& owner, int calls) {
    std::lock_guard lock(mu_);
    counts_[owner].let_go += calls;
    cv_.notify_all();
  }
  // Waits until `owner`'s counts are `started` started and `running` running.
  bool await(const std::string& owner, int started, int running) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      const Count& c = counts_[owner];
      return c.started == started && c.running == running;
    });
  }
  Count count(const std::string& owner) {
    std::lock_guard lock(mu_);
    return counts_[owner];
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Count> counts_;
  bool all_go_ = false;
  int senders_ = 0;
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>(
      WorkerPool::Limits{.threads = kThreads, .per_owner = kPerOwner, .per_key = kPerSender, .root = "root"});
};

// One owner's flood of calls that do not end holds its share of the threads and
// no more: another owner's call and root's run at once. Four owners at their
// share take every thread of the others; root's calls still run, beyond those,
// up to its own share. A call left waiting runs when a thread of its kind frees,
// before the flood's next.
TEST_F(PoolShares, NoOwnerHoldsMoreThanItsShare) {
  submit("a", 100);
  ASSERT_TRUE(await("a", kPerOwner, kPerOwner)) << count("a").started;
  submit("b", 1, false);
  submit("root", 1, false);
  ASSERT_TRUE(await("b", 1, 0)) << "another owner's call waited for the flood";
  ASSERT_TRUE(await("root", 1, 0)) << "root's call waited for the flood";

  for (const char* owner : {"b", "c", "d"}) {
    submit(owner, 20);
    ASSERT_TRUE(await(owner, (owner == std::string("b") ? 1 : 0) + kPerOwner, kPerOwner)) << owner;
  }
  submit("e", 1, false);  // the others' threads are all taken: it waits
  submit("root", kPerOwner);
  ASSERT_TRUE(await("root", 1 + kPerOwner, kPerOwner)) << "root's calls waited for the others' threads";
  EXPECT_EQ(pool_->threads(), static_cast<std::size_t>(kThreads + kPerOwner));
  submit("root", 1, false);  // root is at its share: it waits
  EXPECT_EQ(count("e").started, 0);
  EXPECT_EQ(count("root").started, 1 + kPerOwner);

  // A call of the flood ends: the waiting owner's call takes its thread, then
  // the flood's next one.
  let_go("a", 1);
  ASSERT_TRUE(await("e", 1, 0));
  ASSERT_TRUE(await("a", kPerOwner + 1, kPerOwner));
  // One of root's ends: its waiting call runs.
  let_go("root", 1);
  ASSERT_TRUE(await("root", 2 + kPerOwner, kPerOwner - 1));
  for (const char* owner : {"a", "b", "c", "d", "e", "root"}) EXPECT_EQ(count(owner).peak, owner == std::string("e") ? 1 : kPerOwner) << owner;
}

// An owner's calls beyond its share wait and run one by one as its own end.
TEST_F(PoolShares, CallsBeyondTheShareRunAsTheOwnersOwnEnd) {
  submit("a", kPerOwner + 4);
  ASSERT_TRUE(await("a", kPerOwner, kPerOwner));
  for (int ended = 1; ended <= 4; ++ended) {
    let_go("a", 1);
    ASSERT_TRUE(await("a", kPerOwner + ended, kPerOwner)) << ended;
  }
  let_go("a", kPerOwner);
  ASSERT_TRUE(await("a", kPerOwner + 4, 0));
  EXPECT_EQ(count("a").peak, kPerOwner);
}

// What each owner's calls hold, against its bounds: a table of steps, each a
// call taken or given back and what it should come to (a refusal's words, or
// whether memory is then due to be given back).
TEST(HeldCalls, EachOwnersCallsAreBoundInCountAndBytes) {
  // A user holds 4 calls (2 running, 2 waiting or answered) and 100 bytes;
  // root 6 and 300.
  // Memory is due back once 250 bytes were taken and 10 or less are held.
  // A call taken, a call's reply grown (from what the call was charged, by
  // `bytes`), or a call given back.
  enum Kind { Take, Grow, Back };
  struct Step {
    Kind kind;
    std::string owner;
    std::size_t bytes;
    std::string refusal = {};  // taken or grown: the refusal expected ("" for none)
    bool due = false;          // given back: whether memory is then due back
    std::size_t charged = 0;   // grown: what the call was charged so far
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::string count_refusal =
      "u have 4 calls waiting, running or with replies still to be sent (2 beyond the 2 they may run at once), the most one user may have";
  const Case cases[] = {
      {"an owner holding nothing gets a call of any size, and nothing beside it",
       {{Take, "u", 5000}, {Take, "u", 1, "u have calls and replies of 0.0 MiB held, and this call of 0.0 MiB would pass the 0.0 MiB one user may have"},
        {Back, "u", 5000, {}, true}, {Take, "u", 1}}},
      {"bytes up to the bound, not one more",
       {{Take, "u", 60}, {Take, "u", 41, "would pass"}, {Take, "u", 40}, {Take, "u", 1, "would pass"}, {Take, "v", 100}}},
      {"calls up to the bound, whatever their size",
       {{Take, "u", 0}, {Take, "u", 0}, {Take, "u", 0}, {Take, "u", 0}, {Take, "u", 0, count_refusal},
        {Take, "v", 0}, {Back, "u", 0}, {Take, "u", 0}, {Take, "u", 0, count_refusal}}},
      {"root's bounds are its own",
       {{Take, "root", 200}, {Take, "root", 100}, {Take, "root", 1, "would pass the 0.0 MiB root may have"},
        {Take, "root", 0}, {Take, "root", 0}, {Take, "root", 0}, {Take, "root", 0},
        {Take, "root", 0, "root have 6 calls waiting, running or with replies still to be sent (4 beyond the 2 they may run at once), the most root may have"},
        {Take, "u", 50}}},
      {"memory is due back once after a burst, when the calls have let go of it",
       {{Take, "u", 100}, {Take, "root", 200}, {Back, "u", 100}, {Back, "root", 200, {}, true},
        {Take, "root", 200}, {Back, "root", 200}, {Take, "root", 60}, {Back, "root", 60, {}, true}}},
      {"not while more than the settled bytes are held",
       {{Take, "root", 260}, {Take, "u", 11}, {Back, "root", 260}, {Take, "v", 1}, {Back, "v", 1},
        {Back, "u", 11, {}, true}}},
      {"a reply grows its call within the bound, and beyond it only when its owner holds nothing else",
       {{Take, "u", 10}, {Grow, "u", 500, {}, false, 10}, {Take, "u", 1, "would pass"}, {Back, "u", 510, {}, true},
        {Take, "u", 10}, {Take, "u", 20}, {Grow, "u", 71, "u have calls and replies of 0.0 MiB held, and this call's reply of 0.0 MiB would pass the 0.0 MiB one user may have", false, 10},
        {Grow, "u", 70, {}, false, 10}, {Take, "u", 1, "would pass"}, {Back, "u", 20}, {Take, "u", 20},
        {Back, "u", 80}, {Back, "u", 20}}},
      {"root's replies grow within root's bounds",
       {{Take, "root", 10}, {Take, "root", 10}, {Grow, "root", 281, "would pass the 0.0 MiB root may have", false, 10},
        {Grow, "root", 280, {}, false, 10}}},
      {"a reply's bytes count towards giving memory back",
       {{Take, "u", 10}, {Grow, "u", 240, {}, false, 10}, {Back, "u", 250, {}, true}}},
  };
  for (const Case& c : cases) {
    HeldCalls held({4, 2, 100}, {6, 2, 300}, "root", 250, 10);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(i + 1));
      if (s.kind == Back) {
        EXPECT_EQ(held.give_back(s.owner, s.bytes), s.due);
        continue;
      }
      const auto refusal = s.kind == Take ? held.take(s.owner, s.bytes) : held.grow(s.owner, s.charged, s.bytes);
      if (s.refusal.empty())
        EXPECT_FALSE(refusal.has_value()) << *refusal;
      else
        EXPECT_NE(refusal.value_or("").find(s.refusal), std::string::npos) << refusal.value_or("none");
    }
  }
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
  WorkerPool pool({.threads = 64, .per_owner = 16, .per_key = 4, .root = "uid 0", .idle_limit = std::chrono::hours(1)});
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
