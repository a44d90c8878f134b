// Exports that name a program by the id of a running process.
//
// The process is opened once (its /proc directory) and every read goes through
// that handle; the answer is taken only when the process is still the one opened
// afterwards, so a process that ends, or whose id is reused, in between yields
// nothing rather than another program's path. A script's path comes from the
// interpreter's command line, which the process can rewrite: it is recorded as
// named, and never taken as proof of who the process is.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

#include "pexar/lib/services.hpp"
#include "pexar/lib/shapes.hpp"

namespace pexar::lib {

// Opens the /proc directory of a process (the tests hand in their own trees).
using ProcessOpener = std::function<Result<proc::ProcessDir>(pid_t)>;
inline Result<proc::ProcessDir> open_live_process(pid_t pid) { return proc::ProcessDir::open(pid); }

// The code of an export whose process cannot be identified (no log line, no audit
// record, nothing changed).
inline constexpr int kUnidentifiedProcess = -100;

// The program path of the process, or nothing: a process that cannot be opened,
// read or identified, or that changed while it was read.
std::optional<std::string> program_of_pid(const ProcessOpener& open, int pid);

// A list of the caller's scene by process id: the program of the process (or of
// each process) added to or removed from `list`, the program path stored as read.
// The outcome is audited with the list's object when it has one. A process that
// cannot be identified changes nothing: for the multi form, any one of them.
int str_list_change_by_pid(Services& s, const StrList& list, Edit edit, int pid,
                           const ProcessOpener& open = open_live_process) noexcept;
int str_list_multi_change_by_pid(Services& s, const StrList& list, Edit edit, const int* pids, int count,
                                 const ProcessOpener& open = open_live_process) noexcept;

}  // namespace pexar::lib
