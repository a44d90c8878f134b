// How the outcome of an export becomes its C return code.
//
// The plain conversions write a failure's chain to the system log (one level-4
// line) and map it by its root cause: a SceneError root gives its kind's code,
// any other root 1; success gives 0 and whatever value it carried is dropped.
// The audited conversions first send the outcome to the daemon's audit log
// (level 1 "operation success", or level 3 with the outermost text of the chain
// followed by ", operation failed"); an audit record that cannot be delivered is
// dropped and never changes the code.
#pragma once

#include <string>
#include <string_view>

#include <pexar/error/codes.hpp>
#include <pexar/error/error.hpp>
#include <pexar/log/syslog.hpp>

#include "pexar/lib/services.hpp"
#include "pexar/lib/tables.hpp"

namespace pexar::lib {

// C return codes.
inline constexpr int kCodeSuccess = 0;
inline constexpr int kCodeInvalidArgument = -1;
inline constexpr int kCodePermissionDenied = -4;
// Any other failure of the library's own kinds.
inline constexpr int kCodeFailed = -100;
// The code of a failure whose root cause is not one of the library's kinds.
inline constexpr int kCodeForeignFailure = 1;

// What the body of a changing export ends in: a code of its own, returned as it is
// (refused or unconvertible arguments, a scene file that cannot be chosen, a value
// refused before it is stored: no audit record), or the outcome of the change
// itself.
using ChangeOutcome = Expected<Result<void>, int>;
inline Unexpected<int> early(int code) { return {code}; }

// Log levels of the system log writer.
inline constexpr int kLevelInfo = static_cast<int>(log::LogLevel::Info);
inline constexpr int kLevelWarning = static_cast<int>(log::LogLevel::Warning);
inline constexpr int kLevelError = static_cast<int>(log::LogLevel::Error);

// Audit record levels.
inline constexpr int kAuditSuccess = 1;
inline constexpr int kAuditFailure = 3;

// The chain of an error as one level-4 line.
void log_error_chain(Services& s, const Error& e);

// Logs the chain and answers the root cause's code.
int failure_code(Services& s, const Error& e);

template <class T>
int to_code(Services& s, const Result<T>& outcome) {
  return outcome ? 0 : failure_code(s, outcome.error());
}
inline int error_to_code(Services& s, const Result<void>& outcome) { return to_code(s, outcome); }
inline int int_result_to_code(Services& s, const Result<std::int32_t>& outcome) {
  return to_code(s, outcome);
}
inline int result_to_code(Services& s, const Result<std::string>& outcome) {
  return to_code(s, outcome);
}

// The message of an audit record for a failure.
std::string audit_failure_message(const Error& e);

// Sends one audit record for the outcome (nullptr: success) and forgets whether it
// arrived.
void send_audit_record(Services& s, LogObject object, LogOperation operation, const Error* failure);
// Sends one audit record with a message of its own, and forgets whether it arrived.
void send_audit_message(Services& s, int level, LogObject object, LogOperation operation, std::string_view message);

template <class T>
int audit_to_code(Services& s, const Result<T>& outcome, LogObject object, LogOperation operation) {
  send_audit_record(s, object, operation, outcome ? nullptr : &outcome.error());
  return to_code(s, outcome);
}
inline int audit_error_to_code(Services& s, const Result<void>& outcome, LogObject object,
                               LogOperation operation) {
  return audit_to_code(s, outcome, object, operation);
}
// The whitelist batch functions' form and the device-id form: the integer of a
// success is not passed on.
inline int audit_result_to_code(Services& s, const Result<std::int32_t>& outcome, LogObject object,
                                LogOperation operation) {
  return audit_to_code(s, outcome, object, operation);
}
inline int audit_int_result_to_code(Services& s, const Result<std::int32_t>& outcome,
                                    LogObject object, LogOperation operation) {
  return audit_to_code(s, outcome, object, operation);
}

}  // namespace pexar::lib
