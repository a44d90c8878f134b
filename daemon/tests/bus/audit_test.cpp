// The audit method: records from any caller, each traced to its sender, an
// unverified one marked as such.
#include <unistd.h>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;

class AuditMethod : public DaemonOnBusTest {};

TEST_F(AuditMethod, RecordsOfRefusedCallersAreKeptWithTheirSender) {
  sandbox::SyslogCatcher log;
  sandbox::clear_journal();
  // uid 1000 is refused by every changing method, yet its audit records count.
  auto r = client({"PexarLogV2ForScene", "i:-7", "s:Add", "s:exectl wlist", "s:"}, 1000u);
  EXPECT_EQ(r.out, "empty\n") << r.err;
  EXPECT_EQ(sandbox::journal(),
            std::vector<std::string>{"libpexar_log pexar_log_v2_for_scene -7 Add exectl\\swlist \"\""});
  auto lines = lines_starting(log, 6, "audit record from ProcessInfo(");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(", \"" + kClient + "\", 1000): level -7, op \"Add\", obj \"exectl wlist\", msg \"\""),
            std::string::npos)
      << line;
}

// A record whose sender the identity checks cannot vouch for is kept all the
// same, marked as coming from an unverified sender: one whose connecting process
// is gone, and one whose connection was handed on by a process that kept its
// socket across an exec (not close-on-exec).
TEST_F(AuditMethod, RecordOfAnUnverifiedSenderIsKeptAndMarked) {
  struct Case {
    std::vector<std::string> how;
    std::string reason;
  };
  const std::string orphan_out = "/run/orphan.out";
  const Case cases[] = {
      {{"--orphan", orphan_out}, "error when get exe path by pid"},
      {{"--lend", kClient, "--keep-fd"}, "holds no bus connection of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how[0]);
    sandbox::SyslogCatcher log;
    sandbox::clear_journal();
    std::vector<std::string> args = c.how;
    for (const char* a : {"PexarLogV2ForScene", "i:1", "s:Add", "s:obj", "s:kept"}) args.push_back(a);
    ::unlink(orphan_out.c_str());
    auto r = client(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The reply comes once the record has been handed on; the orphan writes it to its file.
    std::string reply = r.out;
    if (c.how[0] == "--orphan")
      sandbox::await([&] { return (reply = sandbox::read_file(orphan_out).value_or("")) == "empty\n"; });
    EXPECT_EQ(reply, "empty\n");
    auto lines = await_lines(log, 6, "audit record from ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("audit record from unverified sender :")) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("): level 1, op \"Add\", obj \"obj\", msg \"kept\"")) << lines[0];
    EXPECT_EQ(sandbox::journal(), std::vector<std::string>{"libpexar_log pexar_log_v2_for_scene 1 Add obj kept"});
  }
}
