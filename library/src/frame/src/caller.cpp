/*
 * Decides which scene file a policy call from the calling program uses, and whether it may change
 * it. is_authorized_caller reads the Admctl status from the global scene and checks gid, uid or
 * the caller policy. scene_file_for_caller looks the authenticated program up in the caller
 * policy: a listed program gets its entry's files, others get default files. An unlisted caller
 * that changes policy also needs the daemon's permission answer, and is refused for sm-restricted
 * modules while sm is on. Each decision is written to syslog at info level.
 */
#include "pexar/lib/caller.hpp"

#include <algorithm>

#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Exact string comparison, so a path spelled differently from the listed one does not match.
bool lists_program(const scene::PolicyPathItem& entry, const std::string& program) {
  return std::find(entry.programs.begin(), entry.programs.end(), program) != entry.programs.end();
}

// The file of a module type when the caller has no entry.
std::string default_file(ModuleType type) {
  switch (scene::module_type_info(type).scene) {
    case scene::SceneChoice::Global: return std::string(kGlobalSceneFile);
    case scene::SceneChoice::Zive: return std::string(kDefaultZiveSceneFile);
    case scene::SceneChoice::Main: break;
  }
  return std::string(kDefaultSceneFile);
}

// True when the sm state is on; a failed query counts as off and is not logged.
bool sm_enabled(Services& s) {
  auto on = s.is_sm_enabled(false);
  return on && *on;
}

// The permission query for a caller without an entry. Only the answer 1 permits;
// a query that fails refuses, whatever the failure.
bool permission_granted(Services& s, std::uint32_t module_number) {
  // The query uses the library's own pid. A failed query has its chain logged, and the info line
  // is written with "false" in both refusing cases.
  auto answer = s.tdv_get_permission_bypid(s.own_pid(), module_number);
  bool granted = false;
  if (answer) {
    granted = *answer == 1;
  } else {
    log_error_chain(s, answer.error());
  }
  s.write_syslog(kLevelInfo, std::string("tdv_permission_check: ") + bool_text(granted));
  return granted;
}

}  // namespace

std::optional<std::uint32_t> permission_module_number(ModuleType type) {
  return scene::module_type_info(type).permission;
}

bool is_sm_restricted(ModuleType type) { return scene::module_type_info(type).sm_restricted; }

// With mode 0 only effective gid 0 is authorised. Otherwise kThreeAdminUid always is, and any
// other caller needs gid 0 and its authenticated program listed in some caller-policy entry. A
// failure to read the status, program or policy is an error, not false; e.g. mode 1, uid 1000, gid
// 0, listed program gives true with two info lines.
Result<bool> is_authorized_caller(Services& s) {
  auto mode = load_module_status(s, std::string(kGlobalSceneFile), static_cast<std::uint32_t>(ModuleType::Admctl));
  if (!mode) return std::move(mode).error().context("failed to get 3adm status");
  bool authorized = false;
  if (*mode == 0) {
    authorized = s.effective_gid() == 0;
  } else if (s.effective_uid() == kThreeAdminUid) {
    authorized = true;
  } else if (s.effective_gid() != 0) {
    authorized = false;
  } else {
    auto program = s.own_authenticated_program();
    if (!program) {
      return std::move(program).error().context("error when get caller").context("is authorize error");
    }
    auto callers = s.load_caller_policy(std::string(kCallerPolicyFile));
    if (!callers) return std::move(callers).error().context("is authorize error");
    authorized = std::any_of(callers->scene.begin(), callers->scene.end(),
                             [&](const scene::PolicyPathItem& e) { return lists_program(e, *program); });
    s.write_syslog(kLevelInfo, std::string("authorize_root: ") + bool_text(authorized));
  }
  s.write_syslog(kLevelInfo, std::string("is_authorized_caller: ") + bool_text(authorized));
  return authorized;
}

Result<std::string> scene_file_for_caller(Services& s, ModuleType type, bool for_change) {
  // Only changes run the authorisation, and it comes before the program lookup, so an unauthorised
  // change fails without reading the caller policy.
  if (for_change) {
    auto authorized = is_authorized_caller(s);
    if (!authorized) return std::move(authorized).error();
    if (!*authorized) return SceneError::permission_denied();
  }
  auto program = s.own_authenticated_program();
  if (!program) return std::move(program).error().context("error when get caller");
  auto callers = s.load_caller_policy(std::string(kCallerPolicyFile));
  if (!callers) return std::move(callers).error();

  // The first entry listing the program is the one used.
  auto entry = std::find_if(callers->scene.begin(), callers->scene.end(),
                            [&](const scene::PolicyPathItem& e) { return lists_program(e, *program); });
  if (entry != callers->scene.end()) {
    // Only the entry named kDefaultEntryName is stopped by the sm state; other entries change
    // sm-restricted modules even while sm is on.
    if (for_change && entry->name == kDefaultEntryName && is_sm_restricted(type) && sm_enabled(s)) {
      s.write_syslog(kLevelInfo, "wyb_defender policy operation prohibited due to security status");
      return SceneError::permission_denied();
    }
    // Global modules ignore the entry and use the global file; Zive and Main use the entry's own
    // two paths.
    switch (scene::module_type_info(type).scene) {
      case scene::SceneChoice::Global: return std::string(kGlobalSceneFile);
      case scene::SceneChoice::Zive: return entry->scene_file.policy_zive_path;
      case scene::SceneChoice::Main: break;
    }
    return entry->scene_file.policy_path;
  }

  // An unlisted caller reading gets the default file directly. For a change, a module with no
  // permission number is only logged and allowed, while the sm test still applies.
  if (for_change) {
    if (auto number = permission_module_number(type)) {
      if (!permission_granted(s, *number)) return SceneError::permission_denied();
    } else {
      s.write_syslog(kLevelInfo, "module not in tdv auth type");
    }
    if (is_sm_restricted(type) && sm_enabled(s)) {
      s.write_syslog(kLevelInfo, "policy operation prohibited due to security status");
      return SceneError::permission_denied();
    }
  }
  return default_file(type);
}

}  // namespace pexar::lib
