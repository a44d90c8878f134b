// Speed of the policy generator on a large security-centre scene: 20,000 list
// values spread over the modules, 500 USB device entries and 100 kid
// policies.
//
//   ReadGenerate   read the scene JSON and generate its policy text
//   ReadWrite      read the scene JSON and write it back (the reference)
//   Read, Generate the two halves of ReadGenerate alone
//
// Throughput is given in bytes of scene JSON per second. At the end the
// ratio ReadGenerate / ReadWrite is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pexar/scene/scene_json.hpp>

#include "pexar/policygen/generator.hpp"

namespace {

using nlohmann::ordered_json;
using namespace pexar;

// Sizes of the generated scene; kListValues is split evenly over the ten list modules.
constexpr int kListValues = 20000;
constexpr int kDeviceEntries = 500;
constexpr int kKidPolicies = 100;

// A named variable in the scene's form: its value wraps a type and the value itself.
ordered_json variable(const std::string& name, const std::string& type, ordered_json value) {
  return ordered_json{{"name", name}, {"value", ordered_json{{"type", type}, {"value", std::move(value)}}}};
}

// A rule whose name joins operation and subject, for every user, with an empty eval_func; perms
// become a JSON array.
ordered_json rule(const std::string& op, const std::string& subject, const std::string& object,
                  const std::string& object_type, std::vector<std::string> perms, const std::string& func) {
  return ordered_json{{"name", op + "_" + subject}, {"operation", op},   {"user", "*"},
                      {"subject", subject},         {"object", object},  {"object_type", object_type},
                      {"permission", perms},        {"func", func},      {"eval_func", ""}};
}

// A module with interactive set to "authorize", no addon and, by default, no child modules.
ordered_json module(const std::string& type, bool enabled, ordered_json rules, ordered_json variables,
                    ordered_json children = ordered_json::object()) {
  return ordered_json{{"type", type},          {"enabled", enabled},     {"interactive", "authorize"},
                      {"modules", children},   {"rules", rules},         {"variables", variables},
                      {"addon", ""}};
}

// A module with list variables holding `values` texts in all, and rules that
// refer to them.
ordered_json list_module(const std::string& type, int module_index, int lists, int values) {
  ordered_json variables = ordered_json::array();
  ordered_json rules = ordered_json::array();
  static const char* kKinds[] = {"path", "package", "kmod", "username"};
  int made = 0;
  for (int l = 0; l < lists; ++l) {
    // Spreads the values so that the counts add up to exactly `values`: with values 10 and lists 4
    // the lists get (10-0)/4 = 2, (10-2)/3 = 2, (10-4)/2 = 3 and (10-7)/1 = 3.
    const int count = (values - made) / (lists - l);
    ordered_json list = ordered_json::array();
    for (int v = 0; v < count; ++v) {
      char text[96];
      // Every 16th value needs escaping.
      std::snprintf(text, sizeof text, (v % 16 == 0) ? "/opt/m%d/l%d/say \"hi\" %05d.so" : "/usr/lib/m%d/l%d/file-%05d.so",
                    module_index, l, v);
      list.push_back(text);
    }
    made += count;
    const std::string name = type + "_list_" + std::to_string(l);
    // The list's kind cycles through kKinds by its index, so lists 0 and 4 are both path.
    variables.push_back(variable(name, kKinds[l % 4], std::move(list)));
    // Each list gets an allow rule with it as object and a func that refers to the ports variable,
    // and a disallow rule with it as subject.
    rules.push_back(rule("allow", "*", name, "file", {"read", "open", "exec"},
                         "if ($" + type + " & port in @@ports@@)"));
    rules.push_back(rule("disallow", name, "*", "file", {"write", "unlink"}, ""));
  }
  // Two fixed variables after the lists, of types func and uid.
  variables.push_back(variable("ports", "func", ordered_json::array({"80", "443", "8080"})));
  variables.push_back(variable("owners", "uid", ordered_json::array({0, 1000, 1001})));
  return module(type, true, rules, variables);
}

std::string large_scene_json() {
  ordered_json modules = ordered_json::object();
  const std::vector<std::string> list_modules = {"exectl", "netctl", "filectl", "kmodctl", "admctl",
                                                 "taskctl", "pblkctl", "accessctl", "static_measurement",
                                                 "scripts"};
  // 20000 / 10 = 2000 values per module, which list_module splits into four lists of 500.
  const int per_module = kListValues / static_cast<int>(list_modules.size());
  for (std::size_t i = 0; i < list_modules.size(); ++i) {
    modules[list_modules[i]] = list_module(list_modules[i], static_cast<int>(i), 4, per_module);
  }
  // A disabled child module under exectl, with no rules or variables.
  modules["exectl"]["modules"]["signature"] = module("signature", false, ordered_json::array(),
                                                     ordered_json::array());
  // File exceptions for 50 protected paths.
  for (int i = 0; i < 50; ++i) {
    std::string hex = "filectl_";
    char buf[3];
    // The variable name is "filectl_" plus the hex of each byte of the path; buf holds the two
    // digits and the zero that snprintf writes.
    for (char c : "/srv/data" + std::to_string(i)) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
      hex += buf;
    }
    modules["filectl"]["variables"].push_back(
        variable(hex, "path_package", ordered_json::array({"/usr/bin/backup", "rsync"})));
  }

  ordered_json pvids_enable = ordered_json::array();
  ordered_json pvids_disable = ordered_json::array();
  // Even entries go to the enable list and odd ones to the disable list, 250 each; pid and vid
  // differ for every entry.
  for (int i = 0; i < kDeviceEntries; ++i) {
    ordered_json entry{{"usb_type", 8}, {"pid", 0x1000 + i}, {"vid", 0x2000 + i},
                       {"serial", "SN" + std::to_string(i)}, {"name", "disk " + std::to_string(i)}};
    (i % 2 == 0 ? pvids_enable : pvids_disable).push_back(std::move(entry));
  }
  ordered_json devctl_vars = ordered_json::array(
      {ordered_json{{"name", "usb_group_perm"}, {"value", "default"}},
       variable("usb_enable_list", "device_class", {{"type", "usb"}, {"value", {"hub", "hid", "printer"}}}),
       variable("usb_disable_list", "device_class", {{"type", "usb"}, {"value", {"usb", "mass_storage", "audio"}}}),
       variable("usb_readonly_list", "device_class", {{"type", "usb"}, {"value", {"still_image", "video"}}}),
       variable("device_enable_list", "device_class", {{"type", "device"}, {"value", {"ethernet", "wireless"}}}),
       variable("device_disable_list", "device_class", {{"type", "device"}, {"value", {"bluetooth", "cdrom", "modem"}}}),
       variable("device_readonly_list", "device_class", {{"type", "device"}, {"value", {"printer"}}}),
       variable("interface_enable_list", "device_class", {{"type", "interface"}, {"value", {"typec"}}}),
       variable("interface_disable_list", "device_class", {{"type", "interface"}, {"value", {"hdmi", "serial"}}}),
       variable("interface_readonly_list", "device_class", {{"type", "interface"}, {"value", {"sata"}}}),
       variable("pvid_enable_list", "pvid", pvids_enable), variable("pvid_disable_list", "pvid", pvids_disable),
       variable("netcard_disable_list", "netcard",
                ordered_json::array({{{"name", "wlan0"}, {"netcard_type", "wireless_card"}}}))});
  // devctl has no rules; all its settings are in variables.
  modules["devctl"] = module("devctl", true, ordered_json::array(), devctl_vars);

  ordered_json kid_policies = ordered_json::array();
  ordered_json kid_devices = ordered_json::array();
  static const char* kPerms[] = {"read", "write", "execute", "delete", "rename"};
  for (int i = 0; i < kKidPolicies; ++i) {
    ordered_json perms = ordered_json::array();
    // Policy i gets the first i % 5 permissions, so the counts cycle from 0 to 4.
    for (int p = 0; p < i % 5; ++p) perms.push_back(kPerms[p]);
    kid_policies.push_back({{"subject", "app" + std::to_string(i)},
                            {"user", "kid"},
                            {"object", "/home/kid/folder" + std::to_string(i)},
                            {"permission", perms}});
    // Every tenth app also gets a camera device entry, 10 in all.
    if (i % 10 == 0) {
      kid_devices.push_back({{"subject", "app" + std::to_string(i)}, {"uid", 1001}, {"object", "camera"}});
    }
  }
  ordered_json kid{{"policy", kid_policies},
                   {"app", ordered_json::array({{{"path", "/usr/bin/app0"}}})},
                   {"resource", ordered_json::array({"/home/kid"})},
                   {"device", kid_devices}};
  modules["kidctl"] = module("kidctl", true, ordered_json::array(),
                             ordered_json::array({variable("policy", "kid", kid)}));

  ordered_json boxes = ordered_json::array();
  ordered_json protected_users = ordered_json::array();
  for (int i = 0; i < 50; ++i) {
    // 50 boxes, hidden for even i; the first 20 users are also put in user_protect.
    boxes.push_back({{"username", "user" + std::to_string(i)}, {"box", "box" + std::to_string(i)}, {"hide", i % 2 == 0}});
    if (i < 20) protected_users.push_back("user" + std::to_string(i));
  }
  modules["boxctl"] = module("boxctl", true, ordered_json::array(),
                             ordered_json::array({variable("box_list", "box", boxes),
                                                  variable("user_protect", "username", protected_users)}));

  ordered_json scene{{"scene", "wyb_defender"}, {"enabled", true},      {"addon", ""},
                     {"priority", 100},          {"audit", true},        {"interactive", "authorize"},
                     {"third_party", false},     {"version", 3},         {"modules", modules}};
  // Indented by two spaces; this text's size is the byte count behind every throughput figure.
  return scene.dump(2);
}

const std::string& scene_json() {
  // Built once on first use, so building the scene stays outside every timed loop and each
  // benchmark reads the same text.
  static const std::string json = large_scene_json();
  return json;
}

class QuietLog final : public policygen::LogSink {
 public:
  // Discards every line, so logging does not enter the timings.
  void write(int, std::string_view) override {}
};

// Answers the recorded state the scene has, so that nothing is written.
class SteadyBoxState final : public policygen::BoxStateSource {
 public:
  Result<bool> get_box_recorded_status() override { return true; }
  Result<void> set_box_recorded_status(bool) override { return ok(); }
};

scene::Policy read_scene() {
  auto policy = scene::read_policy_json(scene_json());
  // A scene that does not read aborts the run, since no benchmark can measure anything without it.
  if (!policy) {
    std::fprintf(stderr, "scene does not read: %s\n", policy.error().short_form().c_str());
    std::abort();
  }
  return std::move(*policy);
}

void ReadGenerate(benchmark::State& state) {
  QuietLog log;
  SteadyBoxState box;
  for (auto _ : state) {
    // Both halves are inside the loop, so each iteration parses the JSON again before generating.
    auto policy = scene::read_policy_json(scene_json());
    auto generated = policygen::generate_policy(*policy, box, log);
    // DoNotOptimize keeps the compiler from dropping the generated text as unused.
    benchmark::DoNotOptimize(generated->text.data());
  }
  // Bytes per second are measured against the scene JSON's size, the same for all four benchmarks,
  // so their figures compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(scene_json().size()));
}

void ReadWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto policy = scene::read_policy_json(scene_json());
    auto written = scene::write_policy_json(*policy);
    benchmark::DoNotOptimize(written->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(scene_json().size()));
}

void Read(benchmark::State& state) {
  for (auto _ : state) {
    auto policy = scene::read_policy_json(scene_json());
    benchmark::DoNotOptimize(policy->modules.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(scene_json().size()));
}

void Generate(benchmark::State& state) {
  // Read once outside the loop, so only generation is timed and the same policy is reused by every
  // iteration.
  const scene::Policy policy = read_scene();
  QuietLog log;
  SteadyBoxState box;
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    auto generated = policygen::generate_policy(policy, box, log);
    text_bytes = generated->text.size();
    benchmark::DoNotOptimize(generated->text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(scene_json().size()));
  // The last iteration's policy text size, reported beside the scene size for comparison.
  state.counters["policy_text_bytes"] = static_cast<double>(text_bytes);
  state.counters["scene_json_bytes"] = static_cast<double>(scene_json().size());
}

BENCHMARK(ReadGenerate)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(Read)->Unit(benchmark::kMillisecond);
BENCHMARK(Generate)->Unit(benchmark::kMillisecond);

// Console output, plus the ratio of read + generate to read + write.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  // Default console options when stdout is a terminal, plain tabular output otherwise.
  RatioReporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // The mean over all repetitions of a benchmark (from its "mean" aggregate
    // when only aggregates are reported).
    for (const Run& run : runs) {
      // A mean aggregate replaces whatever was summed for that function with one value and runs 1;
      // time per iteration is the accumulated real time divided by the iterations.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean" && run.iterations > 0) {
        timings_[run.run_name.function_name] = {run.real_accumulated_time / static_cast<double>(run.iterations), 1};
      } else if (run.run_type == Run::RT_Iteration && !run.report_big_o && run.iterations > 0) {
        // Each repetition adds its per-iteration time; e.g. two repetitions at 2 ms and 4 ms give
        // seconds 0.006 and runs 2, so mean() is 3 ms. Big-O runs are left out.
        Timing& t = timings_[run.run_name.function_name];
        t.seconds += run.real_accumulated_time / static_cast<double>(run.iterations);
        t.runs += 1;
      }
    }
    // The base class still prints every run as usual.
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto gen = timings_.find("ReadGenerate");
    auto write = timings_.find("ReadWrite");
    // The ratio is printed only when both benchmarks ran and read + write took time; e.g. 30 ms
    // over 20 ms prints 1.50.
    if (gen != timings_.end() && write != timings_.end() && write->second.seconds > 0) {
      std::printf("scene JSON: %zu bytes; read + generate / read + write = %.2f\n", scene_json().size(),
                  gen->second.mean() / write->second.mean());
    }
  }

 private:
  struct Timing {
    double seconds = 0;
    int runs = 0;
    // runs is at least 1 for every stored entry, since each branch that creates one also sets it
    // or adds to it.
    double mean() const { return seconds / runs; }
  };
  std::map<std::string, Timing> timings_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows; anything left is reported and ends the program with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The reporter collects timings while the runs are printed.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
