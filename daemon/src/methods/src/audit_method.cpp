// PexarLogV2ForScene and the daemon's own audit records.
#include <string>

#include <pexar/bus/codec.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/daemon/audit.hpp>

#include "pexar/daemon/method_handlers.hpp"

namespace pexar::daemon {

// Records are accepted from any caller the bus delivers, refused callers included
// (their failures are worth auditing), and every one is kept. Each is written to
// syslog with its sender, so it can be traced: the identity the checks
// established, or, where they do not hold (the process that opened the
// connection is gone, or holds no bus connection of its own), the connection's
// bus name marked as unverified, with the reason.
ReplyValue handle_pexar_log_v2_for_scene(CallContext& ctx) {
  const std::int32_t level = ctx.int32(0);
  const std::string& op = ctx.text(1);
  const std::string& obj = ctx.text(2);
  const std::string& msg = ctx.text(3);
  auto sender = query_sender_info(ctx.sender_name);
  const std::string from = sender ? to_log_text(sender->info)
                                  : "unverified sender " + log::escape_for_log(ctx.sender_name) + " (" +
                                        log::escape_for_log(sender.error().long_form()) + ")";
  log::write_syslog(1, "audit record from " + from + ": level " + std::to_string(level) + ", op " +
                           bus::debug_quote(op) + ", obj " + bus::debug_quote(obj) + ", msg " + bus::debug_quote(msg));
  audit_log(level, op, obj, msg);
  return std::monostate{};
}

}  // namespace pexar::daemon
