// Latency of list exports against the real daemon, beside their floor measured
// in the same run.
//
// Run inside the sandbox (it starts a private system bus and the daemon):
//   scripts/sandbox/run <build>/library/bench/pexar_scene_bench [CALLS] [MEMORY_CALLS]
//
// For scenes holding 1,000 and 10,000 list values it times CALLS calls of
// pexar_scene_set_module_status (switching filectl on and off) and CALLS pairs of
// pexar_scene_filectl_add_by_path and pexar_scene_filectl_remove_by_path (one
// file added to the protected list and removed again), each call followed by one
// round of its floor: the bus round trips the export makes, each on a fresh
// connection with payloads made beforehand (LoadJson of the global scene, the
// caller policy and the scene; SaveJson and SavePolicy on one connection; the
// audit record of a list edit), plus parsing, writing and generating that scene
// in this process. It prints the median and p99 of each export and of its floor,
// and their ratio, and for the module-status setter the bus calls and connections
// of one export call beside those of one floor round. Then it makes MEMORY_CALLS calls of the module-status setter on
// the larger scene and prints the daemon's resident memory after the first 1,000
// and after all of them. Before those, a batch of 50,000 files is added to
// the protected list and removed again (at most 10 rounds).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/payloads.hpp>
#include <pexar/bustest/private_bus.hpp>
#include <pexar/client/client.hpp>
#include <pexar/lib/module_status.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/scene_json.hpp>
#include <pexar_scene.h>

#include "bench_env.hpp"

namespace {

using pexar::bench::Clock;
using pexar::bench::drain_syslog;
using pexar::bench::list_scene_text;
using pexar::bench::ms_since;
using pexar::bench::fail;
using pexar::bench::percentile;

using pexar::bus::Bytes;

const std::string kGlobal = "/etc/pexar-scene/scene/pexar-global.json";
const std::string kScene = "/etc/pexar-scene/scene/bench.json";
const std::string kCallers = "/etc/pexar-scene/policy_caller.json";
const std::string kPolicy = "/etc/zorv/policy/bench.json.policy";

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string self_program() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A scene whose protected-file list holds `values` values, then `extra` when given.

struct NoBoxes final : pexar::policygen::BoxStateSource {
  pexar::Result<bool> get_box_recorded_status() override { return false; }
  pexar::Result<void> set_box_recorded_status(bool) override { return {}; }
};

struct NoLog final : pexar::policygen::LogSink {
  void write(int, std::string_view) override {}
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What an export marks in the scene it saves, and whether it sends an audit record.
enum class Edit { ModuleStatus, ListEdit };

// One round of the floor; the payloads were made beforehand.
struct Floor {
  std::string scene_json;
  Bytes scene_bytes, policy_bytes, dyn_vars, sections;
  bool audited = false;

  void round() {
    const pexar::bus::CallTarget target;
    const auto timeout = std::chrono::seconds(60);
    for (const std::string* path : {&kGlobal, &kCallers, &kScene}) {
      auto r = pexar::bus::call_once<Bytes>(target, "LoadJson", timeout, *path);
      if (!r) fail("LoadJson: " + r.error().to_string());
    }
    auto conn = pexar::bus::Connection::open_system();
    if (!conn) fail("connect: " + conn.error().to_string());
    auto saved = pexar::bus::call_method<std::int32_t>(*conn, target, "SaveJson", timeout, kScene, scene_bytes);
    if (!saved || *saved != 0) fail("SaveJson");
    auto policy = pexar::bus::call_method<std::int32_t>(*conn, target, "SavePolicy", timeout, kPolicy,
                                                        policy_bytes, dyn_vars, sections);
    if (!policy || *policy != 0) fail("SavePolicy");
    if (audited) {
      auto audit = pexar::bus::call_once<void>(target, "PexarLogV2ForScene", timeout, std::int32_t{1},
                                               std::string("Add"), std::string("filectl path"),
                                               std::string("operation success"));
      if (!audit) fail("PexarLogV2ForScene: " + audit.error().to_string());
    }
    // In process: parse, write and generate the scene.
    auto parsed = pexar::scene::read_policy_json(scene_json);
    if (!parsed) fail("parse");
    auto written = pexar::scene::write_policy_json(*parsed);
    if (!written) fail("write");
    NoBoxes boxes;
    NoLog log;
    auto generated = pexar::policygen::generate_policy(*parsed, boxes, log);
    if (!generated) fail("generate");
  }
};

Floor make_floor(const std::string& text, Edit edit) {
  Floor f;
  f.scene_json = text;
  f.audited = edit == Edit::ListEdit;
  auto parsed = pexar::scene::read_policy_json(text);
  if (!parsed) fail("scene does not read: " + parsed.error().short_form());
  auto& filectl = parsed->modules["filectl"];
  (edit == Edit::ListEdit ? filectl.section_changed : filectl.enable_dyn_changed) = true;
  auto written = pexar::scene::write_policy_json(*parsed);
  NoBoxes boxes;
  NoLog log;
  auto generated = pexar::policygen::generate_policy(*parsed, boxes, log);
  if (!written || !generated) fail("cannot prepare the floor's payloads");
  f.scene_bytes = bytes_of(*written);
  f.policy_bytes = bytes_of(generated->text);
  f.dyn_vars = pexar::bus::encode_dyn_vars(generated->dyn_vars);
  f.sections = pexar::bus::encode_section_changes(generated->section_changes);
  return f;
}


long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void set_status(int status) {
  const int rc = pexar_scene_set_module_status(PEXAR_SCENE_MODULE_FILECTL, status);
  if (rc != 0) fail("pexar_scene_set_module_status returned " + std::to_string(rc));
}

// The bus calls and connections of one export call: the export's own code,
// linked into this program, on the product's services.
pexar::client::BusCounts export_counts(int status) {
  pexar::client::reset_bus_counts();
  const int rc = pexar::lib::set_module_status(pexar::lib::system_services(), PEXAR_SCENE_MODULE_FILECTL, status);
  if (rc != 0) fail("set_module_status returned " + std::to_string(rc));
  return pexar::client::bus_counts();
}

// The floor's round trips: three loads on connections of their own, then the
// scene and policy saves on one.
constexpr int kFloorCalls = 5;
constexpr int kFloorConnections = 4;

const char* const kProtected = "/tmp/pexar-bench-protected";

void protect(int) {
  const int rc = pexar_scene_filectl_add_by_path(kProtected);
  if (rc != 0) fail("pexar_scene_filectl_add_by_path returned " + std::to_string(rc));
}

void unprotect(int) {
  const int rc = pexar_scene_filectl_remove_by_path(kProtected);
  if (rc != 0) fail("pexar_scene_filectl_remove_by_path returned " + std::to_string(rc));
}

// An export, and the floor of one call: its round trips with the scene it saves.
struct Export {
  const char* name;
  std::function<void(int)> call;
  Floor floor;
};

// Times `calls` rounds of the exports in turn, each call followed by one round of
// its floor, and prints a line per export.
void measure(std::size_t values, int calls, std::vector<Export> exports) {
  std::vector<std::vector<double>> exported(exports.size()), floored(exports.size());
  for (auto& e : exports) {  // warm up
    e.call(0);
    e.floor.round();
  }
  for (int i = 0; i < calls; ++i) {
    for (std::size_t k = 0; k < exports.size(); ++k) {
      auto start = Clock::now();
      exports[k].call(i);
      exported[k].push_back(ms_since(start));
      start = Clock::now();
      exports[k].floor.round();
      floored[k].push_back(ms_since(start));
    }
  }
  for (std::size_t k = 0; k < exports.size(); ++k) {
    const double e50 = percentile(exported[k], 0.5), f50 = percentile(floored[k], 0.5);
    std::printf("%-24s %8zu %8.2fms %8.2fms %8.2fms %8.2fms %7.2fx\n", exports[k].name, values, e50,
                percentile(exported[k], 0.99), f50, percentile(floored[k], 0.99), e50 / f50);
  }
}

// One batch of kBatchValues files added to a list of 1,000 values and removed
// again, `rounds` times: each export's time and the CPU time this process spends
// in it, beside the floor of the same call (the round trips with the scene it
// saves, and parsing, writing and generating that scene here).
constexpr std::size_t kBatchValues = 50000;

void measure_batch(int rounds) {
  const std::string dir = "/tmp/pexar-bench-batch";
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  for (std::size_t i = 0; i < kBatchValues; ++i) {
    files.push_back(dir + "/f-" + std::to_string(i));
    std::ofstream{files.back()};
  }
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());
  const std::string base = list_scene_text(1000);
  write(kScene, base);
  auto with_batch = pexar::scene::read_policy_json(base);
  if (!with_batch) fail("batch scene");
  auto& list = *with_batch->modules["filectl"].variables[0].value.text_list();
  list.insert(list.end(), files.begin(), files.end());
  auto with_text = pexar::scene::write_policy_json(*with_batch);
  if (!with_text) fail("batch scene text");

  struct Row {
    const char* name;
    int (*call)(const char**, int);
    Floor floor;
    std::vector<double> ms, cpu_ms, floor_ms;
  };
  Row rows[] = {{"filectl_multi_add_by_path", pexar_scene_filectl_multi_add_by_path,
                 make_floor(*with_text, Edit::ListEdit), {}, {}, {}},
                {"filectl_multi_remove_by_path", pexar_scene_filectl_multi_remove_by_path,
                 make_floor(base, Edit::ListEdit), {}, {}, {}}};
  const int n = static_cast<int>(paths.size());
  for (int i = 0; i < rounds; ++i) {
    for (Row& row : rows) {
      const double cpu = pexar::bench::cpu_seconds(::getpid());
      auto start = Clock::now();
      const int rc = row.call(paths.data(), n);
      row.ms.push_back(ms_since(start));
      row.cpu_ms.push_back((pexar::bench::cpu_seconds(::getpid()) - cpu) * 1000);
      if (rc != 0) fail(std::string(row.name) + " returned " + std::to_string(rc));
      start = Clock::now();
      row.floor.round();
      row.floor_ms.push_back(ms_since(start));
    }
  }
  for (const Row& row : rows) {
    const double e50 = percentile(row.ms, 0.5), f50 = percentile(row.floor_ms, 0.5);
    std::printf("%-28s %6zu %8.1fms %8.1fms %8.1fms %8.1fms %6.2fx  CPU of this process p50 %.1fms\n", row.name,
                kBatchValues, e50, percentile(row.ms, 0.99), f50, percentile(row.floor_ms, 0.99), e50 / f50,
                percentile(row.cpu_ms, 0.5));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int memory_calls = argc > 2 ? std::atoi(argv[2]) : 10000;
  pexar::bench::require_sandbox();

  write(kGlobal, R"({"scene": "pexar_global", "enabled": true, "addon": "", "priority": 1, "audit": false,
  "interactive": "disabled", "third_party": false, "version": 3, "modules": {"admctl": {"type": "admctl",
  "enabled": false, "interactive": "disabled", "modules": {}, "rules": [], "variables": [], "addon": ""}}})");
  write(kCallers, R"({"scene": [{"name": "bench", "programs": [")" + self_program() +
                      R"("], "packages": [], "scene_file": {"policy_path": ")" + kScene +
                      R"(", "policy_zive_path": ""}}]})");
  write("/etc/pexar-scene/config.json", "{}");
  write(kProtected, "protected");

  drain_syslog();
  pexar::bustest::PrivateBus bus;
  pexar::bustest::DaemonProcess daemon(bus);

  std::printf("%-24s %8s %10s %10s %10s %10s %8s\n", "export", "values", "p50", "p99", "floor p50", "floor p99",
              "p50 x");
  for (std::size_t values : {std::size_t{1000}, std::size_t{10000}}) {
    const std::string text = list_scene_text(values);
    write(kScene, text);
    measure(values, calls,
            {{"set_module_status", [](int i) { set_status(i % 2); }, make_floor(text, Edit::ModuleStatus)}});
    // The floor of the add saves the scene with the file, that of the remove without it.
    measure(values, calls,
            {{"filectl_add_by_path", protect, make_floor(list_scene_text(values, kProtected), Edit::ListEdit)},
             {"filectl_remove_by_path", unprotect, make_floor(text, Edit::ListEdit)}});
    const pexar::client::BusCounts counts = export_counts(calls % 2);
    std::printf("%-24s %8zu bus calls/connections per call %llu/%llu, its floor %d/%d\n", "set_module_status", values,
                static_cast<unsigned long long>(counts.calls), static_cast<unsigned long long>(counts.connections),
                kFloorCalls, kFloorConnections);
  }

  measure_batch(std::max(1, std::min(calls, 10)));

  if (memory_calls > 0) {
    long after_first = -1;
    for (int i = 1; i <= memory_calls; ++i) {
      set_status(i % 2);
      if (i == 1000) after_first = rss_kib(daemon.pid());
    }
    std::printf("daemon resident memory: %ld KiB after 1,000 calls, %ld KiB after %d calls\n", after_first,
                rss_kib(daemon.pid()), memory_calls);
  }
  return 0;
}
