#include "pexar/daemon/methods.hpp"

#include <pexar/log/syslog.hpp>

#include "handlers.hpp"
#include "pexar/daemon/checks.hpp"
#include "pexar/daemon/method_handlers.hpp"

namespace pexar::daemon {
namespace {

constexpr unsigned S = kCheckSender;
constexpr unsigned SE = kCheckSender | kCheckOwnEnv;
constexpr unsigned SA = kCheckSender | kCheckAuth;
constexpr unsigned SEA = kCheckSender | kCheckOwnEnv | kCheckAuth;

using F = ReplyForm;

std::vector<std::string_view> wrapper(std::string_view line) { return {line}; }

std::vector<MethodSpec> make_methods() {
  // clang-format off
  return {
    {"LoadJson", "load_json", {{"file_path", "s"}}, "ay", {}, S, F::SceneFile, handle_load_json},
    {"SaveJson", "save_json", {{"file_path", "s"}, {"data", "ay"}}, "i", {}, SA, F::Status, handle_save_json},
    {"SavePolicy", "save_policy",
     {{"file_path", "s"}, {"data", "ay"}, {"dyn_var_data", "ay"}, {"section_changed_data", "ay"}}, "i", {}, SA,
     F::Status, handle_save_policy},
    {"SaveConvertPolicy", "save_convert_policy", {{"file_path", "s"}, {"data", "ay"}, {"sync", "b"}}, "i", {}, SA,
     F::Status, handle_save_convert_policy},
    {"SaveAddon", "save_addon", {{"file_path", "s"}, {"action", "u"}, {"data", "ay"}}, "i", {}, SEA, F::Status,
     handle_save_addon},
    {"UpdateExectlStrategyState", "update_exectl_strategy_state", {{"file_path", "s"}, {"data", "s"}}, "i", {}, SEA,
     F::Status, handle_update_exectl_strategy_state},
    {"ExectlXattrSet", "exectl_xattr_set", {{"file_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_xattr_set in libvdexectl/libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_xattr_set},
    {"ExectlXattrMultiSet", "exectl_xattr_multi_set", {{"file_paths", "as"}}, "i",
     wrapper(" Wrapper for exectl_xattr_multi_set in libvdexectl/libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_xattr_multi_set},
    {"ExectlXattrSetForDir", "exectl_xattr_set_for_dir", {{"dir_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_xattr_set_for_dir in libvdexectl/libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_xattr_set_for_dir},
    {"ExectlXattrClear", "exectl_xattr_clear", {{"file_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_xattr_clear in libvdexectl/libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_xattr_clear},
    {"ExectlXattrMultiClear", "exectl_xattr_multi_clear", {{"file_paths", "as"}}, "i",
     wrapper(" Wrapper for exectl_xattr_multi_clear in libvdexectl/libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_xattr_multi_clear},
    {"ExectlXattrClearForDir", "exectl_xattr_clear_for_dir", {{"file_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_xattr_clear_for_dir in libvdexectl/libvdexectlwlist"), SEA, F::LibraryResult,
     handle_exectl_xattr_clear_for_dir},
    {"ExectlWlistAdd", "exectl_wlist_add", {{"file_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_wlist_add in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_add},
    {"ExectlWlistMultiAdd", "exectl_wlist_multi_add", {{"file_paths", "as"}}, "i",
     wrapper(" Wrapper for exectl_wlist_multi_add in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_multi_add},
    {"ExectlWlistAddByDir", "exectl_wlist_add_by_dir", {{"dir_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_wlist_add_by_dir in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_add_by_dir},
    {"ExectlWlistUpdate", "exectl_wlist_update", {{"file_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_wlist_update in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_update},
    {"ExectlWlistMultiUpdate", "exectl_wlist_multi_update", {{"file_paths", "as"}}, "i",
     wrapper(" Wrapper for exectl_wlist_multi_update in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_multi_update},
    {"ExectlWlistUpdateByDir", "exectl_wlist_update_by_dir", {{"dir_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_wlist_update_by_dir in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_update_by_dir},
    {"ExectlWlistDelete", "exectl_wlist_delete", {{"file_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_wlist_delete in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_delete},
    {"ExectlWlistMultiDelete", "exectl_wlist_multi_delete", {{"file_paths", "as"}}, "i",
     wrapper(" Wrapper for exectl_wlist_multi_delete in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_multi_delete},
    {"ExectlWlistDeleteByDir", "exectl_wlist_delete_by_dir", {{"dir_path", "s"}}, "i",
     wrapper(" Wrapper for exectl_wlist_delete_by_dir in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_delete_by_dir},
    {"ExectlWlistChangeStatus", "exectl_wlist_change_status", {{"file_path", "s"}, {"status", "i"}}, "i",
     wrapper(" Wrapper for exectl_wlist_change_status in libvdexectlwlist"), SEA, F::LibraryResult, handle_exectl_wlist_change_status},
    {"ExectlWlistMultiChangeStatus", "exectl_wlist_multi_change_status", {{"file_paths", "as"}, {"status", "i"}},
     "i", wrapper(" Wrapper for exectl_wlist_multi_change_status in libvdexectlwlist"), SEA, F::LibraryResult,
     handle_exectl_wlist_multi_change_status},
    {"ExectlWlistLoadAll", "exectl_wlist_load_all", {}, "a(ssiii)",
     wrapper(" Wrapper for exectl_wlist_load_all in libvdexectlwlist"), S, F::WhitelistItems, handle_exectl_wlist_load_all},
    {"ExectlWlistLoad", "exectl_wlist_load", {{"key", "s"}}, "a(ssiii)",
     wrapper(" Wrapper for exectl_wlist_load in libvdexectlwlist"), S, F::WhitelistItems, handle_exectl_wlist_load},
    {"ExectlWlistLoadByPath", "exectl_wlist_load_by_path", {{"fpath", "s"}}, "a(ssiii)",
     wrapper(" Wrapper for exectl_wlist_load_by_path in libvdexectlwlist"), S, F::WhitelistItems, handle_exectl_wlist_load_by_path},
    {"ExectlWlistGetHashByPath", "exectl_wlist_get_hash_by_path", {{"fpath", "s"}}, "s",
     wrapper(" Wrapper for exectl_wlist_get_hash_by_path in libvdexectlwlist"), S, F::Text, handle_exectl_wlist_get_hash_by_path},
    {"ExectlXattrGet", "exectl_xattr_get", {{"fpath", "s"}}, "s",
     wrapper(" Wrapper for exectl_xattr_get in libvdexectlwlist"), S, F::Text, handle_exectl_xattr_get},
    {"ZorvSetStatusPermanent", "zorv_set_status_permanent", {{"status", "i"}}, "i",
     wrapper(" Wrapper for zorv_set_status_permanent in libzorv_status"), SEA, F::LibraryResult, handle_zorv_set_status_permanent},
    {"ZorvSetStatusTemporary", "zorv_set_status_temporary", {{"status", "i"}}, "i",
     wrapper(" Wrapper for zorv_set_status_temporary in libzorv_status"), SEA, F::LibraryResult, handle_zorv_set_status_temporary},
    {"ZorvGetStatus", "zorv_get_status", {}, "i", wrapper(" Wrapper for zorv_get_status in libzorv_status"), SE,
     F::LibraryResult, handle_zorv_get_status},
    {"CompileInitPolicy", "compile_init_policy", {}, "i",
     wrapper(" Wrapper for compileInitPolicy in libzorvinterpreter"), SEA, F::LibraryResult, handle_compile_init_policy},
    {"TdvGetPermissionBypid", "tdv_get_permission_bypid", {{"pid", "u"}, {"module", "u"}}, "i",
     wrapper(" Wrapper for tdv_get_permission_bypid in libvdsdk_module_authorize"), SE, F::LibraryResult, handle_tdv_get_permission_bypid},
    // The audit method runs none of the caller checks; its handler identifies the
    // sender itself so that every record can be traced to it.
    {"PexarLogV2ForScene", "pexar_log_v2_for_scene", {{"level", "i"}, {"op", "s"}, {"obj", "s"}, {"msg", "s"}}, "",
     wrapper(" Wrapper for pexar_log_v2_for_scene in libpexar_log"), 0, F::None, handle_pexar_log_v2_for_scene},
    {"InitSmPolicy", "init_sm_policy", {}, "i", {}, SEA, F::Status, handle_init_sm_policy},
    {"ClearSmPolicy", "clear_sm_policy", {}, "i", {}, SEA, F::Status, handle_clear_sm_policy},
    {"IsSmEnabled", "is_sm_enabled", {{"need_update", "b"}}, "b", {}, S, F::Flag, handle_is_sm_enabled},
    {"GetBoxRecordedStatus", "get_box_recorded_status", {}, "b", {" 检查配置文件中记录的box状态是否为开启"}, S, F::Flag,
     handle_get_box_recorded_status},
    {"SetBoxRecordedStatus", "set_box_recorded_status", {{"enable", "b"}}, "i",
     {" 更新记录的box开启与否的状态", "", " 不改变boxctl是否实际开启，只保存到配置文件作为记录"}, SEA, F::Status,
     handle_set_box_recorded_status},
  };
  // clang-format on
}

// The read-only methods write their sender-query line without a colon after the name.
bool is_read_only(const MethodSpec& m) {
  return m.form == F::WhitelistItems || m.form == F::Text || m.form == F::Flag;
}

}  // namespace

std::string MethodSpec::in_signature() const {
  std::string s;
  for (const auto& a : in) s += a.type;
  return s;
}

const std::vector<MethodSpec>& methods() {
  static const std::vector<MethodSpec> table = make_methods();
  return table;
}

const MethodSpec* find_method(std::string_view name) {
  for (const auto& m : methods())
    if (m.name == name) return &m;
  return nullptr;
}

void CallContext::log_error(std::string_view text) const {
  log::write_syslog(4, std::string(method.snake_name) + ": " + std::string(text));
}

bool CallContext::sender_unchanged() const {
  if (sender && sender->unchanged()) return true;
  log_error("caller process " + (sender ? std::to_string(sender->info.pid) : std::string("?")) +
            " exited or was replaced during the checks");
  return false;
}

std::optional<std::string_view> CallContext::sm_caller_refusal() const {
  constexpr std::string_view kNoPermission = "no sm permission";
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

ReplyValue refusal_value(const MethodSpec& m, std::string_view message) {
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
  auto align = [&](std::size_t a) { at = (at + a - 1) / a * a; };
  auto text = [&](std::size_t n) {
    align(4);
    at += 4 + n + 1;
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, bool>) {
          at += 4;
        } else if constexpr (std::is_same_v<T, std::string>) {
          text(v.size());
        } else if constexpr (std::is_same_v<T, bus::Bytes>) {
          at += 4 + v.size();
        } else if constexpr (std::is_same_v<T, std::vector<bus::FileEntry>>) {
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

ReplyValue run_checks_and_handler(CallContext& ctx) {
  const MethodSpec& m = ctx.method;
  if (m.checks & kCheckSender) {
    auto sender = query_sender_info(ctx.sender_name);
    if (!sender) {
      log::write_syslog(4, std::string(m.snake_name) + (is_read_only(m) ? " " : ": ") +
                               "failed to query dbus query sender: " + sender.error().long_form());
      return refusal_value(m);
    }
    ctx.sender = std::move(*sender);
  }
  if ((m.checks & kCheckOwnEnv) && !check_own_env()) return refusal_value(m, "unauthed caller");
  if (m.checks & kCheckAuth) {
    auto allowed = check_caller_auth(*ctx.sender);
    if (!allowed) {
      ctx.log_error("failed to run auth check: " + allowed.error().long_form());
      return refusal_value(m, "unauthed caller");
    }
    if (!*allowed) return refusal_value(m, "unauthed caller");
    if (!ctx.sender_unchanged()) return refusal_value(m, "unauthed caller");
  }
  if (ctx.decode_args) {
    if (auto why = ctx.decode_args(ctx.args)) {
      ctx.invalid_args = std::move(*why);
      return std::monostate{};
    }
  }
  if (!m.handler) {
    ctx.log_error("method is not served by this build");
    return refusal_value(m, "method is not served by this build");
  }
  return m.handler(ctx);
}

}  // namespace

ReplyValue run_call(CallContext& ctx) {
  ReplyValue value = run_checks_and_handler(ctx);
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
  try {
    return refusal_value(ctx.method, "internal error");
  } catch (...) {
    return std::monostate{};
  }
}

}  // namespace pexar::daemon
