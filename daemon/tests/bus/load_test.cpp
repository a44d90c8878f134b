// The service under load: many allowed callers at once are all served, and a flood
// of unprivileged readers does not stop an authorised writer's saves.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <systemd/sd-bus.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;

namespace {

using Load = DaemonOnBusTest;

constexpr auto kCallLimit = std::chrono::seconds(60);

// Runs `body` in a child process with the given user and group id; the child
// reports to `ready_fd` (a byte) itself when it is ready. Returns the child's pid.
template <class Body>
pid_t fork_as(unsigned uid, Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only this thread exists in the child: no lock of the parent's is held here.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
  ::_exit(body());
}

int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `callers` threads, each on its own connection, each saving its own scene file
// `rounds` times; the number of replies other than 0 (at most 255).
int save_from_threads(const std::string& tag, int callers, int rounds) {
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      const std::string path = "/etc/pexar-scene/scene/load-" + tag + "-" + std::to_string(i) + ".json";
      for (int r = 0; r < rounds; ++r) {
        const std::string data = "{\"caller\": " + std::to_string(i) + ", \"round\": " + std::to_string(r) + "}";
        auto reply = bus::call_once<std::int32_t>({}, "SaveJson", kCallLimit, path, bus::Bytes(data.begin(), data.end()));
        if (!reply || *reply != 0) ++refused;
      }
    });
  for (auto& t : threads) t.join();
  return std::min(refused.load(), 255);
}

}  // namespace

// Three hundred allowed callers (uid 0 and uid 600) at once, each on its own
// connection: every call is accepted.
TEST_F(Load, ThreeHundredParallelAllowedCallersAreAllAccepted) {
  constexpr int kPerUser = 150, kRounds = 4;
  const pid_t child = fork_as(600, [&] { return save_from_threads("600", kPerUser, kRounds); });
  ASSERT_GT(child, 0);
  const int refused_root = save_from_threads("0", kPerUser, kRounds);
  const int refused_600 = exit_status(child);
  EXPECT_EQ(refused_root, 0) << "of " << kPerUser * kRounds << " calls as root";
  EXPECT_EQ(refused_600, 0) << "of " << kPerUser * kRounds << " calls as uid 600";
  EXPECT_TRUE(sandbox::read_file("/etc/pexar-scene/scene/load-600-149.json").has_value());
}

namespace {

// Keeps `in_flight` calls of GetBoxRecordedStatus going on one connection without
// waiting for each reply: one sender's flood. Writes a byte to `ready_fd` once the
// first replies are back; runs until killed.
int pipelined_reader(int in_flight, int ready_fd) {
  auto conn = bus::Connection::open_system();
  if (!conn) return 1;
  struct State {
    sd_bus* bus;
    int ready_fd;
    int answered = 0;
  } state{conn->get(), ready_fd};
  auto send = [](State& st, sd_bus_message_handler_t again) {
    return sd_bus_call_method_async(st.bus, nullptr, bus::kServiceName, bus::kObjectPath, bus::kInterface,
                                    "GetBoxRecordedStatus", again, &st, "");
  };
  static sd_bus_message_handler_t on_reply = [](sd_bus_message*, void* userdata, sd_bus_error*) -> int {
    auto& st = *static_cast<State*>(userdata);
    if (++st.answered == 1) (void)!::write(st.ready_fd, "r", 1);
    sd_bus_call_method_async(st.bus, nullptr, bus::kServiceName, bus::kObjectPath, bus::kInterface,
                             "GetBoxRecordedStatus", on_reply, &st, "");
    return 0;
  };
  for (int i = 0; i < in_flight; ++i)
    if (send(state, on_reply) < 0) return 2;
  for (;;) {
    int r = sd_bus_process(state.bus, nullptr);
    if (r < 0) return 3;
    if (r == 0 && sd_bus_wait(state.bus, UINT64_MAX) < 0) return 4;
  }
}

// `readers` threads, each on its own connection, call GetBoxRecordedStatus in a
// loop: many senders' flood. Writes a byte to `ready_fd` once every reader has had
// its first reply; runs until killed.
int many_readers(int readers, int ready_fd) {
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&] {
      auto conn = bus::Connection::open_system();
      bool first = true;
      for (;;) {
        if (conn) (void)bus::call_method<bool>(*conn, {}, "GetBoxRecordedStatus", kCallLimit);
        if (first && ++started == readers) (void)!::write(ready_fd, "r", 1);
        first = false;
      }
    });
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

// Unprivileged readers flood the service while root saves a scene in a loop, once
// as one sender pipelining 100 calls and once as 100 senders with one call each.
// The saves keep going. Figures on the shared 8-core test machine (root's saves in
// 2 s): alone 1,400 to 2,100; during one sender's flood 480 to 720 (47 while calls
// were neither queued per sender nor capped); during 100 senders' flood about 20,
// before and after: there the single-threaded bus daemon, asked about every
// sender, is the limit, and root's calls take their turn among 101 senders. The
// floors checked are far below, so that they cannot flake.
TEST_F(Load, UnprivilegedFloodDoesNotStopTheAdministratorsSaves) {
  constexpr auto kWindow = std::chrono::seconds(2);
  auto saves_during = [](std::chrono::steady_clock::duration window) {
    auto conn = bus::Connection::open_system();
    if (!conn) return -1;
    const std::string data = "{\"scene\": \"admin\"}";
    const bus::Bytes bytes(data.begin(), data.end());
    int saved = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      auto r = bus::call_method<std::int32_t>(*conn, {}, "SaveJson", kCallLimit,
                                               std::string("/etc/pexar-scene/scene/admin.json"), bytes);
      if (r && *r == 0) ++saved;
    }
    return saved;
  };
  const int alone = saves_during(kWindow);
  RecordProperty("saves_alone", alone);

  struct Flood {
    const char* name;
    int (*run)(int, int);
    int size;
    int floor;
  };
  const Flood floods[] = {{"one sender pipelining", pipelined_reader, 100, 100},
                          {"many senders", many_readers, 100, 2}};
  for (const auto& f : floods) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t flood = fork_as(1000, [&] {
      ::close(ready[0]);
      return f.run(f.size, ready[1]);
    });
    ASSERT_GT(flood, 0);
    ::close(ready[1]);
    char byte = 0;
    const bool flooding = ::read(ready[0], &byte, 1) == 1;  // the flood is under way
    ::close(ready[0]);
    const int during = flooding ? saves_during(kWindow) : -1;
    ::kill(flood, SIGKILL);
    exit_status(flood);
    RecordProperty(std::string("saves_during_") + (f.run == pipelined_reader ? "one_sender" : "many_senders"), during);
    std::printf("saves in %lld s: %d alone, %d during a flood of %s (%d; floor %d)\n",
                static_cast<long long>(kWindow.count()), alone, during, f.name, f.size, f.floor);
    ASSERT_TRUE(flooding) << f.name << ": the flood did not start";
    EXPECT_GE(during, f.floor) << f.name;
  }
  EXPECT_TRUE(daemon_->running());
}
