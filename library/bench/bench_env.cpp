/*
 * Holds the helpers that the library benchmarks share. They write the scene fixtures and a caller
 * policy naming this executable, and check that the program runs in the sandbox. A syslog sink on
 * /run/syslog runs a detached thread that matches every datagram against the registered
 * SyslogWatch states under one mutex, and settle_syslog() waits for a marker datagram to come back
 * through it. The rest reads percentiles and /proc figures: memory, threads, descriptors and CPU
 * time.
 */
#include "bench_env.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace pexar::bench {

// Exits with status 1, so no later step runs on a broken setup.
void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void require_sandbox() {
  if (::access("/run/pexar-sandbox/active", F_OK) != 0) fail("run me inside scripts/sandbox/run");
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // A failure to open or write the file ends the program.
  if (!out) fail("cannot write " + path);
}

namespace {
std::string self_program() {
  char buf[4096];
  // readlink writes no terminating NUL, so the returned length is used; on failure the name is
  // empty.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}
}  // namespace

void prepare_system_files() {
  write_text(kGlobalScene, R"({"scene": "pexar_global", "enabled": true, "addon": "", "priority": 1, "audit": false,
  "interactive": "disabled", "third_party": false, "version": 3, "modules": {"admctl": {"type": "admctl",
  "enabled": false, "interactive": "disabled", "modules": {}, "rules": [], "variables": [], "addon": ""}}})");
  write_text("/etc/pexar-scene/scene/pexar-self-protect.json",
             R"({"scene": "pexar_self_protect", "enabled": true, "addon": "", "priority": 0, "audit": false,
  "interactive": "disabled", "third_party": false, "version": 3, "modules": {"filectl": {"type": "filectl",
  "enabled": true, "interactive": "disabled", "modules": {}, "rules": [], "variables": [], "addon": ""}}})");
  write_text("/etc/pexar-scene/config.json", "{}");
}

void prepare_files(const std::string& scene_path, const std::vector<std::string>& other_programs) {
  prepare_system_files();
  std::string other;
  // Each further program gets a leading `", "`, so for {"/a"} the list reads ["self", "/a"].
  for (const auto& program : other_programs) other += R"(", ")" + program;
  write_text(kCallerPolicy, R"({"scene": [{"name": "bench", "programs": [")" + self_program() + other +
                                R"("], "packages": [], "scene_file": {"policy_path": ")" + scene_path +
                                R"(", "policy_zive_path": ""}}]})");
}

std::string list_scene_text(std::size_t values, const std::string& extra) {
  std::ostringstream list;
  for (std::size_t i = 0; i < values; ++i) list << (i ? ", " : "") << "\"/opt/bench/file-" << i << "\"";
  // For 2 values and extra "/x": "/opt/bench/file-0", "/opt/bench/file-1", "/x"; with no values
  // there is no comma before the extra.
  if (!extra.empty()) list << (values ? ", " : "") << "\"" << extra << "\"";
  std::ostringstream s;
  s << R"({"scene": "bench", "enabled": true, "addon": "", "priority": 3, "audit": false,
  "interactive": "disabled", "third_party": false, "version": 3, "modules": {
  "filectl": {"type": "filectl", "enabled": true, "interactive": "disabled", "modules": {},
    "rules": [{"name": "file_protect", "operation": "disallow", "user": "*", "subject": "*",
      "object": "file_protect_list", "object_type": "file", "permission": ["write", "unlink"],
      "func": "", "eval_func": ""}],
    "variables": [{"name": "file_protect_list", "value": {"type": "path", "value": [)"
    << list.str() << R"(]}}], "addon": ""}}})";
  return s.str();
}

// text is the substring matched, keep says whether matched lines are queued, and count includes
// lines that are not kept. All of it is guarded by g_watches_mu.
struct SyslogWatch::State {
  std::string text;
  bool keep;
  std::deque<std::string> lines;
  std::size_t count = 0;
};

namespace {
// The watches the drain thread feeds, and the lock it feeds them under.
std::mutex g_watches_mu;
std::condition_variable g_watches_cv;
std::vector<SyslogWatch::State*> g_watches;
// The line settle_syslog() writes, and how many of those were written and taken.
const std::string_view kSyslogMark = "pexar-bench: every line before this one taken";
// settle_syslog() waits until the taken count reaches the number it gave its own mark.
std::uint64_t g_marks_sent = 0, g_marks_taken = 0;
constexpr const char* kSyslogPath = "/run/syslog";
}  // namespace

void drain_syslog() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kSyslogPath);
  ::unlink(addr.sun_path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("cannot bind /run/syslog");
  std::thread([fd] {
    char buf[65536];
    ssize_t n;
    // Each datagram is one line, cut at 65,536 bytes; the loop ends only when recv fails.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) >= 0) {
      const std::string_view line(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(g_watches_mu);
      // The mark is never offered to the watches.
      if (line == kSyslogMark) {
        ++g_marks_taken;
        g_watches_cv.notify_all();
        continue;
      }
      for (SyslogWatch::State* w : g_watches)
        if (line.find(w->text) != std::string_view::npos) {
          if (w->keep) w->lines.emplace_back(line);
          ++w->count;
          g_watches_cv.notify_all();
        }
    }
  }).detach();
}

// Registration is under the lock, so only lines taken after it are seen.
SyslogWatch::SyslogWatch(std::string text, bool keep) : state_(new State{std::move(text), keep, {}, 0}) {
  std::lock_guard lock(g_watches_mu);
  g_watches.push_back(state_);
}

SyslogWatch::~SyslogWatch() {
  {
    std::lock_guard lock(g_watches_mu);
    // The state is unregistered before it is deleted, so the drain thread cannot reach freed
    // memory.
    g_watches.erase(std::find(g_watches.begin(), g_watches.end(), state_));
  }
  delete state_;
}

void settle_syslog() {
  // The socket's queue hands lines over in the order they were written.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kSyslogPath);
  const bool sent = fd >= 0 && ::sendto(fd, kSyslogMark.data(), kSyslogMark.size(), 0,
                                        reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
                                   static_cast<ssize_t>(kSyslogMark.size());
  if (fd >= 0) ::close(fd);
  if (!sent) fail("cannot write to the log socket");
  std::unique_lock lock(g_watches_mu);
  // The mark is numbered under the lock after sending. If the drain thread has already taken it,
  // g_marks_taken counts it and the wait returns at once. Because datagrams arrive in order,
  // reaching the mark means every earlier line was handled.
  const std::uint64_t mark = ++g_marks_sent;
  if (!g_watches_cv.wait_for(lock, std::chrono::minutes(5), [&] { return g_marks_taken >= mark; }))
    fail("the log lines were not taken within 5 minutes");
}

std::optional<std::string> SyslogWatch::next_line() {
  std::lock_guard lock(g_watches_mu);
  if (state_->lines.empty()) return std::nullopt;
  std::string line = std::move(state_->lines.front());
  state_->lines.pop_front();
  return line;
}

std::size_t SyslogWatch::count() const {
  std::lock_guard lock(g_watches_mu);
  return state_->count;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // This picks the nearest rank: for 5 values, p 0.5 gives index 2, the middle, and p 0.99 gives
  // 4.46, so index 4, the largest.
  const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

namespace {
// A number field of /proc/<pid>/status ("VmRSS:", "Threads:").
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  return -1;
}
}  // namespace

long resident_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }
long thread_count(pid_t pid) { return status_field(pid, "Threads:"); }

long open_descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

namespace {
double stat_cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " puts the stream at field 3, the state, so the counter matches the field numbers
  // of the stat format.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // utime and stime are in clock ticks: 250 and 50 at 100 ticks a second give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
}  // namespace

double cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

double thread_cpu_seconds(pid_t pid, pid_t tid) {
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

ProcessFootprint footprint(pid_t pid) {
  // A call's last descriptors close a moment after its reply: the fewest of a few looks.
  ProcessFootprint f{resident_kib(pid), open_descriptors(pid), thread_count(pid)};
  // Six readings of descriptors in all, 20 ms apart, keeping the fewest.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.descriptors = std::min(f.descriptors, open_descriptors(pid));
  }
  return f;
}

}  // namespace pexar::bench
