// Whether this process runs inside the sandbox of scripts/sandbox/run: its
// marker, the private /etc overlay, the securityfs tmpfs and the private /run
// are all present. Header only, for the test kit and the sandbox's tools alike.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>

namespace pexar::sandbox {

inline bool fs_type_is(const char* path, long magic) {
  struct statfs st {};
  return ::statfs(path, &st) == 0 && static_cast<long>(st.f_type) == magic;
}

inline bool inside() {
  struct stat st {};
  return ::stat("/run/pexar-sandbox/active", &st) == 0 && fs_type_is("/etc", OVERLAYFS_SUPER_MAGIC) &&
         fs_type_is("/sys/kernel/security", TMPFS_MAGIC) && fs_type_is("/run", TMPFS_MAGIC);
}

}  // namespace pexar::sandbox
