// The service under load: many allowed callers at once are all served, a flood
// of unprivileged readers does not stop an authorised writer's saves, and calls
// held up by a platform library that hangs do not keep the service's threads.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace {

// Opens `connections` connections, sends `calls` calls of ExectlWlistLoadAll on each
// without waiting for the replies, writes a byte to `ready_fd` once all are sent,
// then runs until killed.
int pending_whitelist_loads(int connections, int calls, int ready_fd) {
  std::vector<bus::Connection> conns;
  for (int i = 0; i < connections; ++i) {
    auto conn = bus::Connection::open_system();
    if (!conn) return 1;
    for (int c = 0; c < calls; ++c)
      if (sd_bus_call_method_async(conn->get(), nullptr, bus::kServiceName, bus::kObjectPath, bus::kInterface,
                                   "ExectlWlistLoadAll", nullptr, nullptr, "") < 0)
        return 2;
    if (sd_bus_flush(conn->get()) < 0) return 3;
    conns.push_back(std::move(*conn));
  }
  (void)!::write(ready_fd, "r", 1);
  for (;;) ::pause();
}

// The threads of process `pid` with the name `name`.
int threads_named(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.' && sandbox::read_file(tasks + "/" + e->d_name + "/comm") == name + "\n") ++n;
  ::closedir(dir);
  return n;
}

}  // namespace

// An execution-control call that never returns (the stand-in reading its scripted
// result from a pipe nobody writes) while uid 1000 keeps 16 connections of 4 such
// calls each waiting, as many as the service has threads for calls: once the wait
// of the call in flight is over, every one of them is answered, and so is root.
TEST_F(Load, AHungExecutionControlCallDoesNotKeepTheServiceThreads) {
  constexpr int kConnections = 16, kCallsEach = 4;  // the service's 64 threads for calls
  // Past the service's wait for a whitelist query (2 minutes), generously.
  constexpr auto kRootLimit = std::chrono::minutes(10);
  ::mkdir("/run/zorv-standin/results", 0755);
  ASSERT_EQ(::mkfifo("/run/zorv-standin/results/exectl_wlist_load_all", 0600), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t flooder = fork_as(1000, [&] {
    ::close(ready[0]);
    return pending_whitelist_loads(kConnections, kCallsEach, ready[1]);
  });
  ASSERT_GT(flooder, 0);
  ::close(ready[1]);
  char byte = 0;
  const bool sent = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);

  // Every thread for calls is taken (the main thread bears the same name).
  const pid_t daemon_pid = daemon_->pid();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  int busy = 0;
  while (sent && daemon_->running() && std::chrono::steady_clock::now() < give_up &&
         (busy = threads_named(daemon_pid, "pexar-scene-dae")) < 1 + kConnections * kCallsEach)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool all_taken = busy == 1 + kConnections * kCallsEach;
  const int platform_threads = threads_named(daemon_pid, "pexar-platform");
  std::printf("with %d whitelist loads waiting: %d daemon threads for calls, %d platform-call threads\n",
              kConnections * kCallsEach, busy - 1, platform_threads);

  auto answer = all_taken && daemon_->running() ? bus::call_once<bool>({}, "IsSmEnabled", kRootLimit, false)
                                            : bus::Result<bool>(pexar::unexpected(bus::Error{"setup", "no flood"}));
  ::kill(flooder, SIGKILL);
  exit_status(flooder);
  ASSERT_TRUE(sent) << "the flood was not sent";
  ASSERT_TRUE(all_taken) << busy - 1 << " threads for calls";
  ASSERT_TRUE(answer.has_value()) << answer.error().name << ": " << answer.error().message;
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(daemon_->running());
}
