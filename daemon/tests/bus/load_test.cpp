// The service under load: many allowed callers at once are all served, and a
// flood of unprivileged readers does not stop an authorised writer's saves.
// (Calls held up by a platform library that hangs: turns_test.cpp.)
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

using pexar::bustest::kCallLimit;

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

// `readers` threads, each on its own connection, call IsSmEnabled in a loop: many
// senders' flood. Writes a byte to `ready_fd` once every reader has had its first
// reply; runs until killed.
int many_readers(int readers, int ready_fd) {
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&] {
      auto conn = bus::Connection::open_system();
      bool first = true;
      for (;;) {
        if (conn) (void)bus::call_method<bool>(*conn, {}, "IsSmEnabled", kCallLimit, false);
        if (first && ++started == readers) (void)!::write(ready_fd, "r", 1);
        first = false;
      }
    });
  for (auto& t : threads) t.join();
  return 0;
}

// Root's saves of one scene, on one connection, for `window`: the number of saves
// answered 0, or -1 when no connection could be opened.
int saves_during(std::chrono::steady_clock::duration window) {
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
}

}  // namespace

// Unprivileged callers flood the service while root saves a scene in a loop: one
// sender pipelining 100 calls; 100 senders of one user; 240 senders of two users
// (120 each). Root's saves go on: during each flood root keeps a share of the
// saves it makes alone just before it, in the same run. The floors are far below
// the shares seen, so that a slow or busy machine, which moves both counts alike,
// cannot fail the test; it fails when a flood starves root's calls.
//
// Shares seen (RelWithDebInfo, pinned to 2 busy cores; root alone: 4,000 to
// 10,000 saves in 2 s): one sender's flood 4 to 9 %, 100 senders of one user 2 to
// 4 %, 240 senders of two users 1.2 to 2 %. With many senders the single-threaded
// bus daemon routes every sender's messages in turn, root's as one connection
// among 241, so the daemon's turns per user cannot give root a larger share there.
TEST_F(Load, UnprivilegedFloodDoesNotStopTheAdministratorsSaves) {
  constexpr auto kWindow = std::chrono::seconds(2);

  struct Flood {
    const char* name;
    std::vector<unsigned> users;  // one flooding process per user
    int (*run)(int, int);
    int size;     // per process
    int divisor;  // root keeps at least alone / divisor of its saves
  };
  const Flood floods[] = {{"one_sender_pipelining", {1000}, pipelined_reader, 100, 100},
                          {"many_senders_of_one_user", {1000}, many_readers, 100, 400},
                          {"many_senders_of_two_users", {1000, 65534}, many_readers, 120, 400}};
  for (const auto& f : floods) {
    // Alone right before the flood: whatever else loads the machine then loads both.
    const int alone = saves_during(kWindow);
    ASSERT_GT(alone, 0);
    // One process per user, each with a pipe on which it says that its flood is
    // under way; a process that died closes its pipe.
    std::vector<pid_t> flooders;
    std::size_t flooding = 0;
    for (unsigned uid : f.users) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t pid = fork_as(uid, [&] {
        ::close(ready[0]);
        return f.run(f.size, ready[1]);
      });
      ASSERT_GT(pid, 0);
      flooders.push_back(pid);
      ::close(ready[1]);
      char byte = 0;
      if (::read(ready[0], &byte, 1) == 1) ++flooding;
      ::close(ready[0]);
    }
    const int during = flooding == flooders.size() ? saves_during(kWindow) : -1;
    for (pid_t pid : flooders) {
      ::kill(pid, SIGKILL);
      exit_status(pid);
    }
    RecordProperty(std::string("saves_alone_before_") + f.name, alone);
    RecordProperty(std::string("saves_during_") + f.name, during);
    std::printf("root's saves in %lld s: %d alone, %d during a flood of %s (%d per process; floor %d)\n",
                static_cast<long long>(kWindow.count()), alone, during, f.name, f.size, alone / f.divisor);
    ASSERT_EQ(flooding, flooders.size()) << f.name << ": the flood did not start";
    EXPECT_GE(during, alone / f.divisor) << f.name;
  }
  EXPECT_TRUE(daemon_->running());
}
