// Audit records of the library against the real daemon: the record reaches the
// platform's audit log before the library writes the failure's syslog line, and
// a record that cannot be delivered changes nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "effects.hpp"

namespace {

namespace sb = pexar::sandbox;
using namespace pexar;
using namespace pexar::lib;

const std::string kAuditLog = "/run/zorv-standin/state/audit.log";

// The product's services, watching the moment a syslog line is written.
class Observed final : public Services {
 public:
  Services& real = system_services();
  std::vector<std::pair<std::string, std::string>> lines;  // line, audit log at that moment

  void write_syslog(int level, std::string_view message) override {
    lines.emplace_back(std::string(message), sb::read_file(kAuditLog).value_or(""));
    real.write_syslog(level, message);
  }
  Result<bus::Value> call(const bus::MethodDef& m, const bus::Values& args) override { return real.call(m, args); }
  void write_stderr(std::string_view t) override { real.write_stderr(t); }
  std::uint32_t own_pid() override { return real.own_pid(); }
  Result<proc::ProgramIdentity> own_identity() override { return real.own_identity(); }
  uid_t real_uid() override { return real.real_uid(); }
  uid_t effective_uid() override { return real.effective_uid(); }
  gid_t effective_gid() override { return real.effective_gid(); }
  std::vector<std::string> environment_names() override { return real.environment_names(); }
  Result<std::optional<std::string>> user_name(uid_t uid) override { return real.user_name(uid); }
};

class AuditOnBus : public pexar::bustest::DaemonOnBusTest {
 protected:
  Observed services_;
  sb::SyslogCatcher syslog_;
};

TEST_F(AuditOnBus, RecordIsDeliveredBeforeTheSyslogLine) {
  const Error failure = Error(SceneError::value_already_exists("file_protect_list", "/etc/hosts"))
                            .context("when updating str list data");
  EXPECT_EQ(audit_error_to_code(services_, failure, LogObject::FilectlPath, LogOperation::Add), -2);
  // The stand-in writes each record as one line, blanks as "\s".
  const std::string record = "3\tAdd\tfilectl\\spath\twhen\\supdating\\sstr\\slist\\sdata,\\soperation\\sfailed\n";
  EXPECT_EQ(sb::read_file(kAuditLog).value_or(""), record);
  ASSERT_EQ(services_.lines.size(), 1u);
  EXPECT_EQ(services_.lines[0].first,
            "when updating str list data: value /etc/hosts already exists in file_protect_list");
  EXPECT_EQ(services_.lines[0].second, record);  // already in the audit log when the line was written

  EXPECT_EQ(audit_error_to_code(services_, ok(), LogObject::AccessctlCaller, LogOperation::Remove), 0);
  EXPECT_EQ(sb::read_file(kAuditLog).value_or(""), record + "1\tRemove\taccessctl\\scaller\toperation\\ssuccess\n");
  EXPECT_EQ(services_.lines.size(), 1u);  // success writes no line
}

// The texts of a record read back whole from the stand-in's escapes: blanks, tabs,
// newlines, backslashes and the other control bytes ("\xNN").
TEST_F(AuditOnBus, RecordTextsReadBackWhole) {
  const std::string context = "bell\a tab\t line\n back\\ del\x7f" "esc\x1b" "end";
  const Error failure = Error(SceneError::value_already_exists("file_protect_list", "/etc/hosts")).context(context);
  EXPECT_EQ(audit_error_to_code(services_, failure, LogObject::FilectlPath, LogOperation::Add), -2);
  EXPECT_EQ(pexar::effects::audit_records(),
            (std::vector<pexar::effects::AuditRecord>{
                {3, "Add", "filectl path", "bell\a tab\t line\n back\\ del\x7f" "esc\x1b" "end, operation failed"}}));
}

TEST_F(AuditOnBus, UndeliverableRecordChangesNothing) {
  const Error failure = Error(SceneError::permission_denied());
  const int with_daemon = audit_error_to_code(services_, failure, LogObject::ExectlWlist, LogOperation::Remove);
  daemon_.reset();
  const int without = audit_error_to_code(services_, failure, LogObject::ExectlWlist, LogOperation::Remove);
  EXPECT_EQ(with_daemon, -4);
  EXPECT_EQ(without, -4);
  ASSERT_EQ(services_.lines.size(), 2u);
  EXPECT_EQ(services_.lines[0].first, services_.lines[1].first);  // the same line, nothing more
  EXPECT_EQ(audit_error_to_code(services_, ok(), LogObject::Devctl, LogOperation::Add), 0);
  EXPECT_EQ(services_.lines.size(), 2u);
  int lines_received = 0;
  for (const auto& l : syslog_.lines())
    if (l.message == "not authorized, permission denied") ++lines_received;
  EXPECT_EQ(lines_received, 2);
}

}  // namespace
