/*
 * Looks up the login name of a user id with getpwuid_r. The scratch buffer doubles whenever the
 * lookup reports ERANGE, until the size reaches 1 MiB. The name comes back made valid UTF-8; an id
 * with no entry yields an empty optional rather than an error.
 */
#include "pexar/proc/users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pexar/proc/utf8.hpp"

namespace pexar::proc {

namespace {

// Used when sysconf gives no positive hint, such as -1 for an indeterminate limit.
constexpr std::size_t kFallbackBuffer = 1024;
// No user entry needs more; a database that keeps asking is answered with its error.
constexpr std::size_t kLargestBuffer = std::size_t{1} << 20;

std::size_t suggested_buffer() {
  const long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : kFallbackBuffer;
}

}  // namespace

Result<std::optional<std::string>> user_name_of(uid_t uid, std::size_t initial_buffer) {
  std::vector<char> buffer(initial_buffer > 0 ? initial_buffer : suggested_buffer());
  while (true) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // Starting from 1 byte, the buffer grows 1, 2, 4 … up to 1 MiB. Once it is that large, a
    // further ERANGE falls through and is returned as an OS error.
    if (rc == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return Error::os(rc);
    // getpwuid_r reports an unknown id with rc 0 and a null result.
    if (found == nullptr || found->pw_name == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(utf8_lossy(found->pw_name));
  }
}

}  // namespace pexar::proc
