// Kernel-module protection by module file: the exports that add the name a module
// file declares to the protection list of the caller's scene, take it out again,
// or hand the name to the caller. Each function is a whole export (host check
// included) on the given services.
#pragma once

#include <string_view>

#include <pexar/lib/services.hpp>

namespace pexar::kmodctl {

inline constexpr std::string_view kProtectList = "kmodctl.kmod_protect_list";

int add_by_path(lib::Services& s, const char* path) noexcept;
int remove_by_path(lib::Services& s, const char* path) noexcept;
// A malloc'ed copy of the module name, or NULL.
char* module_name_from_ko_path(lib::Services& s, const char* path) noexcept;

}  // namespace pexar::kmodctl
