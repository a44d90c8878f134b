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
  Result<void> pexar_log_v2_for_scene(std::int32_t level, std::string_view op, std::string_view obj,
                                      std::string_view msg) override {
    return real.pexar_log_v2_for_scene(level, op, obj, msg);
  }

  Result<scene::Policy> load_policy(const std::string& f) override { return real.load_policy(f); }
  Result<scene::PolicyPath> load_caller_policy(const std::string& p) override { return real.load_caller_policy(p); }
  Result<void> save_policy(const std::string& f, const std::string& c, const scene::Policy& p) override {
    return real.save_policy(f, c, p);
  }
  Result<void> save_json(const std::string& f, const scene::Policy& p) override { return real.save_json(f, p); }
  Result<void> save_convert_policy(const std::string& c, const scene::Policy& p, bool sync) override {
    return real.save_convert_policy(c, p, sync);
  }
  Result<void> save_caller_policy(const std::string& f, const scene::PolicyPath& p) override {
    return real.save_caller_policy(f, p);
  }
  Result<bool> is_sm_enabled(bool u) override { return real.is_sm_enabled(u); }
  Result<std::int32_t> zorv_get_status() override { return real.zorv_get_status(); }
  Result<void> zorv_set_status_permanent(std::int32_t s) override { return real.zorv_set_status_permanent(s); }
  Result<void> zorv_set_status_temporary(std::int32_t s) override { return real.zorv_set_status_temporary(s); }
  Result<void> compile_init_policy() override { return real.compile_init_policy(); }
  Result<std::int32_t> tdv_get_permission_bypid(std::uint32_t pid, std::uint32_t t) override {
    return real.tdv_get_permission_bypid(pid, t);
  }
  Result<void> update_exectl_strategy_state(const std::string& f, const std::string& d) override {
    return real.update_exectl_strategy_state(f, d);
  }
  Result<void> exectl_xattr_set(std::string_view path) override { return real.exectl_xattr_set(path); }
  Result<std::int32_t> exectl_xattr_multi_set(const std::vector<std::string>& paths) override { return real.exectl_xattr_multi_set(paths); }
  Result<void> exectl_xattr_set_for_dir(std::string_view dir) override { return real.exectl_xattr_set_for_dir(dir); }
  Result<void> exectl_xattr_clear(std::string_view path) override { return real.exectl_xattr_clear(path); }
  Result<std::int32_t> exectl_xattr_multi_clear(const std::vector<std::string>& paths) override { return real.exectl_xattr_multi_clear(paths); }
  Result<void> exectl_xattr_clear_for_dir(std::string_view dir) override { return real.exectl_xattr_clear_for_dir(dir); }
  Result<void> exectl_wlist_add(std::string_view path) override { return real.exectl_wlist_add(path); }
  Result<std::int32_t> exectl_wlist_multi_add(const std::vector<std::string>& paths) override { return real.exectl_wlist_multi_add(paths); }
  Result<std::int32_t> exectl_wlist_add_by_dir(std::string_view dir) override { return real.exectl_wlist_add_by_dir(dir); }
  Result<void> exectl_wlist_update(std::string_view path) override { return real.exectl_wlist_update(path); }
  Result<std::int32_t> exectl_wlist_multi_update(const std::vector<std::string>& paths) override { return real.exectl_wlist_multi_update(paths); }
  Result<std::int32_t> exectl_wlist_update_by_dir(std::string_view dir) override { return real.exectl_wlist_update_by_dir(dir); }
  Result<void> exectl_wlist_delete(std::string_view path) override { return real.exectl_wlist_delete(path); }
  Result<std::int32_t> exectl_wlist_multi_delete(const std::vector<std::string>& paths) override { return real.exectl_wlist_multi_delete(paths); }
  Result<std::int32_t> exectl_wlist_delete_by_dir(std::string_view dir) override { return real.exectl_wlist_delete_by_dir(dir); }
  Result<void> exectl_wlist_change_status(std::string_view path, std::int32_t status) override { return real.exectl_wlist_change_status(path, status); }
  Result<void> exectl_wlist_multi_change_status(const std::vector<std::string>& paths, std::int32_t status) override { return real.exectl_wlist_multi_change_status(paths, status); }
  Result<std::vector<bus::FileEntry>> exectl_wlist_load_all() override { return real.exectl_wlist_load_all(); }
  Result<std::vector<bus::FileEntry>> exectl_wlist_load(std::string_view key) override { return real.exectl_wlist_load(key); }
  Result<bus::FileEntry> exectl_wlist_load_by_path(std::string_view path) override { return real.exectl_wlist_load_by_path(path); }
  Result<std::string> exectl_wlist_get_hash_by_path(std::string_view path) override { return real.exectl_wlist_get_hash_by_path(path); }
  Result<std::string> exectl_xattr_get(std::string_view path) override { return real.exectl_xattr_get(path); }
  void write_stderr(std::string_view t) override { real.write_stderr(t); }
  std::uint32_t own_pid() override { return real.own_pid(); }
  Result<std::string> own_program() override { return real.own_program(); }
  uid_t effective_uid() override { return real.effective_uid(); }
  gid_t effective_gid() override { return real.effective_gid(); }
  std::vector<std::string> environment_names() override { return real.environment_names(); }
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
