// The platform's audit log, which only the daemon writes.
#pragma once

#include <string_view>

namespace pexar::daemon {

// Operation and object texts of the daemon's own audit records.
inline constexpr std::string_view kAuditOpSave = "Save";
inline constexpr std::string_view kAuditOpCompile = "Compile";
inline constexpr std::string_view kAuditOpSend = "Send";
inline constexpr std::string_view kAuditObjPolicy = "zorv policy";
inline constexpr std::string_view kAuditObjDynVar = "zorv dynamic variable";
inline constexpr std::string_view kAuditObjSection = "zorv section policy";

// Hands one record to the audit library (pexar_log_v2_for_scene) with copies of
// the texts, on a platform-call thread (platform_call.hpp); returns when the
// library has returned, or after kPlatformCallLimit without the record (logged at
// level 4; while that call has not returned, later records are dropped at once
// the same way). Nothing else about the outcome is reported. A NUL byte, which a C
// string cannot carry, is written as "\0".
void audit_log(int level, std::string_view op, std::string_view obj, std::string_view msg);

}  // namespace pexar::daemon
