// Speed of the scene file reader and writer on scenes as the daemon stores them
// (the writer's pretty layout), with 1,000 and 10,000 list values:
//
//   Read/N       read the scene text into the model
//   Write/N      write the model back as text
//   ReadWrite/N  both, as one edit of a scene file does
//
//   build/common/scene/scene_json_bench [--benchmark_repetitions=5]
//
// Mixed/N is a scene holding every kind of value (N path values, N/10 uids,
// N/10 USB devices, N/100 boxes, kid policies and device classes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pexar/scene/scene_json.hpp>

namespace {

using namespace pexar;

// Opens the top-level object and its "modules" object; callers close both with "}}".
std::string header() {
  return R"({"scene": "bench", "enabled": true, "addon": "", "priority": 3, "audit": false,
  "interactive": "disabled", "third_party": false, "version": 3, "modules": {)";
}

// One module keyed and typed by key, with a fixed file-protect rule; the variables text is spliced
// into its list as given.
std::string module(const std::string& key, const std::string& variables) {
  return "\"" + key + R"(": {"type": ")" + key + R"(", "enabled": true, "interactive": "disabled", "modules": {},
    "rules": [{"name": "protect", "operation": "disallow", "user": "*", "subject": "*",
      "object": "file_protect_list", "object_type": "file", "permission": ["write", "unlink"],
      "func": "", "eval_func": ""}],
    "variables": [)" + variables + R"(], "addon": ""})";
}

// value is raw JSON text inserted unquoted, so lists and objects pass through.
std::string variable(const std::string& name, const std::string& type, const std::string& value) {
  return R"({"name": ")" + name + R"(", "value": {"type": ")" + type + R"(", "value": )" + value + "}}";
}

// Joins n generated elements with ", " inside brackets; n of 0 gives "[]", and n of 3 calls
// element with 0, 1 and 2.
template <class F>
std::string list(std::size_t n, F element) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += element(i);
  }
  return s + "]";
}

std::string path_list(std::size_t n) {
  return list(n, [](std::size_t i) { return "\"/opt/bench/file-" + std::to_string(i) + "\""; });
}

// The shape the library benchmark edits: one module with one path list.
std::string paths_scene(std::size_t values) {
  return header() + module("filectl", variable("file_protect_list", "path", path_list(values))) + "}}";
}

std::string mixed_scene(std::size_t values) {
  const std::string uids = list(values / 10, [](std::size_t i) { return std::to_string(1000 + i); });
  const std::string pvids = list(values / 10, [](std::size_t i) {
    return R"({"usb_type": 8, "pid": )" + std::to_string(i) + R"(, "vid": 4660, "serial": "SN)" +
           std::to_string(i) + R"(", "name": null})";
  });
  const std::string boxes = list(values / 100 + 1, [](std::size_t i) {
    return R"({"username": "user)" + std::to_string(i) + R"(", "box": "b", "hide": true})";
  });
  const std::string kid = R"({"policy": )" + list(values / 100 + 1, [](std::size_t i) {
    return R"({"subject": "app)" + std::to_string(i) + R"(", "user": "kid", "object": "/home/kid/d", "permission": ["read", "write"]})";
  }) + R"(, "app": [{"path": "/usr/bin/a"}, {"package": {"name": "n", "readable_name": "N", "package_type": "app"}}],)" +
                          R"( "resource": ["/home/kid"], "device": [{"subject": "s", "uid": 1001, "object": "camera"}]})";
  const std::string variables =
      variable("file_protect_list", "path", path_list(values)) + ", " + variable("owners", "uid", uids) + ", " +
      variable("pvid_enable_list", "pvid", pvids) + ", " +
      variable("usb_disable_list", "device_class", R"({"type": "usb", "value": ["mass_storage", "hid"]})") + ", " +
      R"({"name": "mode", "value": "strict \"quoted\" \u00e9"}, {"name": "level", "value": -3}, {"name": "on", "value": true})";
  return header() + module("filectl", variables) + ", " + module("boxctl", variable("box_list", "box", boxes)) +
         ", " + module("kidctl", variable("policy", "kid", kid)) + "}}";
}

// The scene as the writer lays it out, which is how the daemon stores it.
std::string stored(const std::string& text) {
  // Round-trips the generated text through the reader and writer so the timed input has the
  // writer's layout. A generated scene that fails to read stops the run.
  auto policy = scene::read_policy_json(text);
  if (!policy) {
    std::fprintf(stderr, "bench scene does not read: %s\n", policy.error().short_form().c_str());
    std::abort();
  }
  return *scene::write_policy_json(*policy);
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto policy = scene::read_policy_json(text);
    // Using the module count keeps the parse from being optimised away.
    benchmark::DoNotOptimize(policy->modules.size());
  }
  // Throughput is iterations times input length, so Read, Write and ReadWrite report the same byte
  // count for the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void write(benchmark::State& state, const std::string& text) {
  // Parsed once before the loop, so only writing is timed.
  const scene::Policy policy = *scene::read_policy_json(text);
  for (auto _ : state) {
    auto written = scene::write_policy_json(policy);
    benchmark::DoNotOptimize(written->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void read_write(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto policy = scene::read_policy_json(text);
    auto written = scene::write_policy_json(*policy);
    benchmark::DoNotOptimize(written->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::string& paths_text(std::size_t values) {
  // Both texts are built on the first call and reused. The call happens before the timing loop, so
  // building them is never measured. Any argument other than 1000 selects the 10000-value text.
  static const std::string small = stored(paths_scene(1000)), large = stored(paths_scene(10000));
  return values == 1000 ? small : large;
}

void Read(benchmark::State& s) { read(s, paths_text(static_cast<std::size_t>(s.range(0)))); }
void Write(benchmark::State& s) { write(s, paths_text(static_cast<std::size_t>(s.range(0)))); }
void ReadWrite(benchmark::State& s) { read_write(s, paths_text(static_cast<std::size_t>(s.range(0)))); }
void Mixed(benchmark::State& s) {
  // Built once with 10000 values; range(0) is only the registered label.
  static const std::string text = stored(mixed_scene(10000));
  read_write(s, text);
}

// Each Arg registers a separate run, reported in microseconds.
BENCHMARK(Read)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Write)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Mixed)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which parses benchmark flags such as --benchmark_repetitions.
BENCHMARK_MAIN();
