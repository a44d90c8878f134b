/*
 * Reads an integer from the status file and chooses what to build. Status 0, which also covers an
 * unreadable or malformed file, compiles only the init policy. Any other status compiles the full
 * policy and then sends it. Each failure is written both to the audit record and the error log,
 * and is reported as SyncCommandError. write_default_scene_policy writes the built-in scene policy
 * only when its file is absent, then runs the same compile-and-send step.
 */
#include "pexar/daemon/policy.hpp"

#include <charconv>
#include <string>

#include <pexar/daemon/audit.hpp>
#include <pexar/daemon/file_saves.hpp>
#include <pexar/daemon/interpreter.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

namespace pexar::daemon {

const std::string_view kDefaultScenePolicy =
    "\n"
    "string name=defaultpolicy\n"
    "allow * \"/usr/bin/pexar-scene-daemon\" \"/etc/zorv/devctl/*\" dir {read, write, truncate, "
    "mkdir, rmdir, link, unlink, setattr, setxattr}\n"
    "allow * \"/usr/bin/pexar-scene-daemon\" \"/etc/zorv/devctl/*\" file {read, write, truncate, "
    "mkdir, rmdir, link, unlink, setattr, setxattr}\n";

// Drops one trailing newline and accepts an optional sign followed by digits only. Empty,
// non-digit or out-of-range text gives 0. "-2147483648\n" gives INT32_MIN, and "2147483648" gives
// 0.
std::int32_t parse_zorv_status(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // from_chars stops at the first non-digit and would take "12x" as 12, so every character is
  // checked first.
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc()) return 0;
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  if (magnitude > limit) return 0;
  // The magnitude is negated as int64, because 2147483648 does not fit in int32 before negation.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

std::int32_t read_zorv_status() {
  auto text = fs::read_file(std::string(kZorvStatusPath));
  return text ? parse_zorv_status(*text) : 0;
}

ReplyCode compile_and_send_policy() {
  if (read_zorv_status() == 0) {
    int r = interpreter::compile_init_policy();
    if (r != 0) {
      audit_log(3, kAuditOpCompile, kAuditObjPolicy, "init policy compile policy failed");
      log::log_error("init policy compile policy failed ret:" + std::to_string(r));
      return ReplyCode::SyncCommandError;
    }
    log::log_info("only compile policy");
    return ReplyCode::Success;
  }
  int r = interpreter::compile_policy();
  if (r != 0) {
    log::log_error("compile policy ret:" + std::to_string(r));
    audit_log(3, kAuditOpCompile, kAuditObjPolicy, "compile policy faile");
    return ReplyCode::SyncCommandError;
  }
  int s = interpreter::send_policy();
  if (s != 0) {
    log::log_info("send policy ret:" + std::to_string(s));
    audit_log(3, kAuditOpSend, kAuditObjPolicy, "sync policy failed");
    return ReplyCode::SyncCommandError;
  }
  log::log_info("compile and send policy");
  return ReplyCode::Success;
}

DefaultPolicyOutcome write_default_scene_policy() {
  const std::string path(kDefaultScenePolicyPath);
  // An existing file is left untouched, and no compile happens.
  if (fs::exists(path)) return DefaultPolicyOutcome::AlreadyThere;
  log::log_info("write default policy for scene");
  if (auto w = save_file(path, kDefaultScenePolicy); !w) {
    log::log_error("failed to default for scene policy file: " + w.error().long_form());
    return DefaultPolicyOutcome::Failed;
  }
  // The new file takes effect only after it is recompiled. A failed sync reports Failed even
  // though the file stays written.
  if (compile_and_send_policy() != ReplyCode::Success) {
    log::log_error("failed to sync policy result");
    return DefaultPolicyOutcome::Failed;
  }
  return DefaultPolicyOutcome::WrittenAndSent;
}

}  // namespace pexar::daemon
