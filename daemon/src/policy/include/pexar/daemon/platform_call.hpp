// Calls into the platform's closed libraries that may never return (a library
// reading a pipe nobody writes, a framework that hangs): each runs on a thread of
// its own and the calling worker waits for it only so long. A call still running
// then is left to end by itself, and its function counts as stuck until it does:
// further calls of that function are not made but answered as failed at once. A
// stuck function therefore holds one thread of its own, never the workers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace pexar::daemon {

// How long a worker waits for a query or a status change of the framework.
inline constexpr std::chrono::seconds kPlatformCallLimit{10};
// How long a caller waits for a change the framework applies (a compile, a device
// permission): far beyond a compile of the whole policy set.
inline constexpr std::chrono::milliseconds kPlatformChangeLimit = std::chrono::minutes(2);
// The result a caller takes for a call that has not returned: a failure like any
// other nonzero result of those functions.
inline constexpr int kPlatformCallDidNotReturn = -110;

// The result of `call`, or nothing when it did not return within `limit` or its
// function (`function`, the library symbol) is stuck from an earlier call. The
// reason is logged at level 4 after `who` (the method's name, say).
std::optional<int> call_platform(std::string_view who, std::string_view function, std::function<int()> call,
                                 std::chrono::milliseconds limit = kPlatformCallLimit);

}  // namespace pexar::daemon
