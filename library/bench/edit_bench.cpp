// Latency of one scene edit through the library against the real daemon, beside
// its floors measured in the same run, with the bus traffic and the heap
// allocations it causes.
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/pexar_scene_edit_bench [CALLS] [COUNTED]
//
// For scenes holding 1,000 and 10,000 list values it times CALLS calls of
// pexar_scene_set_module_status (switching filectl on and off) and, alternating
// with them, CALLS rounds of each floor (floor.hpp): the in-process floor (read,
// parse, edit, write, generate, and the two atomic file replacements the daemon
// makes, in a directory of their own) and the bus floor (the same three large
// messages through a second dbus-daemon of the same configuration to a trivial
// receiver). It prints the medians and p99 and the ratio edit / (floor + bus
// floor); per export call the method calls and connections of the client and of
// the daemon on the bus (counted by a bus monitor over COUNTED further calls,
// untimed), and the CPU time the bus daemon and the daemon spent per timed call;
// and the heap memory the calling thread asked for during one edit, in all and in
// blocks of 64 KiB or more, beside the bytes the edit moves over the bus. All of
// it twice: with the sandbox's /etc on tmpfs, and with the scene and policy
// directories on a directory of the host's disk (below /var/tmp), where every
// atomic write pays for its fsync.
#include <sys/mount.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bustest/bus_counter.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar_scene.h>

#include "alloc_counter.hpp"
#include "bench_env.hpp"
#include "floor.hpp"

namespace {

using namespace pexar::bench;
namespace stdfs = std::filesystem;

const std::string kSceneDir = "/etc/pexar-scene/scene";
const std::string kPolicyDir = "/etc/zorv/policy";
const std::string kScene = kSceneDir + "/bench.json";

void set_status(int status) {
  const int rc = pexar_scene_set_module_status(PEXAR_SCENE_MODULE_FILECTL, status);
  if (rc != 0) fail("pexar_scene_set_module_status returned " + std::to_string(rc));
}

// The scene and policy directories on a directory of the host's disk, with
// what they held, for as long as this object lives (mounts of the sandbox only).
class DiskBackedDirs {
 public:
  DiskBackedDirs() {
    char pattern[] = "/var/tmp/pexar-bench-XXXXXX";
    if (!::mkdtemp(pattern)) fail("cannot create a directory below /var/tmp");
    root_ = pattern;
    for (const std::string& dir : {kSceneDir, kPolicyDir, kFloorDir}) {
      const std::string copy = root_ + "/" + std::to_string(mounted_.size());
      stdfs::copy(dir, copy, stdfs::copy_options::recursive);
      if (::mount(copy.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("cannot bind " + dir);
      mounted_.push_back(dir);
    }
  }
  ~DiskBackedDirs() {
    for (const auto& dir : mounted_) ::umount2(dir.c_str(), MNT_DETACH);
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  DiskBackedDirs(const DiskBackedDirs&) = delete;
  DiskBackedDirs& operator=(const DiskBackedDirs&) = delete;

 private:
  std::string root_;
  std::vector<std::string> mounted_;
};

std::string filesystem_of(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return "?";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x01021994UL: return "tmpfs";
    case 0x794c7630UL: return "overlay/tmpfs";  // the sandbox's /etc: its upper layer is on tmpfs
    case 0xEF53UL: return "ext4";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    default: return "disk";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int counted = argc > 2 ? std::atoi(argv[2]) : 20;
  if (calls < 1 || counted < 1) fail("usage: pexar_scene_edit_bench [CALLS] [COUNTED]");
  require_sandbox();
  prepare_files(kScene);
  stdfs::create_directories(kFloorDir);
  drain_syslog();
  // The bus floor's bus first: the product's bus, started next, is the one the
  // library connects to.
  pexar::bustest::PrivateBus floor_bus("/run/pexar-bench-floor-bus");
  pexar::bustest::PrivateBus bus;
  pexar::bustest::DaemonProcess daemon(bus);
  const auto daemon_name = bus.owner_of(pexar::bus::kServiceName);
  if (!daemon_name) fail("the daemon has no name on the bus");
  const ProcessFootprint at_start = footprint(daemon.pid());

  std::printf("pexar_scene_set_module_status, %d timed calls per row, alternating with the floors; "
              "bus traffic per call over %d more\n",
              calls, counted);
  std::printf("%-14s %6s %9s %9s %9s %9s %9s %7s  %-15s %-15s %-16s\n", "files", "values", "edit p50", "edit p99",
              "floor p50", "bus p50", "bus p99", "x f+b", "client call/con", "daemon call/con", "CPU bus, daemon");
  std::vector<std::string> allocations;
  for (const bool on_disk : {false, true}) {
    std::optional<DiskBackedDirs> disk;
    if (on_disk) disk.emplace();
    const std::string storage = filesystem_of(kSceneDir);
    for (std::size_t values : {std::size_t{1000}, std::size_t{10000}}) {
      write_text(kScene, list_scene_text(values));
      EditFloor floor(kScene);
      set_status(0);  // warm up
      floor.round();
      BusFloor bus_floor(floor_bus.address(), pexar::bus::kLoadJsonDataHeaderSize + stdfs::file_size(kScene), floor);
      bus_floor.round();
      std::vector<double> exported, floored, bused;
      // The floors run in this process and on another bus: the two processes' CPU
      // time over the loop is that of the export calls.
      const double bus_before = cpu_seconds(bus.pid()), daemon_before = cpu_seconds(daemon.pid());
      for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        set_status(i % 2);
        exported.push_back(ms_since(start));
        floored.push_back(floor.round());
        bused.push_back(bus_floor.round());
      }
      const double bus_cpu = cpu_seconds(bus.pid()) - bus_before;
      const double daemon_cpu = cpu_seconds(daemon.pid()) - daemon_before;
      pexar::bustest::BusCounter counter(bus.address(), *daemon_name);
      set_status(1);  // connections kept from earlier calls show here, not below
      const pexar::bustest::BusTraffic before = counter.settle();
      for (int i = 0; i < counted; ++i) set_status(i % 2);
      const pexar::bustest::BusTraffic t = counter.settle() - before;
      const double n = counted;
      const double e50 = percentile(exported, 0.5), f50 = percentile(floored, 0.5), b50 = percentile(bused, 0.5);
      std::printf("%-14s %6zu %7.2fms %7.2fms %7.2fms %7.2fms %7.2fms %6.2fx  %5.1f / %-7.1f %5.1f / %-7.1f %5.2f, %5.2fms\n",
                  storage.c_str(), values, e50, percentile(exported, 0.99), f50, b50, percentile(bused, 0.99),
                  e50 / (f50 + b50), t.client_calls / n, t.client_connections / n, t.daemon_calls / n,
                  t.daemon_connections / n, bus_cpu * 1000 / calls, daemon_cpu * 1000 / calls);
      // The allocations of one edit in this process.
      start_counting_allocations();
      set_status(0);
      const Allocations a = stop_counting_allocations();
      const double moved = static_cast<double>(bus_floor.bytes_moved());
      char line[256];
      std::snprintf(line, sizeof line,
                    "%-14s %6zu %9.0f KiB %6zu blocks %9.0f KiB %4zu blocks %9.0f KiB %6.2fx",
                    storage.c_str(), values, a.bytes / 1024.0, a.blocks, a.large_bytes / 1024.0, a.large_blocks,
                    moved / 1024, a.large_bytes / moved);
      allocations.emplace_back(line);
    }
  }
  std::printf("\nheap asked for by the calling thread during one edit, beside the bytes the edit moves over the bus\n");
  std::printf("(LoadJson reply of the scene, SaveJson, SavePolicy with its lists)\n");
  std::printf("%-14s %6s %28s %28s %13s %7s\n", "files", "values", "all", ">= 64 KiB", "moved", "x moved");
  for (const auto& line : allocations) std::printf("%s\n", line.c_str());
  const ProcessFootprint at_end = footprint(daemon.pid());
  std::printf("daemon: %ld KiB resident, %ld descriptors, %ld threads at the start; %ld KiB, %ld, %ld after the calls\n",
              at_start.resident_kib, at_start.descriptors, at_start.threads, at_end.resident_kib, at_end.descriptors,
              at_end.threads);
  return 0;
}
