// Stand-in for the zorv policy interpreter. Each call is journalled with its
// arguments; its result is 0 unless a test scripted another one. A successful
// compile records the policy set it saw (state/interpreter.compiled: every file
// under /etc/zorv/policy, by name, with its text), a successful send copies that
// record to state/interpreter.loaded (what the kernel would now enforce), changed
// sections and dynamic variables are kept in state/interpreter.sections and
// state/interpreter.dynvars.
#include "zorvinterpreter.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "standin/standin.hpp"

namespace {

constexpr const char* kLib = "libzorvinterpreter";
constexpr const char* kPolicyDir = "/etc/zorv/policy";

std::string arg(const char* s) { return s ? std::string(s) : std::string("(null)"); }

void record_compiled_set() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(kPolicyDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::string record;
  for (const auto& f : files) {
    auto text = standin::read_file(f.string());
    record += "== " + f.filename().string() + "\n" + text.value_or("") + "\n";
  }
  standin::write_file(standin::state_path("interpreter.compiled"), record);
}

int compile_all(const char* function) {
  standin::journal(kLib, function, {});
  int r = standin::scripted(function, 0);
  if (r == 0) record_compiled_set();
  return r;
}

// Replaces or appends the line whose first two fields are key1 and key2.
void set_keyed_line(const std::string& state, const std::string& key, const std::string& line) {
  std::string path = standin::state_path(state);
  std::string old = standin::read_file(path).value_or("");
  std::string out;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t end = old.find('\n', pos);
    if (end == std::string::npos) end = old.size();
    std::string l = old.substr(pos, end - pos);
    if (!l.empty() && l.compare(0, key.size() + 1, key + " ") != 0) out += l + "\n";
    pos = end + 1;
  }
  out += line + "\n";
  standin::write_file(path, out);
}

}  // namespace

extern "C" {

int compileInitPolicy(void) { return compile_all("compileInitPolicy"); }

int compilePolicy(void) { return compile_all("compilePolicy"); }

int compileSectionPolicy(const char* scene, const char* section) {
  standin::journal(kLib, "compileSectionPolicy", {arg(scene), arg(section)});
  if (!scene || !section) return -1;
  int r = standin::scripted("compileSectionPolicy", 0);
  if (r == 0) {
    std::string key = standin::escape(scene) + " " + standin::escape(section);
    set_keyed_line("interpreter.sections", key, key);
  }
  return r;
}

int sendPolicy(void) {
  standin::journal(kLib, "sendPolicy", {});
  int r = standin::scripted("sendPolicy", 0);
  if (r == 0) {
    auto compiled = standin::read_file(standin::state_path("interpreter.compiled"));
    if (compiled) standin::write_file(standin::state_path("interpreter.loaded"), *compiled);
  }
  return r;
}

int modifyDynamicVariable(const char* scene, const char* name, int value) {
  standin::journal(kLib, "modifyDynamicVariable", {arg(scene), arg(name), std::to_string(value)});
  if (!scene || !name) return -1;
  int r = standin::scripted("modifyDynamicVariable", 0);
  if (r == 0) {
    std::string key = standin::escape(scene) + " " + standin::escape(name);
    set_keyed_line("interpreter.dynvars", key, key + " " + std::to_string(value));
  }
  return r;
}

}  // extern "C"
