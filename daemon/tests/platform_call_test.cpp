// Platform calls with a wait: a call that returns gives its result, one that does
// not is left behind, and its function is refused at once until it returns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "pexar/daemon/platform_call.hpp"
#include "pexar/daemon/platform_threads.hpp"

namespace pexar::daemon {
namespace {

using namespace std::chrono_literals;

// A call that blocks on a pipe until the test writes to it.
class Gate {
 public:
  Gate() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Gate() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int wait() const {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1 ? c : -1;
  }
  void open(char result) const { ASSERT_EQ(::write(fds_[1], &result, 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

TEST(PlatformCall, AReturningCallGivesItsResult) {
  EXPECT_EQ(call_platform("m", "returns", [] { return -7; }), -7);
  EXPECT_EQ(call_platform("m", "returns", [] { return 0; }), 0);
}

TEST(PlatformCall, AStuckFunctionIsRefusedAtOnceUntilItsCallReturns) {
  Gate gate;
  std::atomic<int> made{0};
  auto blocked = [&] {
    ++made;
    return gate.wait();
  };
  // The call never returns while the gate is shut: the wait ends without a result.
  EXPECT_EQ(call_platform("m", "blocked", blocked, 50ms), std::nullopt);
  EXPECT_EQ(made, 1);
  // While it is stuck, the function is not called again.
  EXPECT_EQ(call_platform("m", "blocked", blocked, 50ms), std::nullopt);
  EXPECT_EQ(made, 1);
  // Another function is not held up.
  EXPECT_EQ(call_platform("m", "other", [] { return 3; }), 3);

  gate.open(5);  // the left-behind call returns; the function is called again
  std::optional<int> again;
  for (int i = 0; i < 20000 && !again; ++i) {
    again = call_platform("m", "blocked", [] { return 9; }, 10min);
    if (!again) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(again, 9);
}

// A function called on a user's argument is stuck for that user only: another
// user's call of it is made, and neither waits for the other's turn.
TEST(PlatformCall, AFunctionStuckOnOneUsersCallIsStuckForThatUserOnly) {
  Gate gate;
  std::atomic<int> made{0};
  auto blocked = [&] {
    ++made;
    return gate.wait();
  };
  EXPECT_EQ(call_platform("m", "per user", blocked, 50ms, 1000u), std::nullopt);
  while (made == 0) std::this_thread::yield();  // the call left behind has begun
  EXPECT_EQ(call_platform("m", "per user", [] { return 4; }, 10min, 0u), 4);
  EXPECT_EQ(call_platform("m", "per user", [] { return 6; }, 10min, 1001u), 6);
  EXPECT_EQ(call_platform("m", "per user", blocked, 50ms, 1000u), std::nullopt);
  EXPECT_EQ(made, 1);

  gate.open(0);  // the left-behind call returns; its user's calls are made again
  std::optional<int> again;
  for (int i = 0; i < 300000 && !again; ++i) {
    again = call_platform("m", "per user", [] { return 9; }, 10min, 1000u);
    if (!again) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(again, 9);
}

// A call that comes while another of its function is in flight is made after that
// one has returned, never beside it; when the one in flight outlives its wait,
// the call that waited for it fails with it without being made.
TEST(PlatformCall, ACallWaitsForTheCallOfItsFunctionInFlight) {
  Gate gate;
  std::atomic<bool> first_returned{false};
  std::atomic<int> made{0};
  auto first = std::async(std::launch::async, [&] {
    return call_platform("m", "in turn", [&] {
      ++made;
      const int r = gate.wait();
      first_returned = true;
      return r;
    }, 10min);
  });
  while (made == 0) std::this_thread::yield();
  auto second = std::async(std::launch::async, [&] {
    return call_platform("m", "in turn", [&] { return first_returned ? 2 : -2; }, 10min);
  });
  // Lets the second call come while the first is in flight; should it come later,
  // the results below are the same.
  std::this_thread::sleep_for(100ms);
  gate.open(1);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
}

TEST(PlatformCall, ACallThatWaitedForAStuckCallFailsWithIt) {
  Gate gate;
  std::atomic<int> made{0};
  auto first = std::async(std::launch::async, [&] {
    return call_platform("m", "shared wait", [&] {
      ++made;
      return gate.wait();
    }, 2s);
  });
  while (made == 0) std::this_thread::yield();
  // Comes while the first is in flight (or, on a machine too slow for that, once
  // it is stuck): either way it is not made.
  EXPECT_EQ(call_platform("m", "shared wait", [&] { return ++made; }, 10min), std::nullopt);
  EXPECT_EQ(first.get(), std::nullopt);
  EXPECT_EQ(made, 1);

  gate.open(0);  // the left-behind call returns (and lets go of the gate)
  std::optional<int> again;
  for (int i = 0; i < 300000 && !again; ++i) {
    again = call_platform("m", "shared wait", [] { return 9; }, 10min);
    if (!again) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(again, 9);
}


// A job handed to a kept thread that waits for one marks that thread busy: while
// the job hangs there, the next job (another function's call) starts a thread of
// its own instead of waiting behind it.
TEST(PlatformThreads, AJobHandedToAnIdleThreadMarksItBusy) {
  // Threads kept far beyond the test, so none ends on its own; never destroyed,
  // as its threads outlive the test.
  static auto* threads = new PlatformThreads(std::chrono::hours(1));
  using Ran = std::promise<std::thread::id>;
  auto ran_on = [](const std::shared_ptr<Ran>& ran) { return [ran] { ran->set_value(std::this_thread::get_id()); }; };

  auto first = std::make_shared<Ran>();
  ASSERT_TRUE(threads->run(ran_on(first)));
  const std::thread::id kept = first->get_future().get();
  for (int i = 0; i < 300000 && threads->idle() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(threads->idle(), 1u) << "the thread that made the first job waits for the next";

  auto gate = std::make_shared<Gate>();
  auto hung = std::make_shared<Ran>();
  ASSERT_TRUE(threads->run([gate, hung] {
    hung->set_value(std::this_thread::get_id());
    gate->wait();
  }));
  ASSERT_EQ(threads->idle(), 0u) << "the kept thread is busy with the hung job";
  EXPECT_EQ(hung->get_future().get(), kept);

  auto other = std::make_shared<Ran>();
  ASSERT_TRUE(threads->run(ran_on(other)));
  auto other_ran = other->get_future();
  ASSERT_EQ(other_ran.wait_for(5min), std::future_status::ready) << "the job waits behind the hung one";
  EXPECT_NE(other_ran.get(), kept);
  gate->open(0);
}

}  // namespace
}  // namespace pexar::daemon
