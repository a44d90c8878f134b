// PexarLogV2ForScene and the daemon's own audit records.
#include <string>

#include <pexar/bus/codec.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/daemon/audit.hpp>

#include "pexar/daemon/method_handlers.hpp"

namespace pexar::daemon {

// Records are accepted from any caller the bus delivers, refused callers included
// (their failures are worth auditing), but never anonymously: the sender is
// identified, a record whose sender cannot be identified is dropped, and each
// record is written to syslog with its sender's identity so it can be traced.
ReplyValue handle_pexar_log_v2_for_scene(CallContext& ctx) {
  const std::int32_t level = ctx.int32(0);
  const std::string& op = ctx.text(1);
  const std::string& obj = ctx.text(2);
  const std::string& msg = ctx.text(3);
  auto sender = query_sender_info(ctx.sender_name);
  if (!sender) {
    ctx.log_error("failed to query dbus query sender: " + sender.error().long_form() + "; audit record dropped");
    return std::monostate{};
  }
  log::write_syslog(1, "audit record from " + to_log_text(sender->info) + ": level " + std::to_string(level) +
                           ", op " + bus::debug_quote(op) + ", obj " + bus::debug_quote(obj) + ", msg " +
                           bus::debug_quote(msg));
  audit_log(level, op, obj, msg);
  return std::monostate{};
}

}  // namespace pexar::daemon
