/*
 * Helpers that handlers call on a call's context: log lines tagged with the method's snake name,
 * the owner a call is charged to, and two sender checks. One check asks whether the checked
 * process is still the same; the other asks whether it may switch sm. Each check logs its own
 * refusal, so a handler only picks its reply.
 */
#include "pexar/daemon/call_context.hpp"

#include <pexar/daemon/call_owner.hpp>
#include <pexar/log/syslog.hpp>

#include "pexar/daemon/checks.hpp"

namespace pexar::daemon {

void CallContext::log_error(std::string_view text) const {
  log::write_syslog(4, std::string(method.snake_name) + ": " + std::string(text));
}

std::string CallContext::owner() const {
  // Every call without an identified sender is charged to the one owner kUnidentifiedCallOwner.
  return sender ? call_owner(sender->info.pid, sender->info.uid) : std::string(kUnidentifiedCallOwner);
}

bool CallContext::sender_unchanged() const {
  if (sender && sender->unchanged()) return true;
  log_error("caller process " + (sender ? std::to_string(sender->info.pid) : std::string("?")) +
            " exited or was replaced during the checks");
  return false;
}

std::optional<std::string_view> CallContext::sm_caller_refusal() const {
  constexpr std::string_view kNoPermission = "no sm permission";
  // A missing sender is refused without a log line; a check that itself failed gets a refusal text
  // of its own.
  if (!sender) return kNoPermission;
  auto allowed = check_sm_caller(*sender);
  if (!allowed) {
    log_error("failed to check sm permission: " + allowed.error().long_form());
    return "failed to check sm permission";
  }
  if (!*allowed) {
    log_error(kNoPermission);
    return kNoPermission;
  }
  return std::nullopt;
}

}  // namespace pexar::daemon
