// SavePolicy and SaveConvertPolicy: store one generated policy file below
// /etc/zorv/policy and bring the framework up to date with it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pexar/bus/payloads.hpp>
#include <pexar/daemon/audit.hpp>
#include <pexar/daemon/file_saves.hpp>
#include <pexar/daemon/interpreter.hpp>
#include <pexar/daemon/policy.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

#include "write_target.hpp"
#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/scene_undo.hpp"

namespace pexar::daemon {
namespace {

using bus::ReplyCode;

ReplyValue reply(ReplyCode code) { return static_cast<std::int32_t>(code); }

std::string_view as_text(bus::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The self-protect policy must exist before any other policy file is saved: a
// missing one is rebuilt from its scene file. A failure is only logged.
void ensure_self_protect_policy(const std::string& target) {
  const std::string self_protect(kSelfProtectScene.scene_policy);
  if (target == self_protect || fs::exists(self_protect)) return;
  if (auto rebuilt = regenerate_scene_policy(kSelfProtectScene); !rebuilt)
    log::log_error("failed to init self protect policy: " + rebuilt.error().long_form());
}

// True, with the log line `what` + "'" + text + "'" + `how` + the position and the
// audit record, when `text` holds a NUL byte and so cannot be lent as a C string.
bool refused_text(std::string_view text, std::string_view what, std::string_view how, std::string_view op,
                  std::string_view obj, std::string_view audit_message) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return false;
  log::log_error(std::string(what) + "'" + log::escape_for_log(text) + "'" + std::string(how) + "NulError(" +
                 std::to_string(nul) + ")");
  audit_log(3, op, obj, audit_message);
  return true;
}

constexpr std::string_view kDynVarHow = ": contains NUL byte or invalid UTF-8, error: ";

// The change lists of an incremental save, decoded and checked whole before
// anything is applied.
struct Changes {
  std::vector<bus::DynVar> dyn_vars;
  std::vector<bus::SectionChanged> sections;
};

Expected<Changes, ReplyCode> decode_changes(bus::ByteView dyn_var_data, bus::ByteView section_data) {
  Changes out;
  auto vars = bus::decode_dyn_vars(dyn_var_data);
  if (!vars) {
    log::log_error("invalid dynamic variables data: " + vars.error().message);
    audit_log(3, kAuditOpSave, kAuditObjDynVar, "invalid dynamic variables data");
    return unexpected(ReplyCode::InvalidDynVarData);
  }
  for (const auto& v : *vars) {
    if (refused_text(v.scene, "failed to create CString for scene ", kDynVarHow, kAuditOpSave, kAuditObjDynVar,
                     "invalid scene string format") ||
        refused_text(v.name, "failed to create CString for name ", kDynVarHow, kAuditOpSave, kAuditObjDynVar,
                     "invalid name string format"))
      return unexpected(ReplyCode::InvalidParameter);
  }
  auto sections = bus::decode_section_changes(section_data);
  if (!sections) {
    log::log_error("invalid section changes data: " + sections.error().message);
    audit_log(3, kAuditOpSave, kAuditObjSection, "invalid section changes data");
    return unexpected(ReplyCode::InvalidSectionChangesData);
  }
  for (const auto& s : *sections) {
    if (refused_text(s.scene, "failed to create CString for section scene ", ": ", kAuditOpCompile,
                     kAuditObjSection, "invalid section scene string format") ||
        refused_text(s.name, "failed to create CString for section name ", ": ", kAuditOpCompile, kAuditObjSection,
                     "invalid section name string format"))
      return unexpected(ReplyCode::InvalidParameter);
  }
  out.dyn_vars = std::move(*vars);
  out.sections = std::move(*sections);
  return out;
}

// Applies the changed dynamic variables one by one, compiles the changed sections
// one by one and, when a section changed, sends once. Every step runs even after
// a failure; the reply tells whether any interpreter call failed.
ReplyCode apply_changes(const Changes& changes) {
  bool failed = false;
  for (const auto& v : changes.dyn_vars) {
    log::log_info("change dyn_var: " + log::escape_for_log(v.scene) + " " + log::escape_for_log(v.name) + " " + (v.value ? "1" : "0"));
    const int ret = interpreter::modify_dynamic_variable(v.scene, v.name, v.value);
    if (ret != 0) {
      log::log_error("failed to save dynamic variable value: " + bus::to_log_text(v) + ", ret=" + std::to_string(ret));
      audit_log(3, kAuditOpSave, kAuditObjDynVar, "dynamic variables failed");
      failed = true;
    }
  }
  if (!changes.sections.empty()) {
    for (const auto& s : changes.sections) {
      log::log_info("change section: " + log::escape_for_log(s.scene) + " " + log::escape_for_log(s.name));
      const int ret = interpreter::compile_section_policy(s.scene, s.name);
      if (ret != 0) {
        log::log_error("failed to compile section policy: " + bus::to_log_text(s) + ", ret=" + std::to_string(ret));
        audit_log(3, kAuditOpCompile, kAuditObjSection, "section changes data failed");
        failed = true;
      }
    }
    const int ret = interpreter::send_policy();
    if (ret != 0) {
      log::log_error("failed to send compiled section policy, ret=" + std::to_string(ret));
      audit_log(3, kAuditOpSend, kAuditObjSection, "section policy failed");
      failed = true;
    }
  }
  return failed ? ReplyCode::SyncCommandError : ReplyCode::Success;
}

// The policy save itself. `written` gets its write of the policy file, and
// `kept_back` why that write cannot be undone, when it made one.
ReplyCode save_policy(CallContext& ctx, std::optional<FileWrite>& written, std::string& kept_back) {
  auto target = check_policy_write_target(ctx, ctx.text(0));
  if (!target) return target.error();
  ensure_self_protect_policy(*target);

  // The incremental path is taken for a file that already exists while the
  // framework runs; its change lists are checked before the file is replaced, so
  // a refused save leaves the file and the framework as they were.
  const bool existed = fs::exists(*target);
  const bool incremental = existed && read_zorv_status() != 0;
  Changes changes;
  if (incremental) {
    auto decoded = decode_changes(ctx.bytes(2), ctx.bytes(3));
    if (!decoded) return decoded.error();
    changes = std::move(*decoded);
  }

  auto write = save_file_keeping(*target, as_text(ctx.bytes(1)));
  if (!write) {
    log::log_error("failed to save converted policy: " + write.error().long_form());
    audit_log(3, kAuditOpSave, kAuditObjPolicy, "save converted policy failed");
    return ReplyCode::IoError;
  }
  written = std::move(*write);
  if (!written) kept_back = "the write of its policy file cannot be undone";
  // A default scene policy created just now was compiled and sent with the new file.
  if (write_default_scene_policy() == DefaultPolicyOutcome::WrittenAndSent) return ReplyCode::Success;
  if (!incremental) return compile_and_send_policy();
  return apply_changes(changes);
}

}  // namespace

ReplyValue handle_save_policy(CallContext& ctx) {
  // This policy save ends the wait of the scene save its connection made last.
  KeptSceneSave scene_save = take_scene_save(ctx.sender_name);
  const auto framework_calls = interpreter::framework_calls_of_this_thread();
  std::optional<FileWrite> policy_write;
  std::string kept_back;
  const ReplyCode code = save_policy(ctx, policy_write, kept_back);
  if (code != ReplyCode::Success) {
    if (interpreter::framework_calls_of_this_thread() != framework_calls)
      kept_back = "its policy save failed after it had reached the framework";
    settle_failed_policy_save(ctx.text(0), std::move(scene_save), std::move(policy_write), kept_back);
  }
  return reply(code);
}

ReplyValue handle_save_convert_policy(CallContext& ctx) {
  // A whole-policy save undoes no scene save: the one kept for it is let go.
  take_scene_save(ctx.sender_name);
  auto target = check_policy_write_target(ctx, ctx.text(0));
  if (!target) return reply(target.error());
  ensure_self_protect_policy(*target);
  if (auto written = save_file(*target, as_text(ctx.bytes(1))); !written) {
    log::log_error("failed to save converted policy: " + written.error().long_form());
    return reply(ReplyCode::IoError);
  }
  if (!ctx.flag(2)) return reply(ReplyCode::Success);
  if (write_default_scene_policy() == DefaultPolicyOutcome::WrittenAndSent) return reply(ReplyCode::Success);
  return reply(compile_and_send_policy());
}

}  // namespace pexar::daemon
