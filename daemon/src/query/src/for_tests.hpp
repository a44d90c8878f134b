// What tests set and read of the caller checks' inner workings. All of it
// exists only in the build the tests link (PEXAR_TEST_SEAMS, the library
// pexar_daemon_query_with_seams). In the service's build the two switches the
// checks read are constants that read as off, and the seams at points inside
// the checks' ordered steps (the real-time window of a copy, the steps of a
// count, each close of a copy) are empty.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "descriptor_copies.hpp"

namespace pexar::daemon {

#ifdef PEXAR_TEST_SEAMS
// `hook` runs on a closing thread right before it closes a copy of `owner`'s
// whose link is `link` ("socket:[INODE]", a path, ...), and counts as part of
// that close; an empty function removes it (a hook running goes on). May be
// set at any time.
void set_close_hook_for_tests(std::function<void(const CopyOwner& owner, const std::string& link)> hook);

// The copies of one owner's (nothing: of all) that are open: in use by a
// check, waiting for a closing thread, in a close under way; what their
// closes are charged in all; and the closing threads, from their start on.
struct CopyCounts {
  std::size_t open = 0;
  std::size_t in_use = 0;
  std::size_t waiting = 0;
  std::size_t closing = 0;
  std::chrono::microseconds charged{0};
  std::size_t threads = 0;
};
CopyCounts copy_counts(const std::optional<CopyOwner>& owner);

// Over all owners: the copies handed to the closing threads, those closed,
// those that were not the socket listed (another file was put on the number),
// and the checks waiting for a place now.
struct ClosingCounts {
  std::uint64_t handed = 0;
  std::uint64_t closed = 0;
  std::uint64_t not_listed = 0;
  std::uint64_t checks_waiting = 0;
};
ClosingCounts closing_counts();

// The time the closes of socket `inode`'s copies are counted to take (what its
// last close took, when that was long enough to count).
std::chrono::microseconds close_time_of(std::uint64_t inode);

// While on, the closing threads take up no copy: the copies handed wait, as
// behind a machine too busy to run them.
void hold_closing_for_tests(bool on);

// The next `n` closing threads fail to start.
void fail_closing_thread_starts_for_tests(std::size_t n);

// Examines every caller's sockets through the socket diagnostics, as where the
// kernel refuses copies of a caller's descriptors (on), or through copies
// again (off); the bus daemon's descriptors are then not copied either.
void examine_sockets_by_diagnostics(bool on);
bool sockets_examined_by_diagnostics();

// Reads the bus daemon's table as where it watches its sockets through no
// epoll instance (on): every socket not seen before is copied, not only those
// it watches; or as it is (off).
void copy_every_bus_daemon_socket(bool on);
bool every_bus_daemon_socket_copied();

// Where a copy of another process's descriptor stands when the copy hook runs:
// before the number is read for the last time (outside the real-time window);
// between that reading and the copy, under the real-time class, for numbers
// that others choose (InWindow: the hook runs in that class); right after the
// copy.
enum class CopyStep { Before, InWindow, Copied };

// `hook` runs at each step of each copy of a descriptor of another process (a
// caller's, or the bus daemon's), with that process's pid and the number; an
// empty function removes it. Set before calls are made.
void set_copy_hook_for_tests(std::function<void(pid_t pid, int descriptor, CopyStep step)> hook);

// The points of count_bus_connections at which the count hook runs: after the
// caller's sockets were examined, before the bus daemon's backlog is waited on;
// after the bus daemon's table was read, before the connections attributed to
// the caller are counted from it (or from what the bus daemon named, where its
// descriptors are not copied); and after those were counted (the look at
// connections let go of included), before the caller's sockets are read again
// and the connection the call came on is asked about.
enum class CountStep { CallersSocketsRead, BusDaemonRead, AttributedCounted };

// `hook` runs in count_bus_connections at each CountStep, on the counting
// thread; an empty function removes it. Set before calls are made.
void set_count_hook_for_tests(std::function<void(CountStep step)> hook);

// Runs the copy hook, where one is set.
void run_copy_hook(int pidfd, int descriptor, CopyStep step);
// Runs the count hook, where one is set.
void run_count_hook(CountStep step);
// Runs the close hook, where one is set, for copy `fd` of `owner`'s.
void run_close_hook(const CopyOwner& owner, int fd);
#define PEXAR_SEAM(call) call
#else
inline constexpr bool sockets_examined_by_diagnostics() { return false; }
inline constexpr bool every_bus_daemon_socket_copied() { return false; }
#define PEXAR_SEAM(call) \
  do {                   \
  } while (false)
#endif

}  // namespace pexar::daemon
