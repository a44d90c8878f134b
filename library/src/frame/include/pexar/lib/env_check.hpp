// The host-program check every export begins with: a program on the table of the
// platform's privileged security tools (the daemon among them) is refused when
// its environment names a dynamic-loader variable; every other program is served.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pexar/lib/services.hpp"

namespace pexar::lib {

// Each tool under /usr/bin/ and then /usr/sbin/; two tools are listed twice.
inline constexpr std::array<std::string_view, 32> kTrustedHosts = {
    "/usr/bin/pexar-status-query",   "/usr/sbin/pexar-status-query",
    "/usr/bin/pexar-status-set",     "/usr/sbin/pexar-status-set",
    "/usr/bin/pexar-status-set",     "/usr/sbin/pexar-status-set",
    "/usr/bin/pexar-settings-query", "/usr/sbin/pexar-settings-query",
    "/usr/bin/pexar-settings-set",   "/usr/sbin/pexar-settings-set",
    "/usr/bin/pexar-settings-set",   "/usr/sbin/pexar-settings-set",
    "/usr/bin/pexar-monitor",        "/usr/sbin/pexar-monitor",
    "/usr/bin/pexar-netctl-init",    "/usr/sbin/pexar-netctl-init",
    "/usr/bin/pexar-policy",         "/usr/sbin/pexar-policy",
    "/usr/bin/pexar-sync-init",      "/usr/sbin/pexar-sync-init",
    "/usr/bin/pexar-syncd",          "/usr/sbin/pexar-syncd",
    "/usr/bin/pexar-init",           "/usr/sbin/pexar-init",
    "/usr/bin/pexard",               "/usr/sbin/pexard",
    "/usr/bin/pexar-scene-daemon",   "/usr/sbin/pexar-scene-daemon",
    "/usr/bin/zorv-policy-sync",     "/usr/sbin/zorv-policy-sync",
    "/usr/bin/zorv-policyd",         "/usr/sbin/zorv-policyd",
};

// The loader variables a trusted host must not carry (whole, case-sensitive names).
inline constexpr std::array<std::string_view, 3> kLoaderVariables = {"LD_PRELOAD", "LD_LIBRARY_PATH",
                                                                     "LD_AUDIT"};

inline constexpr std::string_view kRefusedHostLine = "permission denied by caller env";

bool is_trusted_host(std::string_view program);
bool names_loader_variable(const std::vector<std::string>& names);

// True: the library may serve its host program.
bool check_caller_env(Services& s);

// The first step of an export: true when the host is refused, after the line
// "permission denied by caller env".
bool host_refused(Services& s);

}  // namespace pexar::lib
