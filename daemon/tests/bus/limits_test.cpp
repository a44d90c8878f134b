// What no caller can do to the service as a whole: make it send a reply the bus
// refuses, make it decode a huge argument before the caller is checked, or write a
// record of its own into the system log; and what the service does when it loses
// the bus.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
namespace fs = std::filesystem;

namespace {

using Limits = DaemonOnBusTest;

// Just over the bus's 32 MiB message limit.
constexpr std::size_t kOversized = 33u * 1024 * 1024;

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
  ASSERT_EQ(lines.size(), 2u);
  // A list reply: the whitelist with 260,000 entries.
  {
    fs::create_directories("/run/zorv-standin/state");
    std::ofstream wl("/run/zorv-standin/state/exectl_wlist");
    const std::string hash(64, 'f');
    for (int i = 0; i < 260000; ++i)
      wl << "/usr/lib/pexar-test/a-long-directory-name/and-a-long-program-name-" << i << ' ' << hash << " 1 1 1\n";
  }
  auto all = client({"ExectlWlistLoadAll"}, 1000u);
  EXPECT_EQ(all.out, "a(ssiii) 0\n") << all.err;
  auto list_lines = lines_starting(log, 3, "exectl_wlist_load_all: reply of ");
  ASSERT_EQ(list_lines.size(), 1u);
  EXPECT_NE(list_lines[0].find(" bytes exceeds the bus limit of "), std::string::npos) << list_lines[0];
  // Still on the bus and serving.
  EXPECT_TRUE(daemon_->running());
  sandbox::write_file("/etc/pexar-scene/scene/small.json", "{}");
  auto small = load_json("/etc/pexar-scene/scene/small.json");
  ASSERT_TRUE(small.has_value()) << small.error().to_string();
  EXPECT_EQ(failure_of(*small), "data");
}

TEST_F(Limits, LostBusEndsTheServiceWithAFailureStatus) {
  sandbox::SyslogCatcher log;
  bus_->stop();
  EXPECT_EQ(daemon_->wait_for_exit(), std::optional<int>(1)) << daemon_->output();
  EXPECT_EQ(await_lines(log, 3, "lost the connection to the system bus: ").size(), 1u);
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
