// Whole-process latency of adding one USB device by vendor, product and serial
// (a process that calls pexar_scene_add_devctl_by_pvid once, from its start to its
// exit) against the real daemon, beside its floor: a fresh process that does the
// same work in process (add_device_floor: read the stored scene, parse it, add
// the device, write it, generate the policy and replace both files atomically),
// and beside the peer `usbguard append-rule` with a rule file of the same number
// of entries when usbguard is installed (it says so when it is not).
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/add_device_bench <build>/library/bench/add_device [RUNS]
//
// For scenes whose disable list already holds 200 and 5,000 devices it runs the
// programs RUNS times (default 100), alternating, the scene put back before every
// run, and prints the median and the spread (quartiles and the 10th and 90th
// percentiles) of each, and the ratio of the medians to the floor and the peer.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <optional>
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

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the program to its exit; the wall time in milliseconds.
double run_ms(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Standard output goes nowhere (usbguard prints the new rule's number there).
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ) != 0) fail("cannot start " + argv[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) fail("lost " + argv[0]);
  posix_spawn_file_actions_destroy(&quiet);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[1] + " run failed");
  return ms;
}

void report(const char* what, std::size_t devices, const std::vector<double>& ms) {
  std::printf("%-16s %7zu %9.2f %9.2f %9.2f %9.2f %9.2f\n", what, devices, percentile(ms, 0.5), percentile(ms, 0.25),
              percentile(ms, 0.75), percentile(ms, 0.1), percentile(ms, 0.9));
}

const std::string kUsbguard = "/usr/bin/usbguard";
const std::string kUsbguardDaemon = "/usr/sbin/usbguard-daemon";
const std::string kUsbguardDir = "/etc/usbguard";

// The peer: usbguard-daemon with a rule file of `entries` rules, for as long as
// this object lives.
class Usbguard {
 public:
  explicit Usbguard(std::size_t entries) : entries_(entries) {
    // The daemon scans the USB devices at its start; a machine without a USB bus
    // gets an empty one (a mount of the sandbox only).
    if (::access("/sys/bus/usb/devices", F_OK) != 0) {
      if (::mount("tmpfs", "/sys/bus", "tmpfs", 0, "mode=0755") != 0) fail("cannot mount an empty /sys/bus");
      ::mkdir("/sys/bus/usb", 0755);
      ::mkdir("/sys/bus/usb/devices", 0755);
    }
    ::mkdir(kUsbguardDir.c_str(), 0755);
    std::ostringstream rules;
    for (std::size_t i = 0; i < entries; ++i)
      rules << "block id 1234:" << std::hex << std::setw(4) << std::setfill('0') << (i % 65536) << std::dec
            << " serial \"listed-" << i << "\"\n";
    write_text(kUsbguardDir + "/rules.conf", rules.str());
    ::chmod((kUsbguardDir + "/rules.conf").c_str(), 0600);
    write_text(kUsbguardDir + "/usbguard-daemon.conf",
               "RuleFile=" + kUsbguardDir + "/rules.conf\nImplicitPolicyTarget=block\nPresentDevicePolicy=keep\n"
               "PresentControllerPolicy=keep\nInsertedDevicePolicy=apply-policy\nRestoreControllerDeviceState=false\n"
               "DeviceManagerBackend=uevent\nIPCAllowedUsers=root\nIPCAllowedGroups=\nDeviceRulesWithPort=false\n"
               "AuditBackend=FileAudit\nAuditFilePath=/run/usbguard-audit.log\nHidePII=false\n");
    ::chmod((kUsbguardDir + "/usbguard-daemon.conf").c_str(), 0600);
    const std::string conf = kUsbguardDir + "/usbguard-daemon.conf";
    char* args[] = {const_cast<char*>(kUsbguardDaemon.c_str()), const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                    const_cast<char*>("-s"), nullptr};
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args, environ) != 0) fail("cannot start usbguard-daemon");
    for (int i = 0; i < 3000; ++i) {  // until it answers, at most 60 s
      if (runs_ok({kUsbguard, "list-rules"})) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        fail("usbguard-daemon ended");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("usbguard-daemon did not answer");
  }
  ~Usbguard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Usbguard(const Usbguard&) = delete;
  Usbguard& operator=(const Usbguard&) = delete;

  // One appended rule, taken out again after the timed run.
  double append() {
    const double ms = run_ms({kUsbguard, "append-rule", "block id abcd:1234 serial \"bench-serial\""});
    if (!runs_ok({kUsbguard, "remove-rule", std::to_string(entries_ + ++appended_)})) fail("usbguard remove-rule failed");
    return ms;
  }

 private:
  static bool runs_ok(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    return r == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::size_t entries_;
  std::size_t appended_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: add_device_bench <add_device program> [RUNS]");
  char* resolved = ::realpath(argv[1], nullptr);
  if (resolved == nullptr) fail(std::string("no program at ") + argv[1]);
  const std::string program = resolved;  // the caller policy names programs by their absolute path
  std::free(resolved);
  const std::string floor_program = program.substr(0, program.rfind('/') + 1) + "add_device_floor";
  if (::access(floor_program.c_str(), X_OK) != 0) fail("no floor program at " + floor_program);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 100;
  if (::access("/run/pexar-sandbox/active", F_OK) != 0) fail("run me inside scripts/sandbox/run");
  if (runs < 1) fail("RUNS must be at least 1");
  const bool peer = ::access(kUsbguard.c_str(), X_OK) == 0 && ::access(kUsbguardDaemon.c_str(), X_OK) == 0;

  pexar::bench::prepare_system_files();
  write_text(pexar::bench::kCallerPolicy, R"({"scene": [{"name": "wyb_defender", "programs": [")" + program +
                      R"("], "packages": [], "scene_file": {"policy_path": ")" + kScene +
                      R"(", "policy_zive_path": ""}}]})");
  write_text("/sys/kernel/security/zorv/status", "1");

  drain_syslog();
  pexar::bustest::PrivateBus bus;
  pexar::bustest::DaemonProcess daemon(bus);

  if (!peer) std::printf("usbguard is not installed: no peer rows (apt-get install usbguard to have them)\n");
  std::printf("%-16s %7s %9s %9s %9s %9s %9s   (ms, %d runs each, alternating)\n", "program", "devices", "median",
              "p25", "p75", "p10", "p90", runs);
  for (std::size_t devices : {std::size_t{200}, std::size_t{5000}}) {
    const std::string text = scene_text(devices);
    std::optional<Usbguard> usbguard;
    if (peer) usbguard.emplace(devices);
    std::vector<double> added, floor, appended;
    for (int i = -1; i < runs; ++i) {  // run -1 warms up
      write_text(kScene, text);
      ::unlink(kDevicePermissions.c_str());
      const double add_ms = run_ms({program, "abcd", "1234", "bench-serial"});
      if (i < 0 && read_text(kScene).find("\"bench-serial\"") == std::string::npos)
        fail("the add did not store the device in " + kScene);
      write_text(kScene, text);
      const double floor_ms = run_ms({floor_program, kScene, "abcd", "1234", "bench-serial"});
      const double peer_ms = usbguard ? usbguard->append() : 0;
      if (i < 0) continue;
      added.push_back(add_ms);
      floor.push_back(floor_ms);
      appended.push_back(peer_ms);
    }
    report("add", devices, added);
    report("floor", devices, floor);
    if (usbguard) report("usbguard append", devices, appended);
    std::printf("%-16s %7zu add / floor %.2fx", "", devices, percentile(added, 0.5) / percentile(floor, 0.5));
    if (usbguard) std::printf(", add / usbguard %.2fx", percentile(added, 0.5) / percentile(appended, 0.5));
    std::printf("\n");
  }
  return 0;
}
