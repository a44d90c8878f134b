// Sender identification on the bus: each thread asks the bus daemon on one
// connection of its own, kept from call to call and replaced once it has closed.
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include <pexar/daemon/sender.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
using pexar::bustest::PrivateBus;

namespace {

// A connection that has joined the bus (its name is known).
bus::Connection connect(const std::string& address) {
  auto conn = bus::Connection::connect(address);
  if (!conn || conn->unique_name().empty()) throw std::runtime_error("cannot join the bus " + address);
  return std::move(*conn);
}

// Counts the connections that join the bus, from the bus daemon's
// NameOwnerChanged signals.
class JoinWatcher {
 public:
  explicit JoinWatcher(const std::string& address) {
    conn_ = connect(address);
    own_ = conn_.unique_name();
    if (sd_bus_match_signal(conn_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", &JoinWatcher::on_signal, this) < 0)
      throw std::runtime_error("cannot watch the bus");
    joined();  // the match is in place once the bus has answered
  }

  // The connections that joined so far (every signal sent before this call is in).
  std::set<std::string> joined() {
    const bus::CallTarget driver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
    auto id = bus::call_method<std::string>(conn_, driver, "GetId", kTimeout);
    if (!id) throw std::runtime_error(id.error().to_string());
    while (sd_bus_process(conn_.get(), nullptr) > 0) {
    }
    return joined_;
  }

 private:
  static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    auto* w = static_cast<JoinWatcher*>(self);
    if (name[0] == ':' && old_owner[0] == '\0' && new_owner[0] != '\0' && w->own_ != name) w->joined_.insert(name);
    return 0;
  }

  bus::Connection conn_;
  std::string own_;
  std::set<std::string> joined_;
};

// Identifies a connection of this process from the calling thread.
void expect_identified(const bus::Connection& conn) {
  auto sender = pexar::daemon::query_sender_info(conn.unique_name());
  ASSERT_TRUE(sender) << sender.error().short_form();
  EXPECT_EQ(sender->info.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(sender->info.uid, 0u);
}


}  // namespace

TEST(SenderQuery, EachThreadAsksOnOneConnectionOfItsOwn) {
  PrivateBus b;
  JoinWatcher watcher(b.address());
  const bus::Connection caller = connect(b.address());
  const auto before = watcher.joined();

  for (int thread = 1; thread <= 2; ++thread) {
    std::thread([&] {
      for (int i = 0; i < 10; ++i) expect_identified(caller);
      // A sender that is not on the bus is an error and leaves the connection in use.
      EXPECT_FALSE(pexar::daemon::query_sender_info(":1.999999"));
      expect_identified(caller);
    }).join();
    EXPECT_EQ(watcher.joined().size(), before.size() + static_cast<std::size_t>(thread)) << "after thread " << thread;
  }
}

TEST(SenderQuery, AConnectionThatClosedIsReplacedAndTheQuestionAskedAgain) {
  auto first = std::make_unique<PrivateBus>();
  {
    const bus::Connection caller = connect(first->address());
    expect_identified(caller);  // this thread now keeps a connection to the first bus
  }
  first.reset();
  PrivateBus second;
  const bus::Connection caller = connect(second.address());
  expect_identified(caller);
  expect_identified(caller);
}

TEST_F(DaemonOnBusTest, SequentialCallsOpenNoConnectionPerCall) {
  sandbox::write_file("/etc/pexar-scene/scene/read.json", "{}");
  JoinWatcher watcher(bus_->address());
  auto caller = connect(bus_->address());
  const auto before = watcher.joined();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    auto r = bus::call_method<bus::Bytes>(caller, {}, "LoadJson", kTimeout, std::string("/etc/pexar-scene/scene/read.json"));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The daemon's worker threads each open one connection; sequential calls need few.
  EXPECT_LT(watcher.joined().size() - before.size(), static_cast<std::size_t>(kCalls / 4));
}
