// What the library benchmarks share: the files of the sandbox they run in, the
// log socket, and the figures they read about processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pexar::bench {

using Clock = std::chrono::steady_clock;

inline const std::string kGlobalScene = "/etc/pexar-scene/scene/pexar-global.json";
inline const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";

[[noreturn]] void fail(const std::string& what);

// Ends the program unless it runs inside scripts/sandbox/run.
void require_sandbox();

void write_text(const std::string& path, const std::string& text);

// The files a real system has before any edit: the global scene, the scene of
// the self-protect policy (which the daemon builds that policy from at the first
// save that finds it missing) and an empty daemon configuration.
void prepare_system_files();

// The system files and a caller policy that gives this program (and
// each of `other_programs`) `scene_path` as its scene file.
void prepare_files(const std::string& scene_path, const std::vector<std::string>& other_programs = {});

// A scene whose filectl module holds one path list of `values` values (and
// `extra` after them when given).
std::string list_scene_text(std::size_t values, const std::string& extra = "");

// Takes the log lines of the library and the daemon in the sandbox and drops
// them, so that no writer waits for a full socket queue.
void drain_syslog();

// Returns once drain_syslog() has taken every log line written before this
// was called (within minutes; the benchmark ends otherwise).
void settle_syslog();

// The log lines taken by drain_syslog() from now on that contain `text`:
// counted, and kept until this object goes when `keep` is true.
class SyslogWatch {
 public:
  explicit SyslogWatch(std::string text, bool keep = true);
  ~SyslogWatch();
  SyslogWatch(const SyslogWatch&) = delete;
  SyslogWatch& operator=(const SyslogWatch&) = delete;

  // The next line kept and not returned before, if one has come: after
  // settle_syslog(), every line written before it was called has.
  std::optional<std::string> next_line();
  // The lines seen so far.
  std::size_t count() const;

  // What the drain thread feeds.
  struct State;

 private:
  State* state_;
};

double ms_since(Clock::time_point start);
// The value below which the fraction `p` of the values lie.
double percentile(std::vector<double> values, double p);

long resident_kib(pid_t pid);
long thread_count(pid_t pid);
long open_descriptors(pid_t pid);
// User and system CPU time of a process so far, in seconds (its ended threads
// included).
double cpu_seconds(pid_t pid);
// The same of one thread of a process (the process's first thread: tid == pid).
double thread_cpu_seconds(pid_t pid, pid_t tid);

// A process's resident memory, open descriptors and threads.
struct ProcessFootprint {
  long resident_kib = 0;
  long descriptors = 0;
  long threads = 0;
};
// Descriptors: the fewest seen over 0.1 s, as the last call may still be closing some.
ProcessFootprint footprint(pid_t pid);

}  // namespace pexar::bench
