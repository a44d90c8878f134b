// Helpers for tests that run inside the sandbox of scripts/sandbox/run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "pexar/sandbox/inside.hpp"

namespace pexar::sandbox {

// How long a test waits for what another process or thread writes on its own
// time (a log line, a journal entry, a file): generous, for a sanitizer build on
// a loaded machine. It decides nothing but when to give up on something that
// does not come; what was seen by then goes into the failure's message.
inline constexpr std::chrono::seconds kAwaitLimit{60};

// Asks `done` again and again (a few milliseconds apart) until it answers true;
// false when `limit` passes first, or at once when `alive` (given) answers false
// and `done` still does not hold: a writer that has ended writes nothing more.
bool await(const std::function<bool()>& done, std::chrono::milliseconds limit = kAwaitLimit,
           const std::function<bool()>& alive = {});

// Result of a finished program.
struct RunResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

struct RunOptions {
  std::vector<std::string> env_add{};    // "NAME=value" entries added to the environment
  std::vector<std::string> env_remove{};  // names removed from the environment
  std::optional<unsigned> uid{};         // run as this user and group id (via setpriv)
  std::string input{};                   // written to standard input
};

// Runs argv[0] (a path) with the given arguments and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs `body` in a child process forked from this one and waits up to `limit`
// for it to end: true when it ended within the limit (whatever it did), false
// when it did not (the child is then killed) or could not be started. For a
// call that must not block: one that blocks never returns, so no time measured
// around it in this process can tell; the limit only decides when to stop
// waiting, so make it generous. The child ends with _exit, running no exit
// handlers; what `body` changes in memory stays in the child.
bool finishes_in_child(const std::function<void()>& body, std::chrono::milliseconds limit);

// Whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Writes a file (creating parent directories); throws std::runtime_error on failure.
void write_file(const std::string& path, std::string_view content);

// The stand-ins' call journal, one call per line ("<library> <function> <args...>").
std::vector<std::string> journal();
void clear_journal();
// Waits (see await) until the journal holds at least `count` lines that begin
// with `prefix`: the whole journal then, or as it was when the wait ended.
std::vector<std::string> await_journal(const std::string& prefix, std::size_t count = 1,
                                       std::chrono::milliseconds limit = kAwaitLimit);
// Scripts the results of a stand-in function: one number per call, the last one stays.
void script_result(std::string_view function, const std::vector<int>& results);

// One syslog line as the catcher saw it.
struct LogLine {
  int severity = -1;   // RFC 3164 severity: 6 info, 5 notice, 4 warning, 3 err, 7 debug
  std::string message; // text after "<tag>[<pid>]: "
  std::string raw;
};

// Listens on /run/syslog, where syslog writers land inside the sandbox, and on
// /dev/log when the host has one (the sandbox hides the host's behind an empty
// file; the catcher binds its socket over it). A thread drains the socket all the
// time, so writers never find a full queue however long a test runs.
class SyslogCatcher {
 public:
  SyslogCatcher();
  ~SyslogCatcher();
  SyslogCatcher(const SyslogCatcher&) = delete;
  SyslogCatcher& operator=(const SyslogCatcher&) = delete;

  // Every line received so far (drains the socket first).
  std::vector<LogLine> lines();
  // Waits (see await) until at least `count` lines satisfy `match`: those lines,
  // fewer when the wait ended first.
  std::vector<LogLine> await(const std::function<bool(const LogLine&)>& match, std::size_t count = 1,
                             std::chrono::milliseconds limit = kAwaitLimit, const std::function<bool()>& alive = {});

 private:
  void drain_locked();

  int fd_ = -1;
  int stop_fd_ = -1;
  bool dev_log_bound_ = false;
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::thread drainer_;
};

}  // namespace pexar::sandbox
