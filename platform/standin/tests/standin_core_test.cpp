#include "standin/standin.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <thread>

namespace fs = std::filesystem;

class StandinCore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("standin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("ZORV_STANDIN_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StandinCore, JournalKeepsOneCallPerLineWithEscapedArguments) {
  standin::journal("libx", "f", {"a b", "line\nbreak", "", "back\\slash"});
  standin::journal("libx", "g", {});
  EXPECT_EQ(*standin::read_file((dir_ / "journal").string()),
            "libx f a\\sb line\\nbreak \"\" back\\\\slash\nlibx g\n");
}

TEST_F(StandinCore, ScriptedResultsAreConsumedInOrderAndTheLastOneStays) {
  EXPECT_EQ(standin::scripted("h", 7), 7);
  fs::create_directories(dir_ / "results");
  ASSERT_TRUE(standin::write_file((dir_ / "results" / "h").string(), "-1\n0x10\n3\n"));
  EXPECT_EQ(standin::scripted("h", 7), -1);
  EXPECT_EQ(standin::scripted("h", 7), 16);
  EXPECT_EQ(standin::scripted("h", 7), 3);
  EXPECT_EQ(standin::scripted("h", 7), 3);
}

// A call reading its result from a named pipe holds no other call: another
// function's result is read and journaled meanwhile. What the pipe brings beyond
// the first line stays for the next calls.
TEST_F(StandinCore, AResultFromAPipeHoldsOnlyItsOwnCall) {
  fs::create_directories(dir_ / "results");
  const std::string pipe = (dir_ / "results" / "held").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(standin::write_file((dir_ / "results" / "other").string(), "4\n"));
  auto held = std::async(std::launch::async, [] { return standin::scripted("held", 7); });
  int writer = -1;  // opens once the held call reads the pipe
  for (int i = 0; i < 300000 && writer < 0; ++i) {
    writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(writer, 0);

  auto other = std::async(std::launch::async, [] {
    standin::journal("libx", "other", {});
    return standin::scripted("other", 7);
  });
  const bool answered = other.wait_for(std::chrono::minutes(5)) == std::future_status::ready;
  ASSERT_EQ(::write(writer, "2\n5\n", 4), 4);
  ::close(writer);
  EXPECT_TRUE(answered) << "held by the pipe's reader";
  EXPECT_EQ(other.get(), 4);
  EXPECT_EQ(held.get(), 2);
  EXPECT_EQ(standin::scripted("held", 7), 5);
}

// What a process of another user gets when it tries to take the lock at `path`.
enum class Stranger { CannotOpen, CannotLock, TookTheLock };

void PrintTo(Stranger s, std::ostream* os) {
  *os << (s == Stranger::CannotOpen ? "cannot open it" : s == Stranger::CannotLock ? "cannot lock it" : "took the lock");
}

Stranger lock_as_uid_1000(const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(1000) != 0 || ::setuid(1000) != 0) ::_exit(100);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(static_cast<int>(Stranger::CannotOpen));
    ::_exit(static_cast<int>(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? Stranger::TookTheLock : Stranger::CannotLock));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 100) << "could not become uid 1000";
  return static_cast<Stranger>(WEXITSTATUS(status));
}

// The stand-ins' locks are root's alone: a user who could hold one would stall
// every stand-in call the daemon makes. Both the lock that every call takes and a
// state file's lock, made afresh and left from before with a wider mode.
TEST_F(StandinCore, AnotherUserCannotTakeTheLocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::create_directories(dir_ / "state");
  std::ofstream(dir_ / "state" / "old.lock").put('\n');
  fs::permissions(dir_ / "state" / "old.lock", fs::perms(0644));
  fs::permissions(dir_, fs::perms(0755));

  standin::journal("libx", "f", {});
  { standin::StateLock fresh("fresh"); }
  { standin::StateLock old("old"); }
  for (const fs::path& lock : {dir_ / ".lock", dir_ / "state" / "fresh.lock", dir_ / "state" / "old.lock"}) {
    ASSERT_TRUE(fs::exists(lock)) << lock;
    EXPECT_EQ(lock_as_uid_1000(lock), Stranger::CannotOpen) << lock;
  }
}
