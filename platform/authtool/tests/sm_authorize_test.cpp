// sm-authorize against a private bus with a minimal com.vardo.PexarScene that
// answers the sm switch methods with a value the test chooses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin/standin.hpp"

namespace fs = std::filesystem;

namespace {

// status is the child's exit code, or -1 when the pipe failed or the child did not exit normally;
// 127 means execv failed.
struct Ran {
  int status;
  std::string out;
};

// Runs a program with the test's environment; its exit status and standard output.
Ran run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    // args[0] must be a full path, since execv does no PATH search. The pointers stay valid
    // because argv outlives the exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // read reaches EOF only once the child exits. This works because the parent closed its own write
  // end first; otherwise the loop would block forever.
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class SmAuthorize : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is keyed by pid, and remove_all clears anything left by an earlier run with
    // the same pid.
    dir_ = fs::temp_directory_path() / ("sm-authorize-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ZORV_STANDIN_DIR", (dir_ / "standin").c_str(), 1);
    start_bus();
  }
  // stop_ is set and the service thread joined before the daemon is killed. The thread waits at
  // most 0.1 s per turn, so join returns soon after.
  void TearDown() override {
    stop_ = true;
    if (service_.joinable()) service_.join();
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Forks a private dbus-daemon and reads the first line it prints, its address. That read blocks
  // until the daemon is listening.
  void start_bus() {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    std::string address = "--address=unix:path=" + (dir_ / "bus").string();
    bus_pid_ = ::fork();
    if (bus_pid_ == 0) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", address.c_str(), "--nofork",
               "--nopidfile", "--nosyslog", "--print-address", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string line;
    char c;
    while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipefd[0]);
    // An empty line means the daemon's output closed without an address, for example after execlp
    // failed and the child exited 127.
    ASSERT_FALSE(line.empty()) << "dbus-daemon did not start";
    // The private address is exported as the system bus, so sd_bus_open_system in the tool, which
    // inherits this environment, reaches this daemon.
    address_ = line;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  // Serves both sm methods. It records "member exe", where exe is the sender's /proc/pid/exe
  // target, or "?" if the creds query fails. It then replies with the current reply_ value.
  static int answer(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<SmAuthorize*>(self_ptr);
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    std::string exe = "?";
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID, &creds) >= 0 &&
        sd_bus_creds_get_pid(creds, &pid) >= 0) {
      std::error_code ec;
      exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }
    sd_bus_creds_unref(creds);
    {
      // The handler runs on the service thread while calls() reads on the test thread, hence the
      // mutex.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(sd_bus_message_get_member(m)) + " " + exe);
    }
    return sd_bus_reply_method_return(m, "i", self->reply_.load());
  }

  // Serves com.vardo.PexarScene on the private bus until the test ends.
  void serve() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("InitSmPolicy", "", "i", answer, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ClearSmPolicy", "", "i", answer, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, address_.c_str()), 0);
    // Makes the connection a bus client that sends Hello, which request_name needs before it can
    // own the service name.
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    ASSERT_GE(sd_bus_add_object_vtable(bus, nullptr, "/com/vardo/PexarScene", "com.vardo.PexarScene",
                                       vtable, this),
              0);
    ASSERT_GE(sd_bus_request_name(bus, "com.vardo.PexarScene", 0), 0);
    // The thread owns bus. A positive process result means more work may be queued, so it loops at
    // once; 0 waits up to 100000 µs.
    service_ = std::thread([this, bus] {
      while (!stop_) {
        int r = sd_bus_process(bus, nullptr);
        if (r == 0) sd_bus_wait(bus, 100000);
        if (r < 0) break;
      }
      sd_bus_flush_close_unref(bus);
    });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string journal() {
    return standin::read_file((dir_ / "standin" / "journal").string()).value_or("");
  }

  fs::path dir_;
  pid_t bus_pid_ = -1;
  std::string address_;
  std::thread service_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reply_{0};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(SmAuthorize, CallsTheSmSwitchAndExitsWithTheReply) {
  serve();
  EXPECT_EQ(run({SM_AUTHORIZE_BIN, "init"}).status, 0);
  // Atomic, because the handler reads it on the service thread.
  reply_ = 3;
  Ran clear = run({SM_AUTHORIZE_BIN, "--timeout", "120", "clear"});
  EXPECT_EQ(clear.status, 3);
  EXPECT_EQ(clear.out, "3\n");
  // /proc exe holds the resolved path, so the expected caller is the canonical binary path.
  std::string tool = fs::canonical(SM_AUTHORIZE_BIN).string();
  EXPECT_EQ(calls(), (std::vector<std::string>{"InitSmPolicy " + tool, "ClearSmPolicy " + tool}));
  EXPECT_EQ(journal(), "sm-authorize InitSmPolicy result=0\nsm-authorize ClearSmPolicy result=3\n");
}

// The daemon still replies 0 and the journal records result=0; only the exit status becomes 7.
TEST_F(SmAuthorize, ScriptedExitStatusReplacesTheReply) {
  serve();
  fs::create_directories(dir_ / "standin" / "results");
  ASSERT_TRUE(standin::write_file((dir_ / "standin" / "results" / "sm-authorize").string(), "7\n"));
  EXPECT_EQ(run({SM_AUTHORIZE_BIN, "init"}).status, 7);
  EXPECT_EQ(journal(), "sm-authorize InitSmPolicy result=0\n");
}

TEST_F(SmAuthorize, ReportsACallThatCannotBeMade) {
  // Without serve() no one owns com.vardo.PexarScene. Below are usage errors: no command, unknown
  // command, a non-numeric timeout, and call without SYMBOL.
  EXPECT_EQ(run({SM_AUTHORIZE_BIN, "init"}).status, 69);  // nobody owns the name
  EXPECT_EQ(journal(), "sm-authorize InitSmPolicy error=org.freedesktop.DBus.Error.ServiceUnknown\n");
  for (auto args : std::vector<std::vector<std::string>>{
           {SM_AUTHORIZE_BIN}, {SM_AUTHORIZE_BIN, "start"}, {SM_AUTHORIZE_BIN, "--timeout", "x", "init"},
           {SM_AUTHORIZE_BIN, "call", "lib"}})
    EXPECT_EQ(run(args).status, 64) << args.back();
}

TEST_F(SmAuthorize, CallsALibraryFunctionAsTheTool) {
  // The library journals its own line before the tool's. -ENOENT is -2, whose low eight bits give
  // exit status 254.
  Ran r = run({SM_AUTHORIZE_BIN, "call", EXECTL_WLIST_LIB, "exectl_wlist_delete", "/nonexistent"});
  EXPECT_EQ(r.status, 254);  // -ENOENT
  EXPECT_EQ(r.out, std::to_string(-ENOENT) + "\n");
  EXPECT_EQ(journal(),
            "libpexar2_exectl_wlist exectl_wlist_delete /nonexistent\n"
            "sm-authorize exectl_wlist_delete /nonexistent result=-2\n");
  // A missing symbol means the call cannot be made, which gives 69.
  EXPECT_EQ(run({SM_AUTHORIZE_BIN, "call", EXECTL_WLIST_LIB, "no_such_symbol"}).status, 69);
}

}  // namespace
