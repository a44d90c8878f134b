// A stand-in for the world the frame talks to: an in-memory daemon that answers
// every method of the interface table (scene files held in memory, the other
// methods scriptable by name), and one ordered record of everything the frame
// did (daemon calls, audit records, syslog and stderr lines), so tests can check
// what was sent, what was not, and in which order.
//
// The daemon is reached through the generic call, exactly as the product's bus
// port is: arguments and replies are the values that cross the bus, so the
// frame's typed requests, their reply mapping and the policy generator all run.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/bus/interface.hpp>
#include <pexar/bus/payloads.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/scene_json.hpp>

namespace pexar::lib::testing {

class FakeServices final : public Services {
 public:
  using Handler = std::function<Result<bus::Value>(const bus::Values& args)>;

  // ---- the in-memory daemon's state ----
  std::map<std::string, scene::Policy> scenes;  // by scene file
  std::map<std::string, std::string> files;     // other files LoadJson serves as they stand
  std::optional<scene::PolicyPath> callers = scene::PolicyPath{};
  // Files LoadJson serves as plain JSON documents, before any scene of the same path.
  std::map<std::string, nlohmann::json> json_files;
  Result<bool> sm_enabled = false;
  Result<std::int32_t> framework_status = 2;
  Result<std::int32_t> permission = 1;
  bool box_recorded = false;
  // ---- the host ----
  Result<std::string> program = std::string("/usr/bin/some-client");
  std::string script;  // the script an interpreter's command line names
  uid_t uid = 0;
  uid_t euid = 0;
  // The user database: uid to login name; a uid without an entry has none.
  std::map<uid_t, std::string> users{{0, "root"}};
  gid_t egid = 0;
  std::vector<std::string> env_names{"PATH", "HOME"};
  // ---- scripts, by method name ("SaveJson", "ExectlWlistAdd", ...) ----
  // A method with a handler answers with it instead of the built-in daemon.
  std::map<std::string, Handler> handlers;
  // A method that fails on the bus with this error; a key that reads as a call's
  // event ("LoadJson /etc/pexar-scene/policy_caller.json") fails that call alone.
  std::map<std::string, Error> failures;
  // Methods that throw.
  std::set<std::string> throws;

  void on(const std::string& method, Handler handler) { handlers[method] = std::move(handler); }
  void reply(const std::string& method, bus::Value value) {
    on(method, [value](const bus::Values&) -> Result<bus::Value> { return value; });
  }

  // ---- what happened, in order ----
  // "<Method> <arg> | <arg> ..." for daemon calls (byte arrays left out),
  // "syslog <level> <line>", "stderr <text>", "environment", "user_name <uid>".
  std::vector<std::string> events;
  struct Audit {
    int level;
    std::string op, obj, msg;
  };
  std::vector<Audit> audits;
  // The last scene saved (as written to its file) and the change lists of the
  // last policy save.
  std::optional<scene::Policy> last_saved;
  std::string last_policy_text;
  std::vector<bus::DynVar> last_dyn_vars;
  std::vector<bus::SectionChanged> last_sections;
  // Bus connections as the product's port would open them: one per request,
  // or one per scope at its first request.
  int connections = 0;
  int requests = 0;

  std::vector<std::string> syslog(int level = -1) const {
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_)
      if (level < 0 || l == level) out.push_back(m);
    return out;
  }
  // The last audit record as "<level> <op> | <obj> | <msg>", or "<none>".
  std::string last_audit() const {
    if (audits.empty()) return "<none>";
    const Audit& a = audits.back();
    return std::to_string(a.level) + " " + a.op + " | " + a.obj + " | " + a.msg;
  }
  bool logged(const std::string& line) const {
    for (const auto& [l, m] : lines_)
      if (m == line) return true;
    return false;
  }
  std::vector<std::string> daemon_calls() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("syslog ", 0) != 0 && e.rfind("stderr ", 0) != 0 && e != "environment" &&
          e.rfind("user_name ", 0) != 0)
        out.push_back(e);
    return out;
  }
  bool called(const std::string& prefix) const {
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Whether the last policy save marked the module's section / dynamic variable as changed.
  bool section_marked(const std::string& module_key) const {
    for (const auto& s : last_sections)
      if (s.name.size() > module_key.size() && s.name.ends_with("_" + module_key)) return true;
    return false;
  }
  bool dyn_var_marked(const std::string& module_key) const {
    for (const auto& v : last_dyn_vars)
      if (v.name == module_key) return true;
    return false;
  }

  // ---- Services ----
  Result<bus::Value> call(const bus::MethodDef& m, const bus::Values& args) override {
    ++requests;
    if (depth_ == 0 || !scope_connected_) ++connections;
    if (depth_ > 0) scope_connected_ = true;
    const std::string name(m.name);
    events.push_back(describe(name, args));
    if (throws.count(name)) throw std::runtime_error("thrown by " + name);
    if (auto it = failures.find(events.back()); it != failures.end()) return unexpected(it->second);
    if (auto it = failures.find(name); it != failures.end()) return unexpected(it->second);
    if (auto it = handlers.find(name); it != handlers.end()) return it->second(args);
    return built_in(m, args);
  }
  void write_syslog(int level, std::string_view message) override {
    lines_.emplace_back(level, std::string(message));
    events.push_back("syslog " + std::to_string(level) + " " + std::string(message));
  }
  void write_stderr(std::string_view text) override { events.push_back("stderr " + std::string(text)); }
  std::uint32_t own_pid() override { return 4242; }
  Result<proc::ProgramIdentity> own_identity() override {
    if (!program) return unexpected(program.error());
    return proc::ProgramIdentity{*program, script};
  }
  uid_t real_uid() override { return uid; }
  uid_t effective_uid() override { return euid; }
  gid_t effective_gid() override { return egid; }
  std::vector<std::string> environment_names() override {
    events.push_back("environment");
    return env_names;
  }
  Result<std::optional<std::string>> user_name(uid_t id) override {
    events.push_back("user_name " + std::to_string(id));
    auto it = users.find(id);
    if (it == users.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

 protected:
  void enter_scope() override { ++depth_; }
  void leave_scope() override {
    if (--depth_ == 0) scope_connected_ = false;
  }

 private:
  static std::string describe(const std::string& name, const bus::Values& args) {
    std::string out = name;
    const char* sep = " ";
    for (const auto& a : args) {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&a)) text = *s;
      else if (const auto* b = std::get_if<bool>(&a)) text = *b ? "true" : "false";
      else if (const auto* i = std::get_if<std::int32_t>(&a)) text = std::to_string(*i);
      else if (const auto* u = std::get_if<std::uint32_t>(&a)) text = std::to_string(*u);
      else if (const auto* l = std::get_if<std::vector<std::string>>(&a)) {
        for (const auto& v : *l) text += (text.empty() ? "" : ",") + v;
        text = "[" + text + "]";
      } else {
        continue;  // byte arrays
      }
      out += sep + text;
      sep = " | ";
    }
    return out;
  }

  static bus::Value load_reply(const Result<std::string>& text) {
    if (!text) return bus::encode_load_json_reply(bus::LoadJsonFailure{1, text.error().message()});
    return bus::encode_load_json_reply(bus::LoadJsonData{bus::Bytes(text->begin(), text->end())});
  }
  static std::string_view text_of(const bus::Value& v) {
    const bus::ByteView b = bus::bytes_of(v).value();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  static Result<std::string> missing() { return Error::message("No such file or directory (os error 2)"); }

  Result<bus::Value> built_in(const bus::MethodDef& m, const bus::Values& args) {
    const std::string name(m.name);
    const std::string caller_file(scene::kCallerPolicyPath);
    if (name == "LoadJson") {
      const auto& path = std::get<std::string>(args[0]);
      if (path == caller_file) return load_reply(callers ? scene::write_caller_policy(*callers) : missing());
      if (auto doc = json_files.find(path); doc != json_files.end()) return load_reply(doc->second.dump());
      if (auto file = files.find(path); file != files.end()) return load_reply(file->second);
      auto it = scenes.find(path);
      return load_reply(it == scenes.end() ? missing() : scene::write_policy_json(it->second));
    }
    if (name == "SaveJson") {
      const auto& path = std::get<std::string>(args[0]);
      if (path == caller_file) {
        auto parsed = scene::parse_caller_policy(text_of(args[1]));
        if (!parsed) return bus::Value(std::int32_t{4});
        callers = std::move(*parsed);
        return bus::Value(std::int32_t{0});
      }
      auto parsed = scene::read_policy_json(text_of(args[1]));
      if (!parsed) return bus::Value(std::int32_t{4});
      last_saved = *parsed;
      scenes[path] = std::move(*parsed);
      return bus::Value(std::int32_t{0});
    }
    if (name == "SavePolicy") {
      auto dyn_vars = bus::decode_dyn_vars(bus::bytes_of(args[2]).value());
      auto sections = bus::decode_section_changes(bus::bytes_of(args[3]).value());
      if (!dyn_vars) return bus::Value(std::int32_t{5});
      if (!sections) return bus::Value(std::int32_t{6});
      last_policy_text = text_of(args[1]);
      last_dyn_vars = std::move(*dyn_vars);
      last_sections = std::move(*sections);
      return bus::Value(std::int32_t{0});
    }
    if (name == "IsSmEnabled") return as_value(sm_enabled);
    if (name == "ZorvGetStatus") return as_value(framework_status);
    if (name == "TdvGetPermissionBypid") return as_value(permission);
    if (name == "GetBoxRecordedStatus") return bus::Value(box_recorded);
    if (name == "SetBoxRecordedStatus") {
      box_recorded = std::get<bool>(args[0]);
      return bus::Value(std::int32_t{0});
    }
    if (name == "PexarLogV2ForScene") {
      audits.push_back({std::get<std::int32_t>(args[0]), std::get<std::string>(args[1]),
                        std::get<std::string>(args[2]), std::get<std::string>(args[3])});
      return bus::Value{};
    }
    // Any other method: success, or nothing to report.
    if (m.out == "i") return bus::Value(std::int32_t{0});
    if (m.out == "s") return bus::Value(std::string());
    if (m.out == "b") return bus::Value(false);
    if (m.out == "a(ssiii)") return bus::Value(std::vector<bus::FileEntry>{});
    return bus::Value{};
  }
  template <class T>
  static Result<bus::Value> as_value(const Result<T>& r) {
    if (!r) return unexpected(r.error());
    return bus::Value(*r);
  }

  int depth_ = 0;
  bool scope_connected_ = false;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace pexar::lib::testing
