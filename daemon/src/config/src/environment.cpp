/*
 * Scans an environment block for the loader variables by name, and tests a path with lstat, so a
 * link itself is examined rather than its target.
 */
#include "pexar/daemon/environment.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace pexar::daemon {

bool check_env_block(const char* const* env) {
  // A null block counts as clean.
  if (!env) return true;
  for (; *env; ++env) {
    std::string_view entry(*env);
    // With no '=', find returns npos and the whole entry is taken as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::find(kLoaderVariables, name) != kLoaderVariables.end()) return false;
  }
  return true;
}

bool check_own_env() { return check_env_block(environ); }

std::string check_not_symlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    // errno is saved before strerror and the string building can change it.
    int err = errno;
    return "Failed to check path metadata: " + std::string(std::strerror(err)) + " (os error " +
           std::to_string(err) + ")";
  }
  if (S_ISLNK(st.st_mode)) return "Security check failed: path is a symlink: " + path;
  return {};
}

}  // namespace pexar::daemon
