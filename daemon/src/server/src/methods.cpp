/*
 * Holds the method table and the frame each call goes through. The table is built once, on the
 * first use of methods(), and its order is both find_method's search order and the order in which
 * the introspection lists the methods. run_call_safely wraps run_call, which runs the entry's
 * checks, decodes the arguments and calls the handler. It then measures the result as a D-Bus body
 * and swaps an oversized one for the method's refusal value. Each path out yields one ReplyValue.
 */
#include "pexar/daemon/methods.hpp"

#include <pexar/bus/bus.hpp>
#include <pexar/log/syslog.hpp>

#include "pexar/daemon/check_deadline.hpp"
#include "pexar/daemon/checks.hpp"
#include "pexar/daemon/method_handlers.hpp"

namespace pexar::daemon {
namespace {

// Every nonzero check set includes kCheckSender, which kCheckAuth depends on, because the auth
// step reads the sender that the query step stores; the audit row uses 0.
constexpr unsigned S = kCheckSender;
constexpr unsigned SE = kCheckSender | kCheckOwnEnv;
constexpr unsigned SA = kCheckSender | kCheckAuth;
constexpr unsigned SEA = kCheckSender | kCheckOwnEnv | kCheckAuth;

using F = ReplyForm;

std::vector<MethodSpec> make_methods() {
  namespace m = bus::methods;
  // clang-format off
  return {
    {m::kLoadJson, S, F::SceneFile, handle_load_json},
    {m::kSaveJson, SA, F::Status, handle_save_json},
    {m::kSavePolicy, SA, F::Status, handle_save_policy},
    {m::kSaveConvertPolicy, SA, F::Status, handle_save_convert_policy},
    {m::kSaveAddon, SEA, F::Status, handle_save_addon, check_save_addon_args},
    {m::kUpdateExectlStrategyState, SEA, F::Status, handle_update_exectl_strategy_state},
    {m::kExectlXattrSet, SEA, F::LibraryResult, handle_exectl_xattr_set},
    {m::kExectlXattrMultiSet, SEA, F::LibraryResult, handle_exectl_xattr_multi_set},
    {m::kExectlXattrSetForDir, SEA, F::LibraryResult, handle_exectl_xattr_set_for_dir},
    {m::kExectlXattrClear, SEA, F::LibraryResult, handle_exectl_xattr_clear},
    {m::kExectlXattrMultiClear, SEA, F::LibraryResult, handle_exectl_xattr_multi_clear},
    {m::kExectlXattrClearForDir, SEA, F::LibraryResult, handle_exectl_xattr_clear_for_dir},
    {m::kExectlWlistAdd, SEA, F::LibraryResult, handle_exectl_wlist_add},
    {m::kExectlWlistMultiAdd, SEA, F::LibraryResult, handle_exectl_wlist_multi_add},
    {m::kExectlWlistAddByDir, SEA, F::LibraryResult, handle_exectl_wlist_add_by_dir},
    {m::kExectlWlistUpdate, SEA, F::LibraryResult, handle_exectl_wlist_update},
    {m::kExectlWlistMultiUpdate, SEA, F::LibraryResult, handle_exectl_wlist_multi_update},
    {m::kExectlWlistUpdateByDir, SEA, F::LibraryResult, handle_exectl_wlist_update_by_dir},
    {m::kExectlWlistDelete, SEA, F::LibraryResult, handle_exectl_wlist_delete},
    {m::kExectlWlistMultiDelete, SEA, F::LibraryResult, handle_exectl_wlist_multi_delete},
    {m::kExectlWlistDeleteByDir, SEA, F::LibraryResult, handle_exectl_wlist_delete_by_dir},
    {m::kExectlWlistChangeStatus, SEA, F::LibraryResult, handle_exectl_wlist_change_status},
    {m::kExectlWlistMultiChangeStatus, SEA, F::LibraryResult, handle_exectl_wlist_multi_change_status},
    {m::kExectlWlistLoadAll, S, F::WhitelistItems, handle_exectl_wlist_load_all},
    {m::kExectlWlistLoad, S, F::WhitelistItems, handle_exectl_wlist_load},
    {m::kExectlWlistLoadByPath, S, F::WhitelistItems, handle_exectl_wlist_load_by_path},
    {m::kExectlWlistGetHashByPath, S, F::Text, handle_exectl_wlist_get_hash_by_path},
    {m::kExectlXattrGet, S, F::Text, handle_exectl_xattr_get},
    {m::kZorvSetStatusPermanent, SEA, F::LibraryResult, handle_zorv_set_status_permanent},
    {m::kZorvSetStatusTemporary, SEA, F::LibraryResult, handle_zorv_set_status_temporary},
    {m::kZorvGetStatus, SE, F::LibraryResult, handle_zorv_get_status},
    {m::kCompileInitPolicy, SEA, F::LibraryResult, handle_compile_init_policy},
    {m::kTdvGetPermissionBypid, SE, F::LibraryResult, handle_tdv_get_permission_bypid},
    // The audit method runs none of the caller checks; its handler identifies the
    // sender itself so that every record can be traced to it.
    {m::kPexarLogV2ForScene, 0, F::None, handle_pexar_log_v2_for_scene},
    {m::kInitSmPolicy, SEA, F::Status, handle_init_sm_policy},
    {m::kClearSmPolicy, SEA, F::Status, handle_clear_sm_policy},
    {m::kIsSmEnabled, S, F::Flag, handle_is_sm_enabled},
    {m::kGetBoxRecordedStatus, S, F::Flag, handle_get_box_recorded_status},
    {m::kSetBoxRecordedStatus, SEA, F::Status, handle_set_box_recorded_status},
  };
  // clang-format on
}

// The read-only methods write their sender-query line without a colon after the name.
bool is_read_only(const MethodSpec& m) {
  // Decided by reply form alone: item lists, text and flags count as read-only.
  return m.form == F::WhitelistItems || m.form == F::Text || m.form == F::Flag;
}

}  // namespace

const std::vector<MethodSpec>& methods() {
  // A function-local static is initialised once even when threads reach it together, and the
  // returned reference stays valid for the life of the process.
  static const std::vector<MethodSpec> table = make_methods();
  return table;
}

const MethodSpec* find_method(std::string_view name) {
  // A linear scan in table order, so the first row with a matching name is returned.
  for (const auto& m : methods())
    if (m.name == name) return &m;
  return nullptr;
}

ReplyValue refusal_value(const MethodSpec& m, std::string_view message) {
  // Only the SceneFile form carries `message`. Status and LibraryResult return the Refused code as
  // a 32-bit number, and None gives an empty value.
  switch (m.form) {
    case F::Status:
    case F::LibraryResult:
      return static_cast<std::int32_t>(bus::ReplyCode::Refused);
    case F::SceneFile:
      return bus::encode_load_json_reply(
          bus::LoadJsonFailure{static_cast<std::uint32_t>(bus::ReplyCode::Refused), std::string(message)});
    case F::WhitelistItems:
      return std::vector<bus::FileEntry>{};
    case F::Text:
      return std::string();
    case F::Flag:
      return false;
    case F::None:
      break;
  }
  return std::monostate{};
}

std::size_t reply_body_size(const ReplyValue& value) {
  std::size_t at = 0;
  // Follows D-Bus marshalling, with the body starting at offset 0: align rounds `at` up to a
  // multiple, so align(4) at 5 gives 8. A string takes a 4-byte length, its bytes and a NUL.
  auto align = [&](std::size_t a) { at = (at + a - 1) / a * a; };
  auto text = [&](std::size_t n) {
    align(4);
    at += 4 + n + 1;
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Alternatives not listed here add nothing, so an empty value measures 0.
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, bool>) {
          at += 4;
        } else if constexpr (std::is_same_v<T, std::string>) {
          text(v.size());
        } else if constexpr (std::is_same_v<T, bus::Bytes> || std::is_same_v<T, bus::HeldBytes>) {
          // Byte arrays need no padding after their 4-byte length.
          at += 4 + v.size();
        } else if constexpr (std::is_same_v<T, std::vector<bus::FileEntry>>) {
          // The list takes a 4-byte count, then padding to 8 even when it is empty. Each entry is
          // aligned to 8 and holds two strings, padding to 4 and 12 more bytes. One entry with a
          // 2-byte path and an empty hash: 4, padded to 8, the path ends at 15, the hash runs from
          // 16 to 21, padding to 24, then 12 more gives 36.
          at += 4;
          align(8);
          for (const auto& e : v) {
            align(8);
            text(e.fpath.size());
            text(e.hash.size());
            align(4);
            at += 12;
          }
        }
      },
      value);
  return at;
}

namespace {

// A sender query that failed on the bus's side for a passing reason (its limits,
// a slow or restarting bus daemon, no resources for one more connection, the
// call's time for its checks spent waiting): the caller is refused this time but
// may well succeed when it calls again.
bool is_transient_query_failure(const Error& e) {
  static constexpr std::string_view kMarks[] = {
      "LimitsExceeded", "NoReply", "Timeout", "TimedOut", "NoMemory", "Disconnected", "time for its checks ran out",
      "Connection refused", "Connection reset", "Resource temporarily unavailable",
      "Too many open files", "No buffer space available", "Connection timed out"};
  // Each mark is searched for as a substring of every layer of the error chain, so a match in any
  // wrapped cause makes the failure transient.
  for (const auto& layer : e.chain())
    for (std::string_view mark : kMarks)
      if (layer.text.find(mark) != std::string::npos) return true;
  return false;
}

ReplyValue run_checks_and_handler(CallContext& ctx) {
  const MethodSpec& m = ctx.method;
  // Every wait of the caller checks, the handler's own checks among them, ends
  // within the call's limit from when the bus thread read the call: time spent
  // in its owner's queue is the checks' time too.
  const CheckDeadline deadline(ctx.received + kCheckLimit);
  // The sender query comes first because the auth step dereferences ctx.sender, which only this
  // step fills in.
  if (m.checks & kCheckSender) {
    auto sender = query_sender_info(ctx.sender_name);
    if (!sender) {
      log::write_syslog(4, std::string(m.snake_name) + (is_read_only(m) ? " " : ": ") +
                               "failed to query dbus query sender: " + sender.error().long_form());
      // A transient failure adds a second, warning-level line. Either way the caller gets the
      // default refusal text.
      if (is_transient_query_failure(sender.error()))
        log::log_warning(std::string(m.snake_name) + ": the sender query failed for a transient reason (" +
                         sender.error().short_form() + "); the call was refused and may be retried");
      return refusal_value(m);
    }
    ctx.sender = std::move(*sender);
  }
  if ((m.checks & kCheckOwnEnv) && !check_own_env()) return refusal_value(m, "unauthed caller");
  // Auth refuses with the same text in three cases: the check fails (and is logged), it denies, or
  // ctx.sender_unchanged() reports false after an allow.
  if (m.checks & kCheckAuth) {
    auto allowed = check_caller_auth(*ctx.sender);
    if (!allowed) {
      ctx.log_error("failed to run auth check: " + allowed.error().long_form());
      return refusal_value(m, "unauthed caller");
    }
    if (!*allowed) return refusal_value(m, "unauthed caller");
    if (!ctx.sender_unchanged()) return refusal_value(m, "unauthed caller");
  }
  // Arguments are decoded only after every check has passed. A rejection returns an empty value,
  // with ctx.error_reply set to an invalid-arguments error carrying the decoder's reason.
  if (ctx.decode_args) {
    if (auto why = ctx.decode_args(ctx.args)) {
      ctx.error_reply = ErrorReply{bus::kErrorInvalidArgs, std::move(*why)};
      return std::monostate{};
    }
  }
  // A row without a handler is still answered, with its refusal value and a logged line.
  if (!m.handler) {
    ctx.log_error("method is not served by this build");
    return refusal_value(m, "method is not served by this build");
  }
  return m.handler(ctx);
}

}  // namespace

ReplyValue run_call(CallContext& ctx) {
  ReplyValue value = run_checks_and_handler(ctx);
  // The bound applies to whatever came back, refusals and handler results alike.
  if (const std::size_t size = reply_body_size(value); size > kMaxReplyBodySize) {
    ctx.log_error("reply of " + std::to_string(size) + " bytes exceeds the bus limit of " +
                  std::to_string(kMaxReplyBodySize) + " bytes; the call is refused");
    return refusal_value(ctx.method, "reply too large for the bus");
  }
  return value;
}

ReplyValue run_call_safely(CallContext& ctx) noexcept {
  try {
    return run_call(ctx);
  } catch (const std::exception& e) {
    // Logging builds strings and may throw; any such throw is swallowed so that the noexcept
    // promise holds.
    try {
      ctx.log_error(std::string("call failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      ctx.log_error("call failed");
    } catch (...) {
    }
  }
  // refusal_value allocates for the SceneFile form. If that throws as well, the empty value
  // becomes the answer.
  try {
    return refusal_value(ctx.method, "internal error");
  } catch (...) {
    return std::monostate{};
  }
}

}  // namespace pexar::daemon
