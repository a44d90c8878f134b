/*
 * Turns errors into syslog lines, C codes and audit records through Services. failure_code logs
 * the whole error chain and returns the code of its root cause, and send_audit_record sends a
 * success or failure record depending on whether a failure is given.
 */
#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

void log_error_chain(Services& s, const Error& e) { s.write_syslog(kLevelError, error_chain_line(e)); }

int failure_code(Services& s, const Error& e) {
  log_error_chain(s, e);
  return root_cause_code(e);
}

std::string audit_failure_message(const Error& e) { return e.message() + ", operation failed"; }

// The logger's return value is discarded, so a failed audit send never changes the caller's
// result.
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
