/*
 * Refuses an export call when the program is listed in kTrustedHosts and its environment names any
 * variable of kLoaderVariables. Any other program passes.
 */
#include "pexar/lib/env_check.hpp"

#include <algorithm>

#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

bool is_trusted_host(std::string_view program) {
  return std::find(kTrustedHosts.begin(), kTrustedHosts.end(), program) != kTrustedHosts.end();
}

bool names_loader_variable(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return std::find(kLoaderVariables.begin(), kLoaderVariables.end(), name) != kLoaderVariables.end();
  });
}

bool check_caller_env(Services& s) {
  auto program = s.own_program();
  // Without its own program name the check cannot decide, so the call is refused.
  if (!program) {
    s.write_syslog(kLevelError, "failed to check caller env info: " + program.error().message());
    return false;
  }
  if (!is_trusted_host(*program)) return true;
  return !names_loader_variable(s.environment_names());
}

// Answers true after writing kRefusedHostLine once, and false with nothing written.
bool host_refused(Services& s) {
  if (check_caller_env(s)) return false;
  s.write_syslog(kLevelError, kRefusedHostLine);
  return true;
}

}  // namespace pexar::lib
