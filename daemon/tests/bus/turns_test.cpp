// Whose turn a call takes: a connection that has made one identified call takes
// its user's turns, so one user's many connections that keep every worker busy do
// not hold back another user's call. The flood's calls wait at gates the test
// opens one at a time (each call writes an add-on record to a FIFO of its own),
// and the test counts how many gates it had to open before the other user's call
// was served: a count of calls, never a time.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <thread>

#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
using pexar::bustest::kCallLimit;

namespace {

// The service runs at most 64 calls at once, at most 4 of one connection.
constexpr int kCallThreads = 64;
constexpr int kCallsPerConnection = 4;
// Enough connections of the flooding user that, with every worker busy, more than
// twenty of them still have calls waiting for a turn.
constexpr int kFloodConnections = 40;
constexpr int kFloodCalls = kFloodConnections * kCallsPerConnection;
constexpr unsigned kOtherUser = 600;
const std::string kGateDir = "/sys/kernel/security/zorv";

std::string gate(int i) { return kGateDir + "/gate-" + std::to_string(i); }

// A device record for SaveAddon that names call `i` by its product id.
bus::Bytes addon_record(int i) {
  bus::Bytes b(288, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(0, 1);   // add
  put(8, 1);   // a USB device by ids
  put(24, static_cast<std::uint32_t>(1000 + i));
  put(28, 7);
  return b;
}

// The flood's calls that have reached the device library (and so the point where
// they open their gate), by number.
std::set<int> entered() {
  std::set<int> out;
  const std::string head = "libzorv_devctl devctl_update_perm ";
  for (const auto& line : sandbox::journal()) {
    if (line.rfind(head, 0) != 0) continue;
    const auto at = line.find(" pid=");
    if (at != std::string::npos) out.insert(std::stoi(line.substr(at + 5)) - 1000);
  }
  return out;
}

// One byte from `fd`, or 0 when none is there yet; -1 at its end.
int poll_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  char c;
  const ssize_t n = ::read(fd, &c, 1);
  return n == 1 ? c : -1;
}

// The other user's connection, in a child process: one identified call, then
// ('g' on `go`) the call under test, reported once the service has read it ('q':
// a Ping sent after it on the same connection has been answered) and once it is
// served ('d'). Any failure ends the child without 'd'.
int other_user(int go, int report) {
  auto conn = bus::Connection::open_system();
  if (!conn) return 1;
  if (!bus::call_method<bool>(*conn, {}, "IsSmEnabled", kCallLimit, false)) return 2;
  if (::write(report, "r", 1) != 1) return 3;
  char c;
  if (::read(go, &c, 1) != 1) return 4;
  bool served = false;
  auto on_reply = [](sd_bus_message*, void* done, sd_bus_error*) {
    *static_cast<bool*>(done) = true;
    return 0;
  };
  auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "IsSmEnabled");
  if (!msg || !msg->append(false) ||
      sd_bus_call_async(conn->get(), nullptr, msg->get(), on_reply, &served,
                        static_cast<std::uint64_t>(kCallLimit.count())) < 0)
    return 5;
  const bus::CallTarget peer{bus::kServiceName, bus::kObjectPath, "org.freedesktop.DBus.Peer"};
  if (!bus::call_method<void>(*conn, peer, "Ping", kCallLimit)) return 6;
  if (::write(report, "q", 1) != 1) return 7;
  while (!served) {
    const int r = sd_bus_process(conn->get(), nullptr);
    if (r < 0) return 8;
    if (r == 0 && sd_bus_wait(conn->get(), UINT64_MAX) < 0) return 9;
  }
  return ::write(report, "d", 1) == 1 ? 0 : 10;
}

class Turns : public DaemonOnBusTest {
 protected:
  void TearDown() override {
    // Every gate gets a reader, so that no call stays blocked and the service can end.
    for (int i = 0; i < kFloodCalls; ++i) open_gate(i);
    if (go_ >= 0) ::close(go_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    DaemonOnBusTest::TearDown();
  }
  ~Turns() override {
    for (int fd : readers_)
      if (fd >= 0) ::close(fd);
    if (report_ >= 0) ::close(report_);
  }

  // Opens the reading end of gate `i` (once): its call's open returns and the
  // record goes into the pipe. The end stays open until the service has ended.
  void open_gate(int i) {
    if (readers_[i] < 0) readers_[i] = ::open(gate(i).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }

  std::array<int, kFloodCalls> readers_ = [] {
    std::array<int, kFloodCalls> a;
    a.fill(-1);
    return a;
  }();
  pid_t child_ = -1;
  int go_ = -1, report_ = -1;
};

}  // namespace

TEST_F(Turns, AnIdentifiedUsersCallIsServedAheadOfAnotherUsersFlood) {
  for (int i = 0; i < kFloodCalls; ++i) ASSERT_EQ(::mkfifo(gate(i).c_str(), 0600), 0) << gate(i);

  int go[2], report[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  child_ = ::fork();
  ASSERT_GE(child_, 0);
  if (child_ == 0) {
    ::close(go[1]);
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(120);
    ::_exit(other_user(go[0], report[1]));
  }
  ::close(go[0]);
  ::close(report[1]);
  go_ = go[1];
  report_ = report[0];

  // Reads one report of the child; 'x' when it ended without one.
  auto next_report = [&] {
    char c;
    return ::read(report_, &c, 1) == 1 ? c : 'x';
  };
  ASSERT_EQ(next_report(), 'r') << "the other user's first call failed";

  // The flood: root's connections, each with its calls; a Ping after them on each
  // connection tells that the service has read them all.
  std::vector<bus::Connection> flood;
  for (int c = 0; c < kFloodConnections; ++c) {
    auto conn = bus::Connection::open_system();
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    for (int k = 0; k < kCallsPerConnection; ++k) {
      const int i = c * kCallsPerConnection + k;
      auto msg = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "SaveAddon");
      ASSERT_TRUE(msg.has_value());
      ASSERT_TRUE(msg->append(gate(i), std::uint32_t{0}, addon_record(i)).has_value());
      ASSERT_GE(sd_bus_send(conn->get(), msg->get(), nullptr), 0);
    }
    flood.push_back(std::move(*conn));
  }
  const bus::CallTarget peer{bus::kServiceName, bus::kObjectPath, "org.freedesktop.DBus.Peer"};
  for (auto& conn : flood) {
    auto pong = bus::call_method<void>(conn, peer, "Ping", kCallLimit);
    ASSERT_TRUE(pong.has_value()) << pong.error().to_string();
  }

  // Waits until `done` holds; fails at once when the service or the child ended.
  auto await = [&](auto done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
    while (!done()) {
      ASSERT_TRUE(daemon_->running()) << what << ": the service ended: " << daemon_->output();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // Every worker is busy with a flood call waiting at its gate.
  std::set<int> waiting;
  await([&] { return (waiting = entered()).size() >= kCallThreads; }, "the flood never took every worker");
  if (HasFatalFailure()) return;
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(kCallThreads));

  // The other user's call is sent and read by the service; it waits for a worker.
  ASSERT_EQ(::write(go_, "g", 1), 1);
  ASSERT_EQ(next_report(), 'q') << "the other user's call was not sent";

  // Gates open one at a time; each freed worker either takes a flood call (which
  // reaches its own gate) or serves the other user's call.
  int opened = 0;
  bool served = false;
  std::set<int> open_gates;
  while (!served) {
    ASSERT_LT(opened, kFloodCalls) << "every gate opened and the call never served";
    const auto shut = std::find_if(waiting.begin(), waiting.end(), [&](int i) { return !open_gates.count(i); });
    ASSERT_NE(shut, waiting.end()) << "no flood call left waiting at a shut gate";
    const int next = *shut;
    open_gate(next);
    ASSERT_GE(readers_[next], 0) << gate(next);
    open_gates.insert(next);
    ++opened;
    char got = 0;
    const std::size_t before = waiting.size();
    await([&] {
      got = static_cast<char>(poll_byte(report_));
      if (got != 0) return true;
      waiting = entered();
      return waiting.size() > before;
    }, "neither a flood call nor the other user's call took the freed worker");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(got == 0 || got == 'd') << "the other user's call failed";
    served = got == 'd';
  }
  // Its user's turn comes after at most one more flood call; when its connection
  // counted as unidentified, it waited behind every flood connection with a call
  // waiting (more than twenty).
  EXPECT_LE(opened, 3) << "gates opened before the other user's call was served";
}
