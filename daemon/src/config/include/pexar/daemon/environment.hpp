// The daemon's checks that need no caller: its own environment and the
// symbolic-link test of a path it is about to write.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pexar::daemon {

// The loader variables that may change what a program loads.
inline constexpr std::array<std::string_view, 3> kLoaderVariables = {"LD_PRELOAD", "LD_LIBRARY_PATH",
                                                                     "LD_AUDIT"};

// False when the daemon's own environment holds LD_AUDIT, LD_LIBRARY_PATH or
// LD_PRELOAD (names compared exactly as bytes; the value, even empty, does not
// matter). An entry without "=" counts as a name. Writes nothing.
bool check_own_env();
// The same test on a given environment block (NULL-terminated, as `environ`).
bool check_env_block(const char* const* env);

// Refuses a path that is a symbolic link: empty when the path does not exist or
// is not a link, otherwise the reason ("Security check failed: path is a symlink: "
// + path, or "Failed to check path metadata: " + the operating-system error text).
// Writers must still open or replace the path without following links (see
// pexar/fs/file.hpp): this check only gives the refusal its text.
std::string check_not_symlink(const std::string& path);

}  // namespace pexar::daemon
