// Many callers at once, against the scripted stand-in for the daemon and against
// the real daemon, each on its own private system bus in a fresh sandbox: every
// caller gets its own reply, and a call made from a pool worker completes while
// the other workers of the pool are busy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bus/interface.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar/client/client.hpp>
#include <pexar/scene/scene_json.hpp>

#include "support/bus_watch.hpp"
#include "support/fake_service.hpp"
#include "support/scenes.hpp"
#include "support/thread_pool.hpp"

using namespace pexar;
using namespace pexar::client;
using namespace pexar::client::testing;

namespace {

enum class Backend { Fake, Daemon };
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::Fake ? "the stand-in" : "the daemon"); }

// Each caller asks for a reply that names it, so that a reply handed to the
// wrong caller shows: the fake echoes the path of a hash query; the daemon loads
// a scene file of the caller's own, whose scene name is the caller's.
class ClientThreads : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<bustest::PrivateBus>();
    if (GetParam() == Backend::Fake) {
      fake_ = std::make_unique<FakeService>(bus_->address());
      ASSERT_TRUE(bus_->wait_for_owner(bus::kServiceName)) << "the fake service did not take its name";
      fake_->on("ExectlWlistGetHashByPath", [](sd_bus_message* m) {
        const char* path = nullptr;
        sd_bus_message_read(m, "s", &path);
        sd_bus_reply_method_return(m, "s", (std::string("hash of ") + path).c_str());
      });
    } else {
      daemon_ = std::make_unique<bustest::DaemonProcess>(*bus_);
    }
  }
  void TearDown() override {
    // Every call closed its own connection: the fake's, else none of this process, is left.
    if (fake_) EXPECT_TRUE(settle_to(bus_->address(), 1)) << "a client connection stayed open";
    else EXPECT_TRUE(settle_to(bus_->address(), 0, ::getpid())) << "a client connection stayed open";
    daemon_.reset();
    fake_.reset();
    bus_.reset();
  }

  // Prepares the reply of `caller`; the daemon's scene file is saved through the daemon.
  void prepare(const std::string& caller) {
    if (fake_) return;
    const auto saved = daemon().save_json(file_of(caller), one_module_scene(caller, "filectl", {}));
    ASSERT_TRUE(saved.has_value()) << saved.error().short_form();
  }
  // The reply `caller` got: the echoed text, or the loaded scene's name; "" for a failure.
  static std::string ask(Backend backend, const std::string& caller) {
    if (backend == Backend::Fake) {
      auto r = daemon().exectl_wlist_get_hash_by_path("/" + caller);
      return r ? *r : std::string();
    }
    auto r = daemon().load_policy(file_of(caller));
    return r ? r->scene : std::string();
  }
  static std::string expected(Backend backend, const std::string& caller) {
    return backend == Backend::Fake ? "hash of /" + caller : caller;
  }
  static std::string file_of(const std::string& caller) { return "/etc/pexar-scene/scene/" + caller + ".json"; }

  std::unique_ptr<bustest::PrivateBus> bus_;
  std::unique_ptr<FakeService> fake_;
  std::unique_ptr<bustest::DaemonProcess> daemon_;
};

TEST_P(ClientThreads, SixteenThreadsCallAtOnce) {
  constexpr int kThreads = 16, kCallsEach = 4;
  for (int t = 0; t < kThreads; ++t) prepare("t" + std::to_string(t));
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const Backend backend = GetParam();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string caller = "t" + std::to_string(t);
      start.arrive_and_wait();
      for (int i = 0; i < kCallsEach; ++i)
        if (ask(backend, caller) != expected(backend, caller)) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  if (fake_) {
    // One connection per call.
    std::set<std::string> senders;
    for (auto& c : fake_->calls()) senders.insert(c.sender);
    EXPECT_EQ(senders.size(), static_cast<std::size_t>(kThreads * kCallsEach));
  }
}

TEST_P(ClientThreads, ACallFromAPoolWorkerCompletesWhileTheOtherWorkersAreBusy) {
  prepare("in_pool");
  const Backend backend = GetParam();
  auto r = call_in_busy_pool(4, [backend] { return ask(backend, "in_pool"); });
  ASSERT_TRUE(r.has_value()) << "the call from the pool did not complete while the other workers were busy";
  EXPECT_EQ(*r, expected(backend, "in_pool"));
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientThreads, ::testing::Values(Backend::Fake, Backend::Daemon),
                         [](const auto& info) { return info.param == Backend::Fake ? "Fake" : "Daemon"; });

}  // namespace
