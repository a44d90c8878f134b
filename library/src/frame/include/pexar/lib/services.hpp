// What the library's frame asks of the world: the daemon (one generic call by
// method definition, with the typed requests of <pexar/client/port.hpp> over
// it), the system log and the facts about the host process (its program, its
// ids, its environment).
//
// The exported C functions use `system_services()`, which reaches the real daemon
// and the real process; the frame's own tests hand in a stand-in so that every
// path can be driven without a bus. The object holds no state between export
// calls: within one, requests made inside a `Scope` share one bus connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/client/port.hpp>
#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::lib {

class Services : public client::DaemonPort {
 public:
  // ---- the daemon ----
  // `call` (the generic request) and the typed requests come from DaemonPort:
  // load_policy, load_caller_policy, save_policy, save_json, is_sm_enabled,
  // tdv_get_permission_bypid, pexar_log_v2_for_scene, the whitelist calls ...

  // ---- the system log ----
  virtual void write_syslog(int level, std::string_view message) = 0;
  // One line on the process's standard error (the argument errors of the status setter).
  virtual void write_stderr(std::string_view text) = 0;

  // ---- the host process ----
  virtual std::uint32_t own_pid() = 0;
  // The host's program as the kernel keeps it (framework attribute, executable
  // link) and, for an interpreter, the script its command line names.
  virtual Result<proc::ProgramIdentity> own_identity() = 0;
  // The host's program path as process identity rules make it: the script an
  // interpreter runs, else the program. A script path is only what the process
  // claims (it can rewrite its command line): it is recorded and may add a
  // restriction, but no right is granted on it.
  Result<std::string> own_program() {
    auto id = own_identity();
    if (!id) return std::move(id).error();
    return id->script.empty() ? std::move(id->program) : std::move(id->script);
  }
  // The program that rights are granted to (caller-policy entries, the
  // authorisation of three-administrator mode, the sm authorisation tool): the
  // kernel's, never a claimed script.
  Result<std::string> own_authenticated_program() {
    auto id = own_identity();
    if (!id) return std::move(id).error();
    return std::move(id->program);
  }
  virtual uid_t real_uid() = 0;
  virtual uid_t effective_uid() = 0;
  virtual gid_t effective_gid() = 0;
  // Names of the variables of the live environment (not its /proc copy).
  virtual std::vector<std::string> environment_names() = 0;
  // The login name of a user from the system user database; nothing when it has
  // no entry for the user.
  virtual Result<std::optional<std::string>> user_name(uid_t uid) = 0;
};

// The services of the product: the daemon over the system bus, syslog, this process.
Services& system_services();

}  // namespace pexar::lib
