#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

void log_error_chain(Services& s, const Error& e) { s.write_syslog(kLevelError, error_chain_line(e)); }

int failure_code(Services& s, const Error& e) {
  log_error_chain(s, e);
  return root_cause_code(e);
}

std::string audit_failure_message(const Error& e) { return e.message() + ", operation failed"; }

void send_audit_record(Services& s, LogObject object, LogOperation operation, const Error* failure) {
  const std::string op = log_operation_name(operation);
  const std::string obj = log_object_name(object);
  if (failure == nullptr) {
    (void)s.pexar_log_v2_for_scene(kAuditSuccess, op, obj, "operation success");
  } else {
    (void)s.pexar_log_v2_for_scene(kAuditFailure, op, obj, audit_failure_message(*failure));
  }
}

}  // namespace pexar::lib
