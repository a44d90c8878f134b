// What no caller can do to the service as a whole: make it send a reply the bus
// refuses, make it decode a huge argument before the caller is checked, or write a
// record of its own into the system log; how a reply too large for one write goes
// out; and what the service does when it loses the bus or its connection watch.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
namespace fs = std::filesystem;

namespace {

using Limits = DaemonOnBusTest;

// Just over the bus's 32 MiB message limit.
constexpr std::size_t kOversized = 33u * 1024 * 1024;

#ifdef SYS_poll
constexpr long kPollNumber = SYS_poll;
#else
constexpr long kPollNumber = -2;  // only ppoll on this architecture
#endif

// A copy (pidfd_getfd) of the bus socket that thread `watch` of process `pid`
// polls, its only socket beside a wake-up counter: the second entry of the
// pollfd array whose address its poll() got, read while it waits there (the
// array, on the stack of its loop, names the same two descriptors for the
// watch's whole life). -1 when not found within minutes.
int watch_socket(pid_t pid, pid_t watch) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(watch);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    // "NR ARG0 ARG1 ...", or "running" while it is not in a system call.
    std::istringstream call(sandbox::read_file(task + "/syscall").value_or(""));
    long nr = -1;
    unsigned long fds = 0, count = 0;
    if (call >> nr >> std::hex >> fds >> count && (nr == SYS_ppoll || nr == kPollNumber) && count == 2) {
      pollfd polled[2] = {};
      const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
      const bool read = mem >= 0 && ::pread(mem, polled, sizeof polled, static_cast<off_t>(fds)) ==
                                        static_cast<ssize_t>(sizeof polled);
      if (mem >= 0) ::close(mem);
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      const int copy = read && pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, polled[1].fd, 0)) : -1;
      if (pidfd >= 0) ::close(pidfd);
      struct stat st{};
      if (copy >= 0 && ::fstat(copy, &st) == 0 && S_ISSOCK(st.st_mode)) return copy;
      if (copy >= 0) ::close(copy);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

}  // namespace

TEST_F(Limits, ReplyLargerThanTheBusAllowsIsRefusedAndTheServiceGoesOn) {
  const std::string big = "/etc/pexar-scene/scene/big.json";
  sandbox::write_file(big, std::string(kOversized, 'a'));
  sandbox::SyslogCatcher log;
  for (std::optional<unsigned> uid : {std::optional<unsigned>(), std::optional<unsigned>(1000u)}) {
    auto r = client({"LoadJson", "s:" + big}, uid);
    EXPECT_EQ(failure_of(load_reply_of(r.out)), "3 reply too large for the bus") << r.out.substr(0, 200) << r.err;
  }
  // The file is not even read whole.
  auto lines = lines_starting(log, 3, "load_json: file is larger than a reply may be (");
  ASSERT_EQ(lines.size(), 2u) << everything_logged(log);
  // A list reply: the whitelist with 8,200 entries that take 4 KiB each on the
  // bus. Few entries with long paths: the work of a list grows with its
  // entries, and hundreds of thousands of them outlast the daemon's wait for a
  // whitelist query on a loaded machine (the query is then refused unsent).
  {
    fs::create_directories("/run/zorv-standin/state");
    std::ofstream wl("/run/zorv-standin/state/exectl_wlist");
    const std::string hash(64, 'f');
    const std::string dir = "/usr/lib/pexar-test/" + std::string(3966, 'd');  // paths of 4,000 bytes
    for (int i = 0; i < 8200; ++i) wl << dir << "/program-" << 10000 + i << ' ' << hash << " 1 1 1\n";
  }
  auto all = client({"ExectlWlistLoadAll"}, 1000u);
  EXPECT_EQ(all.out, "a(ssiii) 0\n") << all.err;
  // A refusal for any other reason is also an empty list: the line tells them apart.
  auto list_lines = lines_starting(log, 3, "exectl_wlist_load_all: reply of ");
  ASSERT_EQ(list_lines.size(), 1u) << everything_logged(log);
  EXPECT_NE(list_lines[0].find(" bytes exceeds the bus limit of "), std::string::npos) << list_lines[0];
  // Still on the bus and serving.
  EXPECT_TRUE(daemon_->running());
  sandbox::write_file("/etc/pexar-scene/scene/small.json", "{}");
  auto small = load_json("/etc/pexar-scene/scene/small.json");
  ASSERT_TRUE(small.has_value()) << small.error().to_string();
  EXPECT_EQ(failure_of(*small), "data");
}

// A reply the service's socket does not take whole (30 MiB, more than its send
// buffer holds) is written out at once, not when the next message reaches the
// service. Here the only messages the service can get are news of a
// connection joining or leaving the bus; the bus daemon sends such news to the
// caller too, ahead of anything the service writes after having it. So the
// reply comes before any such news.
TEST_F(Limits, AReplyTheSocketDidNotTakeWholeIsWrittenOutAtOnce) {
  const std::string large = "/etc/pexar-scene/scene/large.json";
  std::string content(30u * 1024 * 1024, ' ');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  sandbox::write_file(large, content);
  sandbox::write_file("/etc/pexar-scene/scene/small.json", "{}");
  auto conn = bus::Connection::open_system();
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  // A first call: the service has then heard of this connection, and the
  // service's thread that answered it (and answers the next) of its own.
  auto small = bus::call_method<bus::Bytes>(*conn, {}, "LoadJson", kTimeout, "/etc/pexar-scene/scene/small.json");
  ASSERT_TRUE(small.has_value()) << small.error().to_string();

  struct Seen {
    int news = 0;            // of connections joining or leaving the bus
    int news_before_reply = -1;
    bus::Message reply;
  } seen;
  ASSERT_GE(sd_bus_add_match(conn->get(), nullptr,
                             "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                             [](sd_bus_message*, void* s, sd_bus_error*) {
                               ++static_cast<Seen*>(s)->news;
                               return 0;
                             },
                             &seen),
            0);
  auto call = conn->new_method_call(bus::kServiceName, bus::kObjectPath, bus::kInterface, "LoadJson");
  ASSERT_TRUE(call.has_value() && call->append(large).has_value());
  ASSERT_GE(sd_bus_call_async(conn->get(), nullptr, call->get(),
                              [](sd_bus_message* m, void* s, sd_bus_error*) {
                                auto* seen = static_cast<Seen*>(s);
                                seen->news_before_reply = seen->news;
                                seen->reply = bus::Message::ref(m);
                                return 0;
                              },
                              &seen, static_cast<std::uint64_t>(kTimeout.count())),
            0);
  while (!seen.reply) {
    const int r = sd_bus_process(conn->get(), nullptr);
    ASSERT_GE(r, 0);
    if (r == 0) {
      ASSERT_GE(sd_bus_wait(conn->get(), UINT64_MAX), 0);
    }
  }
  ASSERT_FALSE(sd_bus_message_is_method_error(seen.reply.get(), nullptr))
      << sd_bus_message_get_error(seen.reply.get())->message;
  const void* bytes = nullptr;
  std::size_t size = 0;
  ASSERT_GE(sd_bus_message_read_array(seen.reply.get(), 'y', &bytes, &size), 0);
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  auto reply = bus::decode_load_json_reply(bus::Bytes(begin, begin + size));
  ASSERT_TRUE(reply.has_value());
  const auto* data = std::get_if<bus::LoadJsonData>(&*reply);
  ASSERT_NE(data, nullptr) << failure_of(*reply);
  EXPECT_TRUE(data->content == bus::Bytes(content.begin(), content.end())) << data->content.size() << " bytes";
  EXPECT_EQ(seen.news_before_reply, 0);
}

TEST_F(Limits, LostBusEndsTheServiceWithAFailureStatus) {
  sandbox::SyslogCatcher log;
  bus_->stop();
  EXPECT_EQ(daemon_->wait_for_exit(), std::optional<int>(1)) << daemon_->output();
  EXPECT_EQ(await_lines(log, 3, "lost the connection to the system bus: ").size(), 1u);
}

TEST_F(Limits, LostConnectionWatchEndsTheServiceWithAFailureStatus) {
  // Without its connection watch the daemon can judge no program grant: it
  // ends, as on a lost bus, for its supervisor to start it afresh. The watch's
  // socket is shut down from here (as root) through a copy of the daemon's
  // descriptor.
  const pid_t watch = thread_named(daemon_->pid(), "pexar-watch");
  ASSERT_GT(watch, 0) << "the daemon has no thread pexar-watch";
  const int socket = watch_socket(daemon_->pid(), watch);
  ASSERT_GE(socket, 0) << "the watch's socket was not found";
  sandbox::SyslogCatcher log;
  ASSERT_EQ(::shutdown(socket, SHUT_RDWR), 0) << std::strerror(errno);
  ::close(socket);
  EXPECT_EQ(daemon_->wait_for_exit(std::chrono::minutes(3)), std::optional<int>(1)) << daemon_->output();
  // The error it ends with, and its cause.
  for (const char* said : {"lost the connection watch\n", "lost the connection that follows the bus: "})
    EXPECT_NE(daemon_->output().find(said), std::string::npos) << daemon_->output();
  EXPECT_EQ(await_lines(log, 3, "lost the connection that follows the bus: ").size(), 1u) << everything_logged(log);
  EXPECT_EQ(await_lines(log, 3, "the connection watch ended: the service stops").size(), 1u)
      << everything_logged(log);
}

TEST_F(Limits, ListArgumentsAreReadOnlyForCheckedCallersAndOnlyUpToTheLimit) {
  const std::string list = "/run/paths.txt";
  {
    std::ofstream out(list);
    for (int i = 0; i <= 65536; ++i) out << "/usr/bin/p" << i << '\n';
  }
  // A refused caller gets its refusal: the list is never decoded.
  EXPECT_EQ(client({"ExectlWlistMultiAdd", "as@:" + list}, 1000u).out, "i 3\n");
  // A caller that passes gets an argument error past 65,536 entries.
  auto r = client({"ExectlWlistMultiAdd", "as@:" + list});
  EXPECT_EQ(r.out,
            "error org.freedesktop.DBus.Error.InvalidArgs: argument 'file_paths' holds more than 65536 entries\n");
  // A body that does not decode gets its error after the checks as well.
  EXPECT_EQ(client({"SaveAddon", "s:/etc/pexar-scene/x", "u:77", "ay:"}, 1000u).out, "i 3\n");
  EXPECT_EQ(client({"SaveAddon", "s:/etc/pexar-scene/x", "u:77", "ay:"}).out.rfind("error ", 0), 0u);
}

TEST_F(Limits, CallerTextInALogLineCannotStartAnotherRecord) {
  const std::string name = "/etc/pexar-scene/scene/evil\n<11>Dec 14 10:00:00 pexar-scene[1]: forged\x01";
  fs::create_symlink("/etc/passwd", name);
  sandbox::SyslogCatcher log;
  auto r = client({"LoadJson", "s:" + name}, 1000u);
  EXPECT_EQ(failure_of(load_reply_of(r.out)), "4 access denied: path traversal detected") << r.out;
  auto lines = await_lines(log, 3, "Path traversal detected: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Path traversal detected: /etc/pexar-scene/scene/evil\\n<11>Dec 14 10:00:00 pexar-scene[1]: forged\\x01"
            " resolved to /etc/passwd");
  std::size_t with_forged = 0;
  for (const auto& l : log.lines()) with_forged += l.message.find("forged") != std::string::npos;
  EXPECT_EQ(with_forged, 1u);
}
