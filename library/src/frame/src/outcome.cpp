#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

void log_error_chain(Services& s, const Error& e) { s.write_syslog(kLevelError, error_chain_line(e)); }

void put_back_after_failure(Services& s) {
  for (const auto& file : s.put_back_saved_files()) {
    if (!file.outcome) {
      s.write_syslog(kLevelError, "failed to put back " + file.path + " after the change failed: " +
                                      error_chain_line(file.outcome.error()));
    } else if (*file.outcome) {
      s.write_syslog(kLevelInfo, "put back " + file.path + " as it was before the change that failed");
    } else {
      s.write_syslog(kLevelWarning,
                     "left " + file.path + " as it is: another writer saved it after the change that failed");
    }
  }
}

int failure_code(Services& s, const Error& e) {
  log_error_chain(s, e);
  put_back_after_failure(s);
  return root_cause_code(e);
}

std::string audit_failure_message(const Error& e) { return e.message() + ", operation failed"; }

void send_audit_message(Services& s, int level, LogObject object, LogOperation operation, std::string_view message) {
  (void)s.pexar_log_v2_for_scene(level, log_operation_name(operation), log_object_name(object), message);
}

void send_audit_record(Services& s, LogObject object, LogOperation operation, const Error* failure) {
  if (failure == nullptr) {
    send_audit_message(s, kAuditSuccess, object, operation, "operation success");
  } else {
    send_audit_message(s, kAuditFailure, object, operation, audit_failure_message(*failure));
  }
}

}  // namespace pexar::lib
