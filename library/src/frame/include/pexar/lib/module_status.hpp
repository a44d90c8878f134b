// The library's own exports: module status, framework status, the sm state, the
// initial policy and the sm callers. Each function here is a whole export (host
// check included) on the given services; the C symbols call them with
// system_services().
#pragma once

#include <string>
#include <string_view>

#include "pexar/lib/services.hpp"

namespace pexar::lib {

// The platform's sm authorisation tool: the only host that may change the sm callers.
inline constexpr std::string_view kSmAuthorizeTool = "/usr/sbin/sm-authorize";

int set_module_status(Services& s, int module_type, int status) noexcept;
int set_multi_module_status(Services& s, int module_type, int status, int sync) noexcept;
int get_module_status(Services& s, int module_type) noexcept;
int get_module_status_from_json(Services& s, int module_type) noexcept;
int get_sm_status(Services& s) noexcept;
int set_framework_status(Services& s, int status, int effective_time) noexcept;
int get_framework_status(Services& s) noexcept;
int compile_init_policy(Services& s) noexcept;
int sm_add_authorized_caller(Services& s, const char* path) noexcept;
int sm_remove_authorized_caller(Services& s, const char* path) noexcept;

// Adds the program to, or removes it from, the sm_enhancement entry of the caller
// policy; only the sm authorisation tool may.
int update_sm_authorized_callers(Services& s, bool remove, const std::string& path);

}  // namespace pexar::lib
