// The audit method: records from any caller, each traced to its sender, none from
// a sender that cannot be identified.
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

TEST_F(AuditMethod, RecordOfAnUnidentifiableSenderIsDropped) {
  sandbox::SyslogCatcher log;
  sandbox::clear_journal();
  auto r = client({"--orphan", "/run/orphan.out", "PexarLogV2ForScene", "i:1", "s:Add", "s:obj", "s:forged"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = await_lines(log, 3, "pexar_log_v2_for_scene: failed to query dbus query sender: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("audit record dropped"), std::string::npos);
  EXPECT_TRUE(sandbox::journal().empty());
}
