// Calls into the platform's closed libraries that may never return (a library
// reading a pipe nobody writes, a framework that hangs): each runs on a thread
// kept for such calls and the calling worker waits for it only so long. Calls of
// one function are made one at a time, in the order they came; a call that comes
// while another of its function is in flight waits for that one first, sharing
// its wait. A call still running when its wait is over is left to end by itself,
// and its function counts as stuck until it does: the calls that waited for it
// and every later call of that function fail at once without being made. A
// function that hangs therefore holds one thread of its own, and the workers of
// its callers only until the wait of the call that hung is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace pexar::daemon {

// How long a worker waits for a query or a status change of the framework.
inline constexpr std::chrono::seconds kPlatformCallLimit{10};
// How long a caller waits for a change the framework applies (a compile, a device
// permission): far beyond a compile of the whole policy set.
inline constexpr std::chrono::milliseconds kPlatformChangeLimit = std::chrono::minutes(2);
// How long a worker waits for a call of the execution-control libraries about one
// file or entry, or for a whitelist query: far beyond hashing a large file.
inline constexpr std::chrono::milliseconds kExectlCallLimit = std::chrono::minutes(2);
// ... and for one about a directory tree or a list of files: far beyond an add by
// directory of a whole system's programs (the stand-in hashes about 30 MB/s on a
// loaded machine: 1.1 GB in 4,636 files took 41 s).
inline constexpr std::chrono::milliseconds kExectlTreeCallLimit = std::chrono::minutes(30);
// The result a caller takes for a call that has not returned: a failure like any
// other nonzero result of those functions.
inline constexpr int kPlatformCallDidNotReturn = -110;

// The result of `call`, or nothing when it did not return within `limit`, or its
// function (`function`, the library symbol) is stuck from an earlier call, or an
// earlier call it waited for did not return. The
// reason is logged at level 4 after `who` (the method's name, say).
//
// `user`: the user whose argument (a path, say) the call works on, for functions
// any identified user may call with arguments of their choice. Their turns and
// their being stuck are then kept per user: a call that hangs on one user's
// argument (a file on a mount that never answers) holds up and refuses that
// user's later calls of the function only, never another user's.
std::optional<int> call_platform(std::string_view who, std::string_view function, std::function<int()> call,
                                 std::chrono::milliseconds limit = kPlatformCallLimit,
                                 std::optional<std::uint32_t> user = std::nullopt);

}  // namespace pexar::daemon
