// pexar-scene-daemon: the root service on the system bus that keeps the scene
// policies, and the offline tool for the same files.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <pexar/daemon/environment.hpp>
#include <pexar/daemon/cli.hpp>
#include <pexar/daemon/commands.hpp>
#include <pexar/daemon/namespaces.hpp>
#include <pexar/daemon/service.hpp>
#include <pexar/log/syslog.hpp>

namespace {

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Service mode, up to the hand-over to the bus service.
pexar::Error run_service_mode() {
  auto ns = pexar::daemon::read_system_namespaces();
  if (!ns) return std::move(ns.error());
  pexar::daemon::set_system_namespaces(std::move(*ns));
  return pexar::daemon::run_service();
}

}  // namespace

int main(int argc, char** argv) {
  // A tampered loader environment: leave at once, silently.
  if (!pexar::daemon::check_own_env()) return 0;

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
