// pexar-scene-daemon: the root service on the system bus that keeps the scene
// policies, and the offline tool for the same files.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <pexar/daemon/environment.hpp>
#include <pexar/daemon/cli.hpp>
#include <pexar/daemon/commands.hpp>
#include <pexar/daemon/namespaces.hpp>
#include <pexar/daemon/service.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The directories the service writes files into. A crash (or a kill) in the
// short step between naming a new file and renaming it over the old one can leave
// a temporary there; no writer runs yet when the service starts, so every
// temporary of the writers' naming pattern found then is stale.
void remove_stale_temporaries() {
  using pexar::daemon::kPolicyRoot;
  using pexar::daemon::kSceneRoot;
  const std::string dirs[] = {std::string(kSceneRoot), std::string(kSceneRoot) + "/scene",
                              std::string(kPolicyRoot), std::string(pexar::daemon::kStrategyStateDir)};
  for (const auto& dir : dirs) {
    if (std::size_t n = pexar::fs::remove_stale_temporaries(dir))
      pexar::log::log_info("removed " + std::to_string(n) + " stale temporary file(s) in " + dir);
  }
}

// The heap arenas the threads share.
constexpr int kArenas = 8;

// The copies of other processes' descriptors that the caller checks hold at
// once go beyond the 1,024 descriptors a service manager allows by default: the
// soft limit is raised to the hard one (nothing here uses select()).
void allow_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    pexar::log::log_warning(std::string("failed to raise the limit of open descriptors: ") + std::strerror(errno));
}

// Service mode, up to the hand-over to the bus service.
pexar::Error run_service_mode() {
  allow_descriptors();
  auto ns = pexar::daemon::read_system_namespaces();
  if (!ns) return std::move(ns.error());
  pexar::daemon::set_system_namespaces(std::move(*ns));
  remove_stale_temporaries();
  return pexar::daemon::run_service();
}

}  // namespace

int main(int argc, char** argv) {
  // A tampered loader environment: leave at once, silently.
  if (!pexar::daemon::check_own_env()) return 0;

  // The commands move scenes and policies of up to a few megabytes through
  // fresh buffers: take them from the heap and keep freed memory for the next
  // one, instead of mapping, zeroing and unmapping new pages each time. The
  // service sets lower thresholds of its own (run_server): what its callers'
  // bursts leave behind must go back to the system.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // Each thread that allocates is otherwise given an arena of its own while
  // fewer than eight per processor exist, each reserving up to 64 MiB of
  // address space that stays reserved once the thread has ended: the threads
  // of calls and of closes come and go by the dozen.
  ::mallopt(M_ARENA_MAX, kArenas);

  auto parsed = pexar::daemon::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<pexar::daemon::ParserExit>(&parsed)) {
    print(stdout, exit->out);
    print(stderr, exit->err);
    return exit->status;
  }
  const auto& cli = std::get<pexar::daemon::Cli>(parsed);

  if (!std::holds_alternative<std::monostate>(cli.command)) {
    if (::geteuid() != 0) return 0;
    auto result = pexar::daemon::run_subcommand(cli);
    if (result) return 0;
    const pexar::Error& error = result.error();
    pexar::log::log_error("failed to run command: " + error.long_form());
    print(stderr, error.short_form() + "\n");
    return 1;
  }

  pexar::Error error = run_service_mode();
  print(stderr, "Error: " + error.long_form() + "\n");
  return 1;
}
