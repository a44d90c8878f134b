// Whole-process latency of adding one USB device by vendor, product and serial
// (a process that calls pexar_scene_add_devctl_by_pvid once, from its start to its
// exit) against the real daemon, beside its floor: the same program asking only
// for the framework status (a process start, the library's load and one bus round
// trip).
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/add_device_bench <build>/library/bench/add_device [RUNS]
//
// For scenes whose disable list already holds 200 and 5,000 devices it runs the
// program RUNS times (default 100) each way, the scene put back before every run,
// and prints the median and the spread (quartiles and the 10th and 90th
// percentiles) of both.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bustest/private_bus.hpp>

#include "bench_env.hpp"

extern char** environ;

namespace {

using pexar::bench::drain_syslog;
using pexar::bench::fail;
using pexar::bench::percentile;

using pexar::bench::Clock;
using pexar::bench::write_text;

const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kDevicePermissions = "/run/zorv-standin/state/devctl_perms";

// The security-centre scene with every device list; the disable list holds
// `devices` devices.
std::string scene_text(std::size_t devices) {
  std::ostringstream vars;
  for (const char* c : {"interface", "device", "usb"})
    for (const char* p : {"enable", "disable", "readonly", "read_write", "read_exec", "read_write_exec"})
      vars << R"({"name": ")" << c << "_" << p << R"(_list", "value": {"type": "device_class", "value": {"type": ")" << c
           << R"(", "value": []}}}, )";
  for (const char* p : {"enable", "disable", "readonly", "read_write", "read_exec", "read_write_exec"}) {
    vars << R"({"name": "pvid_)" << p << R"(_list", "value": {"type": "pvid", "value": [)";
    if (std::string(p) == "disable")
      for (std::size_t i = 0; i < devices; ++i)
        vars << (i ? ", " : "") << R"({"usb_type": 8, "pid": )" << (i % 65536) << R"(, "vid": 4660, "serial": "listed-)"
             << i << R"(", "name": "Stick )" << i << R"("})";
    vars << "]}}, ";
  }
  vars << R"({"name": "netcard_disable_list", "value": {"type": "netcard", "value": []}}, )"
       << R"({"name": "usb_group_perm", "value": "default"})";
  return R"({"scene": "wyb_defender", "enabled": true, "addon": "", "priority": 2, "audit": false,
  "interactive": "disabled", "third_party": false, "version": 3, "modules": {
  "devctl": {"type": "devctl", "enabled": true, "interactive": "disabled", "modules": {}, "rules": [],
    "variables": [)" + vars.str() + R"(], "addon": ""}}})";
}

// Runs the program to its exit; the wall time in milliseconds.
double run_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) fail("cannot start " + argv[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) fail("lost " + argv[0]);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[1] + " run failed");
  return ms;
}

void report(const char* what, std::size_t devices, const std::vector<double>& ms) {
  std::printf("%-10s %7zu %9.2f %9.2f %9.2f %9.2f %9.2f\n", what, devices, percentile(ms, 0.5), percentile(ms, 0.25),
              percentile(ms, 0.75), percentile(ms, 0.1), percentile(ms, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: add_device_bench <add_device program> [RUNS]");
  char* resolved = ::realpath(argv[1], nullptr);
  if (resolved == nullptr) fail(std::string("no program at ") + argv[1]);
  const std::string program = resolved;  // the caller policy names programs by their absolute path
  std::free(resolved);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  if (::access("/run/pexar-sandbox/active", F_OK) != 0) fail("run me inside scripts/sandbox/run");
  if (runs < 1) fail("RUNS must be at least 1");

  write_text(pexar::bench::kGlobalScene, R"({"scene": "pexar_global", "enabled": true, "addon": "", "priority": 1, "audit": false,
  "interactive": "disabled", "third_party": false, "version": 3, "modules": {"admctl": {"type": "admctl",
  "enabled": false, "interactive": "disabled", "modules": {}, "rules": [], "variables": [], "addon": ""}}})");
  write_text(pexar::bench::kCallerPolicy, R"({"scene": [{"name": "wyb_defender", "programs": [")" + program +
                      R"("], "packages": [], "scene_file": {"policy_path": ")" + kScene +
                      R"(", "policy_zive_path": ""}}]})");
  write_text("/etc/pexar-scene/config.json", "{}");
  write_text("/sys/kernel/security/zorv/status", "1");

  drain_syslog();
  pexar::bustest::PrivateBus bus;
  pexar::bustest::DaemonProcess daemon(bus);

  std::printf("%-10s %7s %9s %9s %9s %9s %9s   (ms, %d runs each)\n", "program", "devices", "median", "p25", "p75",
              "p10", "p90", runs);
  for (std::size_t devices : {std::size_t{200}, std::size_t{5000}}) {
    const std::string text = scene_text(devices);
    std::vector<double> added, floor;
    for (int i = -1; i < runs; ++i) {  // run -1 warms up
      write_text(kScene, text);
      ::unlink(kDevicePermissions.c_str());
      const double add_ms = run_ms({program, "abcd", "1234", "bench-serial"});
      const double floor_ms = run_ms({program, "getstatus"});
      if (i < 0) continue;
      added.push_back(add_ms);
      floor.push_back(floor_ms);
    }
    report("add", devices, added);
    report("getstatus", devices, floor);
  }
  return 0;
}
