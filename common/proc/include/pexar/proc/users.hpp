// The system user database, for the login name of a user id.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include <pexar/error/error.hpp>

namespace pexar::proc {

// The login name of `uid` (invalid UTF-8 replaced by U+FFFD), or nothing when the
// database has no entry for it. Safe to call from any thread: the entry is read
// into a buffer of this call, which starts at `initial_buffer` bytes (the
// system's suggestion when 0) and grows while the database asks for more room.
// A failure of the database itself is an operating-system error.
Result<std::optional<std::string>> user_name_of(uid_t uid, std::size_t initial_buffer = 0);

}  // namespace pexar::proc
