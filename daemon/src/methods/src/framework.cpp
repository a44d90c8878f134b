// Framework status, initial compile and permission query: each wraps one function
// of a platform library and replies its result.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <pexar/bus/bus.hpp>
#include <pexar/log/syslog.hpp>

#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/interpreter.hpp"
#include "pexar/daemon/platform_call.hpp"
#include "vdsdk/module_authorize.h"
#include "zorv_status.h"

namespace pexar::daemon {
namespace {

// A status change that has not returned in time is answered as refused (3).
std::int32_t framework_call(const CallContext& ctx, std::string_view function, std::function<int()> call) {
  auto r = call_platform(ctx.method.snake_name, function, std::move(call));
  return r ? static_cast<std::int32_t>(*r) : static_cast<std::int32_t>(bus::ReplyCode::Refused);
}

}  // namespace

ReplyValue handle_zorv_set_status_permanent(CallContext& ctx) {
  const int status = ctx.int32(0);
  return framework_call(ctx, "zorv_set_status_permanent", [status] { return zorv_set_status_permanent(status); });
}

ReplyValue handle_zorv_set_status_temporary(CallContext& ctx) {
  const int status = ctx.int32(0);
  return framework_call(ctx, "zorv_set_status_temporary", [status] { return zorv_set_status_temporary(status); });
}

// A query that has not returned in time read no status: it is answered as a
// failed call, never with a number that would read as a framework status.
ReplyValue handle_zorv_get_status(CallContext& ctx) {
  auto status = call_platform(ctx.method.snake_name, "zorv_get_status", [] { return zorv_get_status(); });
  if (status) return static_cast<std::int32_t>(*status);
  ctx.error_reply = ErrorReply{bus::kErrorFailed, "the framework status could not be read"};
  return std::monostate{};
}

// The initial compile alone, whatever the framework status.
ReplyValue handle_compile_init_policy(CallContext&) {
  return static_cast<std::int32_t>(interpreter::compile_init_policy());
}

ReplyValue handle_tdv_get_permission_bypid(CallContext& ctx) {
  const std::uint32_t pid = ctx.uint32(0);
  const std::uint32_t module = ctx.uint32(1);
  log::log_info("tdv auth pid: " + std::to_string(pid) + " module: " + std::to_string(module));
  // Written by the call's own thread, which may outlive this handler.
  auto permission = std::make_shared<std::int32_t>(-1);
  auto ret = call_platform(ctx.method.snake_name, "tdv_get_permission_bypid",
                           [pid, module, permission] { return tdv_get_permission_bypid(pid, module, permission.get(), 0); });
  if (!ret) return static_cast<std::int32_t>(bus::ReplyCode::Refused);
  log::log_info("tdv_get_permission_bypid dbus recive ret" + std::to_string(*ret));
  if (*ret != 0) return static_cast<std::int32_t>(*ret);
  log::log_info("tdv_get_permission_bypid dbus perms:" + std::to_string(*permission));
  return *permission;
}

}  // namespace pexar::daemon
