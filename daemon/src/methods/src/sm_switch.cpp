// InitSmPolicy and ClearSmPolicy: the sm scene switched on and off as a whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include <pexar/bus/payloads.hpp>
#include <pexar/daemon/file_saves.hpp>
#include <pexar/daemon/policy.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/error/error.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

#include "pexar/daemon/checks.hpp"
#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/shared_state.hpp"
#include "pexar/daemon/sm_switch.hpp"

namespace pexar::daemon {
namespace {

using bus::ReplyCode;

ReplyValue reply(ReplyCode code) { return static_cast<std::int32_t>(code); }

// After the common frame's checks: the caller, identified afresh, must be the
// platform's sm authorisation tool.
bool caller_is_authorize_tool(CallContext& ctx, bool clearing) {
  auto again = query_sender_info(ctx.sender_name);
  if (!again) {
    log::log_error("failed to query dbus query sender: " + again.error().long_form());
    return false;
  }
  const std::string who = to_log_text(again->info);
  const std::string refuse = clearing ? "refuse to clear sm policy" : "refuse to init sm policy";
  if (clearing) log::log_info("clear_sm_policy sender info: " + who);
  if (again->info.exe != kSmAuthorizeTool) {
    log::log_error(refuse + ", permission denied: caller is " + who);
    return false;
  }
  // The tool is let in by its path (and uid 0 or 600) alone: its namespaces,
  // its loaded code and its connections are checked as a trusted program's are.
  // In a mount namespace of its own, any program can be put at the tool's path.
  if (!again->process) {
    log::log_error(refuse + ", caller process not opened: caller is " + who);
    return false;
  }
  auto same_ns = check_caller_namespaces(*again->process);
  if (!same_ns) {
    log::log_error(refuse + ", " + same_ns.error().long_form() + ": caller is " + who);
    return false;
  }
  if (!*same_ns) {
    log::log_error(refuse + ", caller runs in other namespaces than process 1: caller is " + who);
    return false;
  }
  if (!check_caller_code(*again)) {
    log::log_error(refuse + ", caller runs foreign code: " + who);
    return false;
  }
  auto alone = holds_all_its_connections(*again);
  if (!alone) {
    log::log_error(refuse + ", " + alone.error().long_form() + ": caller is " + who);
    return false;
  }
  if (!*alone) {
    log::log_error(refuse + ", a connection opened in the caller's name is held elsewhere, or its process is held by "
                            "its user: caller is " + who);
    return false;
  }
  if (!again->unchanged()) {
    log::log_error("refuse to switch sm policy: caller " + who + " exited or was replaced during the checks");
    return false;
  }
  return true;
}

// Installs a data template as a scene file: its bytes and its permission bits.
Result<void> copy_template(std::string_view from, std::string_view to) {
  const std::string source(from), target(to);
  auto bytes = fs::read_file(source);
  if (!bytes) return std::move(bytes).error().context("failed to copy " + source + " to " + target);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return Error::os(errno).context("failed to copy " + source + " to " + target);
  const mode_t mode = st.st_mode & 07777;
  if (auto written = save_file(target, *bytes, mode); !written)
    return std::move(written).error().context("failed to copy " + source + " to " + target);
  // A file that was already there kept its own bits; the copy carries the template's.
  if (::chmod(target.c_str(), mode) != 0)
    return Error::os(errno).context("failed to copy " + source + " to " + target);
  return ok();
}

Result<void> install_sm_scene(const SceneEntry& entry) {
  if (auto copied = copy_template(*entry.data_template, entry.scene_json); !copied) return copied;
  return regenerate_scene_policy(entry);
}

void remove_logged(std::string_view path, std::string_view what) {
  if (auto removed = remove_file(std::string(path)); !removed)
    log::log_error("failed to remove " + std::string(what) + ": " + removed.error().long_form());
}

}  // namespace

ReplyValue handle_init_sm_policy(CallContext& ctx) {
  if (!caller_is_authorize_tool(ctx, false)) return reply(ReplyCode::Refused);
  std::lock_guard lock(sm_switch_mutex());

  apply_sm_to_defender_scene(false);
  Result<void> installed = install_sm_scene(kSmScene);
  if (installed) installed = install_sm_scene(kSmZiveScene);
  if (!installed) {
    log::log_error("failed to init policy: " + installed.error().long_form());
    set_sm_enabled(true);
    return reply(ReplyCode::IoError);
  }
  const ReplyCode compiled = compile_and_send_policy();
  set_sm_enabled(true);
  return reply(compiled);
}

ReplyValue handle_clear_sm_policy(CallContext& ctx) {
  if (!caller_is_authorize_tool(ctx, true)) return reply(ReplyCode::Refused);
  std::lock_guard lock(sm_switch_mutex());

  apply_sm_to_defender_scene(true);
  remove_logged(kSmScene.scene_json, "sm json");
  remove_logged(kSmScene.scene_policy, "sm policy");
  remove_logged(kSmZiveScene.scene_json, "sm zive json");
  remove_logged(kSmZiveScene.scene_policy, "sm zive policy");
  if (auto reset = fs::write_file_atomic(std::string(kZivePolicyFile), kZiveResetDocument); !reset)
    log::log_error("failed to remove sm zive legacy policy: " + reset.error().long_form());
  set_sm_enabled(false);
  return reply(compile_and_send_policy());
}

}  // namespace pexar::daemon
