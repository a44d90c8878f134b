/*
 * Checks the syslog writer against real Unix sockets bound in a temporary directory made for each
 * test. SocketDir creates the directory in SetUp and records every socket it binds. TearDown
 * closes those sockets and removes the directory, and the helpers read back what the writer sent
 * without blocking on datagrams. The format tests call the pure functions with fixed times. The
 * socket tests cover datagram and stream delivery, the path search, a receiver that stops reading
 * and the messages on standard error.
 */
#include <pexar/log/syslog.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace pexar::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A temporary directory holding the sockets a test binds.
class SocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pexar-syslog-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the directory name is read back from tmpl.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Closing every recorded socket before removing the directory covers sockets a test never
    // closed itself.
    for (int fd : fds_) ::close(fd);
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Binds a socket of `type` at `p`; a stream socket listens.
  int bind_socket(int type, const std::string& p) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf cuts a long path to fit sun_path instead of writing past it.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      // A listening socket queues the writer's connection, so the writer can finish before the
      // test accepts it.
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    fds_.push_back(fd);
    return fd;
  }

  // Leaves a socket file behind with nobody reading it: connecting is refused.
  void dead_socket(const std::string& p) {
    // Closing the only socket leaves its file on disk, so a later connect finds the path but is
    // refused, which is not ENOENT.
    int fd = bind_socket(SOCK_DGRAM, p);
    ::close(fd);
    // Removed from fds_ so TearDown does not close the number a second time.
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  }

  static std::string recv_datagram(int fd) {
    char buf[65536];
    // MSG_DONTWAIT makes an empty queue return "<nothing>" at once instead of blocking the test.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
  }

  static std::string read_stream(int listen_fd) {
    int c = ::accept(listen_fd, nullptr, nullptr);
    EXPECT_GE(c, 0);
    std::string all;
    char buf[4096];
    // Reads until end of file, which comes once the writer's descriptor has been closed.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(c);
    return all;
  }

  fs::path dir_;
  std::vector<int> fds_;
};

TEST(SyslogFormatTest, PriorityByLevel) {
  const std::vector<std::pair<int, int>> cases = {{4, 43}, {3, 44}, {2, 45}, {1, 46},
                                                  {0, 47}, {5, 47}, {-1, 47}};
  for (auto [level, prio] : cases) EXPECT_EQ(syslog_priority(level), prio) << level;
}

TEST(SyslogFormatTest, LineLayoutWithZeroPaddedDayInUtc) {
  // 5 December 2024, 14:03:09 UTC.
  auto when = sys_days{year{2024} / December / 5} + hours{14} + minutes{3} + seconds{9};
  EXPECT_EQ(syslog_timestamp(when), "Dec 05 14:03:09");
  EXPECT_EQ(format_syslog_line(4, "permission denied by caller env", when, 1234),
            "<43>Dec 05 14:03:09 pexar-scene[1234]: permission denied by caller env");
  auto jan = sys_days{year{2023} / January / 31} + hours{0} + minutes{0} + seconds{0};
  EXPECT_EQ(syslog_timestamp(jan), "Jan 31 00:00:00");
  // The message goes out unchanged, line feeds included.
  EXPECT_EQ(format_syslog_line(1, "a\n\nCaused by:\n    b", jan, 7),
            "<46>Jan 31 00:00:00 pexar-scene[7]: a\n\nCaused by:\n    b");
}

std::regex line_pattern(int prio, const std::string& msg) {
  // The time is taken when the line is sent, so only its shape is checked; the process id is the
  // test's own.
  return std::regex("<" + std::to_string(prio) + ">(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                    "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] pexar-scene\\[" +
                    std::to_string(::getpid()) + "\\]: " + msg);
}

TEST_F(SocketDir, DatagramSocketGetsOneDatagram) {
  int fd = bind_socket(SOCK_DGRAM, path("log"));
  std::string p = path("log");
  std::vector<std::string_view> paths = {p};
  struct Case {
    int level;
    int prio;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{{4, 43, "permission denied by caller env"},
                                         {1, 46, "info line"},
                                         {3, 44, "multi\nline\nmessage"}}) {
    // Each call must leave exactly one datagram, which is read back before the next case.
    write_syslog_via(paths, c.level, c.msg);
    std::string got = recv_datagram(fd);
    EXPECT_TRUE(std::regex_match(got, line_pattern(c.prio, c.msg))) << got;
  }
}

TEST_F(SocketDir, MissingPathsFallThroughToTheNext) {
  // The first two names are never bound, so each connect fails with ENOENT and the search goes on
  // to the third.
  std::string missing1 = path("dev-log"), missing2 = path("run-syslog"), third = path("run-log");
  int fd = bind_socket(SOCK_DGRAM, third);
  std::vector<std::string_view> paths = {missing1, missing2, third};
  EXPECT_EQ(send_syslog_line(paths, "hello"), std::nullopt);
  EXPECT_EQ(recv_datagram(fd), "hello");
}

TEST_F(SocketDir, StreamSocketGetsTheLineAndOneNul) {
  std::string p = path("log");
  int fd = bind_socket(SOCK_STREAM, p);
  std::vector<std::string_view> paths = {p};
  write_syslog_via(paths, 4, "over a stream");
  std::string got = read_stream(fd);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\0');
  got.pop_back();
  EXPECT_TRUE(std::regex_match(got, line_pattern(43, "over a stream"))) << got;
  // A line longer than one write buffer arrives whole.
  std::string big(20000, 'x');
  EXPECT_EQ(send_syslog_line(paths, big), std::nullopt);
  // The second send makes a new connection, so read_stream accepts again on the same listening
  // socket.
  EXPECT_EQ(read_stream(fd), big + std::string(1, '\0'));
}

TEST_F(SocketDir, RefusedPathEndsTheSearch) {
  std::string dead = path("dead"), live = path("live");
  dead_socket(dead);
  int fd = bind_socket(SOCK_DGRAM, live);
  std::vector<std::string_view> paths = {dead, live};
  auto why = send_syslog_line(paths, "lost");
  ASSERT_TRUE(why.has_value());
  // The reason names the refused path, and the live path after it receives nothing.
  EXPECT_NE(why->find(dead), std::string::npos) << *why;
  EXPECT_EQ(recv_datagram(fd), "<nothing>");

  ::testing::internal::CaptureStderr();
  write_syslog_via(paths, 4, "lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(err.rfind("err: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(recv_datagram(fd), "<nothing>");
}

TEST_F(SocketDir, AReceiverThatStopsReadingDoesNotHangTheWriter) {
  std::string p = path("log");
  int fd = bind_socket(SOCK_DGRAM, p);
  // Asks for the smallest receive buffer, so the queue fills after few datagrams.
  int small = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<std::string_view> paths = {p};
  // Nobody reads: the receiver's queue fills, after which each line fails
  // instead of blocking for ever.
  std::optional<std::string> why;
  // Up to 200 lines of 512 bytes; the loop stops at the first failure, which the send timeout
  // turns into an error instead of a wait.
  for (int i = 0; i < 200 && !why; ++i) why = send_syslog_line(paths, std::string(512, 'x'));
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("failed to send syslog line"), std::string::npos) << *why;
}

TEST_F(SocketDir, NoSocketAtAllWritesErrToStandardError) {
  std::string a = path("a"), b = path("b"), c = path("c");
  std::vector<std::string_view> paths = {a, b, c};
  ::testing::internal::CaptureStderr();
  write_syslog_via(paths, 4, "dropped");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("err: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  // The dropped message itself must not appear on standard error.
  EXPECT_EQ(err.find("dropped"), std::string::npos);
}

TEST(SyslogFormatTest, OutsideTextIsEscapedToStayOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/pexar-scene/a.json", "/etc/pexar-scene/a.json"},
      {"a\n<11>Dec 14 10:00:00 pexar-scene[1]: forged", "a\\n<11>Dec 14 10:00:00 pexar-scene[1]: forged"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_for_log(in), want) << in;
}

}  // namespace
}  // namespace pexar::log
