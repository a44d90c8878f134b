// Who sent a method call: the sender's process id, user id and program path, with
// the open /proc directory of that process for every later check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

namespace pexar::daemon {

// A caller's identity.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string exe;
  std::uint32_t uid = 0;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// `ProcessInfo(1234, "/usr/sbin/lightdm", 0)`: the program path quoted and escaped.
std::string to_log_text(const ProcessInfo& info);

// The identity together with the handle through which it was read. All checks
// read the process through `process`, and `unchanged()` tells whether the process
// is still the one identified (alive, same start time).
struct Sender {
  ProcessInfo info;
  std::shared_ptr<const proc::ProcessDir> process;

  bool unchanged() const { return process && process->still_same(); }
};

// Asks the bus daemon, on a connection of its own (one per thread, opened on first
// use and kept for the thread's later calls), for the process id and user id of
// the connection `unique_name`, opens that process's /proc directory, confirms
// that the connection still has that process id (so the directory is not that of a
// later process that reused the pid), and reads the program path. Every failure is
// an error; nothing is logged here.
Result<Sender> query_sender_info(std::string_view unique_name);

}  // namespace pexar::daemon
