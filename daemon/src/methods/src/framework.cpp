// Framework status, initial compile and permission query: each wraps one function
// of a platform library and replies its result.
#include <cstdint>
#include <string>

#include <pexar/log/syslog.hpp>

#include "pexar/daemon/method_handlers.hpp"
#include "vdsdk/module_authorize.h"
#include "zorv_status.h"
#include "zorvinterpreter.h"

namespace pexar::daemon {

ReplyValue handle_zorv_set_status_permanent(CallContext& ctx) {
  return static_cast<std::int32_t>(zorv_set_status_permanent(ctx.int32(0)));
}

ReplyValue handle_zorv_set_status_temporary(CallContext& ctx) {
  return static_cast<std::int32_t>(zorv_set_status_temporary(ctx.int32(0)));
}

ReplyValue handle_zorv_get_status(CallContext&) { return static_cast<std::int32_t>(zorv_get_status()); }

// The initial compile alone, whatever the framework status.
ReplyValue handle_compile_init_policy(CallContext&) { return static_cast<std::int32_t>(compileInitPolicy()); }

ReplyValue handle_tdv_get_permission_bypid(CallContext& ctx) {
  const std::uint32_t pid = ctx.uint32(0);
  const std::uint32_t module = ctx.uint32(1);
  log::log_info("tdv auth pid: " + std::to_string(pid) + " module: " + std::to_string(module));
  std::int32_t permission = -1;
  const int ret = tdv_get_permission_bypid(pid, module, &permission, 0);
  log::log_info("tdv_get_permission_bypid dbus recive ret" + std::to_string(ret));
  if (ret != 0) return static_cast<std::int32_t>(ret);
  log::log_info("tdv_get_permission_bypid dbus perms:" + std::to_string(permission));
  return permission;
}

}  // namespace pexar::daemon
