// The list, whitelist, strategy, kernel-module and check-point exports against the
// real daemon on a private bus in the sandbox, one family per test case, every row
// of the hand-written tables (tables/literal_tables.hpp) within one daemon start. The
// exports are called in this process (a child of it for another user); after each
// call the test reads the named variable of the scene files (parsed, by dotted
// path), the records of the audit log, the platform calls and the regenerated
// policy lines.
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include <pexar_scene.h>

#include "effects.hpp"
#include "elf_builder.hpp"
#include "literal_tables.hpp"

namespace {

namespace fs = std::filesystem;
namespace sb = pexar::sandbox;
namespace fx = pexar::effects;
namespace lit = pexar::literal;
using json = nlohmann::json;
using lit::Call;
using Strings = std::vector<std::string>;

const std::string kSceneDir = "/etc/pexar-scene/scene/";
const std::string kOwnMain = kSceneDir + "literal.json";
const std::string kOwnZive = kSceneDir + "literal.zive.json";
const std::string kDefaultMain = kSceneDir + "wyb-defender.json";
const std::string kDefaultZive = kSceneDir + "wyb-defender.zive.json";
const std::string kGlobal = kSceneDir + "pexar-global.json";
const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";
const std::string kPermissions = "/run/zorv-standin/state/tdv_permissions";
const std::string kSmPolicy = "/etc/zorv/policy/sm.json.policy";
const std::string kTree = "/tmp/literal";
const std::string kMissing = "/tmp/literal/no-such-file";
constexpr int kPreset = 4711;  // a count as the caller set it

// ---- files ----

std::string read(const std::string& path) { return sb::read_file(path).value_or(""); }
json parse(const std::string& path) { return json::parse(read(path)); }
void write_json(const std::string& path, const json& j) { sb::write_file(path, j.dump(2) + "\n"); }
std::string policy_of(const std::string& scene) {
  return "/etc/zorv/policy/" + fs::path(scene).filename().string() + ".policy";
}

Strings split(std::string_view text, char at) {
  Strings out;
  std::string piece;
  std::istringstream in{std::string(text)};
  while (std::getline(in, piece, at)) out.push_back(piece);
  return out;
}
std::string last_part(std::string_view dotted) { return split(dotted, '.').back(); }

// ---- scenes ----

json module_json(const std::string& type, bool enabled = true) {
  return {{"type", type},         {"enabled", enabled}, {"interactive", "disabled"}, {"modules", json::object()},
          {"rules", json::array()}, {"variables", json::array()}, {"addon", ""}};
}
json scene_json(const std::string& name) {
  return {{"scene", name},       {"enabled", true},     {"addon", ""},   {"priority", 2},
          {"audit", false},      {"interactive", "disabled"}, {"third_party", false}, {"version", 3},
          {"modules", json::object()}};
}

// The module at the key path of a dotted variable path (all but the last part).
json* module_at(json& scene, std::string_view dotted, bool create) {
  const Strings parts = split(dotted, '.');
  json* map = &scene["modules"];
  json* module = nullptr;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!map->contains(parts[i])) {
      if (!create) return nullptr;
      (*map)[parts[i]] = module_json(parts[i]);
    }
    module = &(*map)[parts[i]];
    map = &(*module)["modules"];
  }
  return module;
}

// The first variable of that name in its module, or nullptr.
json* variable_at(json& scene, std::string_view dotted) {
  json* module = module_at(scene, dotted, false);
  if (module == nullptr) return nullptr;
  for (auto& v : (*module)["variables"])
    if (v["name"] == last_part(dotted)) return &v;
  return nullptr;
}

void add_variable(json& scene, std::string_view dotted, std::string_view tag) {
  if (variable_at(scene, dotted) != nullptr) return;
  (*module_at(scene, dotted, true))["variables"].push_back(
      {{"name", last_part(dotted)}, {"value", {{"type", tag}, {"value", json::array()}}}});
}

bool has_variable(const std::string& file, std::string_view dotted) {
  json scene = parse(file);
  return variable_at(scene, dotted) != nullptr;
}

// Puts the values into the variable of the file, under the tag.
void seed(const std::string& file, std::string_view dotted, std::string_view tag, const Strings& values) {
  json scene = parse(file);
  json* v = variable_at(scene, dotted);
  ASSERT_NE(v, nullptr) << dotted << " in " << file;
  (*v)["value"] = {{"type", tag}, {"value", values}};
  write_json(file, scene);
}

// Every variable of every scene file, by "<file> <dotted path>" (the first one of
// a name in its module), with its tagged value.
using Snapshot = std::map<std::string, json>;
void collect(Snapshot& out, const std::string& key, const json& modules) {
  for (const auto& [name, module] : modules.items()) {
    const std::string at = key + name + ".";
    if (module.contains("variables")) {
      for (const auto& v : module["variables"]) {
        const std::string k = at + v["name"].get<std::string>();
        if (!out.contains(k)) out[k] = v["value"];
      }
    }
    if (module.contains("rules")) out[at + "#rules"] = module["rules"];
    if (module.contains("modules")) collect(out, at, module["modules"]);
  }
}
Snapshot snapshot() {
  Snapshot out;
  for (const auto& file : {kOwnMain, kOwnZive, kDefaultMain, kDefaultZive, kGlobal})
    collect(out, file + " ", parse(file)["modules"]);
  return out;
}
std::string key(const std::string& file, std::string_view dotted) { return file + " " + std::string(dotted); }

// ---- policy lines ----

// The values that a func variable puts into its rule: `exclude("<v1>,<v2>")`.
std::optional<Strings> func_values(const std::string& policy) {
  for (const auto& line : split(read(policy), '\n')) {
    const auto at = line.find("exclude(\"");
    if (at == std::string::npos) continue;
    const auto end = line.find("\")", at);
    std::string inner = line.substr(at + 9, end - at - 9);
    if (inner.empty()) return Strings{};
    return split(inner, ',');
  }
  return std::nullopt;
}

// ---- audit records ----

using Record = fx::AuditRecord;

// ---- calling the exports ----

// The built library, loaded once; each export found by its symbol.
void* library() {
  static void* handle = ::dlopen(PEXAR_SCENE_LIBRARY, RTLD_NOW);
  return handle;
}
template <class F>
F fn(std::string_view symbol) {
  void* p = ::dlsym(library(), std::string(symbol).c_str());
  if (p == nullptr) throw std::runtime_error("no export " + std::string(symbol));
  return reinterpret_cast<F>(p);
}

// What a getter handed out: NULL (and the count as it was left) or the texts.
struct Texts {
  bool null = true;
  int count = 0;
  Strings values;
  bool operator==(const Texts&) const = default;
};
void PrintTo(const Texts& t, std::ostream* os) {
  *os << (t.null ? "NULL" : "list") << " count " << t.count << ":";
  for (const auto& v : t.values) *os << " '" << v << "'";
}
Texts listed(const Strings& values) { return {false, static_cast<int>(values.size()), values}; }
Texts null_with(int count) { return {true, count, {}}; }

Texts take(char** got, int count) {
  Texts t{got == nullptr, count, {}};
  for (int i = 0; got != nullptr && i < count; ++i) {
    t.values.emplace_back(got[i]);
    std::free(got[i]);
  }
  std::free(got);
  return t;
}

int change(const lit::ListExport& e, const char* value, int index = 3) {
  if ((e.call == Call::AdminAdd || e.call == Call::AdminRemove) && e.index < 0)
    return fn<int (*)(int, const char*)>(e.symbol)(index, value);
  return fn<int (*)(const char*)>(e.symbol)(value);
}
int change(const lit::ListExport& e, const std::string& value, int index = 3) {
  return change(e, value.c_str(), index);
}
int batch(const lit::ListExport& e, std::vector<const char*> values, long count) {
  if (e.count == lit::Count::Int) return fn<int (*)(const char**, int)>(e.symbol)(values.data(), static_cast<int>(count));
  return fn<int (*)(const char**, std::size_t)>(e.symbol)(values.data(), static_cast<std::size_t>(count));
}
Texts get(const lit::ListExport& e, int index = 3) {
  int count = kPreset;
  char** got = e.call == Call::AdminGet && e.index < 0 ? fn<char** (*)(int, int*)>(e.symbol)(index, &count)
                                                       : fn<char** (*)(int*)>(e.symbol)(&count);
  return take(got, count);
}

std::string text(const Texts& t) {
  std::string out = std::to_string(t.null) + " " + std::to_string(t.count);
  for (const auto& v : t.values) out += "\n" + v;
  return out;
}
Texts texts_of(const std::string& s) {
  Strings lines = split(s, '\n');
  Texts t;
  std::istringstream head(lines.empty() ? "" : lines[0]);
  head >> t.null >> t.count;
  t.values.assign(lines.begin() + (lines.empty() ? 0 : 1), lines.end());
  return t;
}

// Runs `f` in a child process under the user and group id, and answers what it
// returned.
template <class F>
std::string as_user(unsigned id, F f) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(3);
    std::string out;
    try {
      out = f();
    } catch (...) {
      ::_exit(5);
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// ---- the fixture ----

enum class Listing { Own, Default, None };  // the caller's entry: its own, "wyb_defender", none

class LiteralOnBus : public fx::ReportingDaemonTest {
 protected:
  void SetUp() override {
    self_ = fs::read_symlink("/proc/self/exe").string();
    ASSERT_NE(library(), nullptr) << ::dlerror();
    list_caller(Listing::Own);
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    sb::write_file(kPermissions, "* * 1\n");
    write_scenes();
    fs::create_directories(kTree);
    DaemonOnBusTest::SetUp();
  }

  void list_caller(Listing listing) {
    auto entry = [&](const char* name, const std::string& main, const std::string& zive, bool listed) {
      return json{{"name", name},
                  {"programs", listed ? Strings{self_} : Strings{}},
                  {"packages", json::array()},
                  {"scene_file", {{"policy_path", main}, {"policy_zive_path", zive}}}};
    };
    write_json(kCallerPolicy, {{"scene",
                                {entry("wyb_defender", kDefaultMain, kDefaultZive, listing == Listing::Default),
                                 entry("literal", kOwnMain, kOwnZive, listing == Listing::Own)}}});
    listing_ = listing;
  }

  // The scene file of a row for the caller as listed now.
  std::string file_for(lit::File f) const {
    if (f == lit::File::Global) return kGlobal;
    const bool own = listing_ == Listing::Own;
    if (f == lit::File::Zive) return own ? kOwnZive : kDefaultZive;
    return own ? kOwnMain : kDefaultMain;
  }

  // Every list of the table in every scene file it may live in, empty.
  void write_scenes() {
    json main = scene_json("literal"), zive = scene_json("literal"), global = scene_json("pexar_global");
    for (const auto& e : lit::kListExports) {
      if (e.file == lit::File::Main && !e.variable.empty()) add_variable(main, e.variable, e.tag);
      if (e.file == lit::File::Zive) add_variable(zive, e.variable, e.tag);
    }
    add_variable(main, lit::kNoAlarmPackageVariable, lit::kNoAlarmPackageTag);
    // The exclude list is read by the permissive rule's func.
    main["modules"]["exectl"]["rules"].push_back(
        {{"name", "exectl_exclude"}, {"operation", "disallow"}, {"user", "*"}, {"subject", "*"},
         {"object", "exectl_file_permissive_list"}, {"object_type", "file"}, {"permission", {"write"}},
         {"func", "exclude(@@exectl_file_permissive_exclude_list@@)"}, {"eval_func", ""}});
    // The strategies' sub-modules, and two check-point rules of the same name.
    json& exectl = main["modules"]["exectl"]["modules"];
    exectl["signature"] = module_json("signature", true);
    exectl["measurement"] = module_json("measurement", false);
    exectl["temporary_files"] = module_json("temporary_files", true);
    exectl["temporary_files"]["modules"]["package_temporary_files"] = module_json("package_temporary_files", true);
    exectl["temporary_files"]["modules"]["all_temporary_files"] = module_json("all_temporary_files", false);
    for (const char* word : {"write", "exec"}) {
      main["modules"]["static_measurement"]["rules"].push_back(
          {{"name", lit::kCheckpointRule}, {"operation", "allow"}, {"user", "*"}, {"subject", "*"}, {"object", "*"},
           {"object_type", "file"}, {"permission", {word}}, {"func", ""}, {"eval_func", ""}});
    }
    global["modules"]["admctl"] = module_json("admctl", false);  // three-administrator mode off
    for (const auto& l : lit::kAdminLists) add_variable(global, l, "path");
    write_json(kOwnMain, main);
    write_json(kDefaultMain, main);
    write_json(kOwnZive, zive);
    write_json(kDefaultZive, zive);
    write_json(kGlobal, global);
  }

  // Restarts the daemon, which reads the sm state when it starts.
  void set_sm(bool on) {
    if (on) sb::write_file(kSmPolicy, "sm\n");
    else fs::remove(kSmPolicy);
    daemon_.reset();
    daemon_ = std::make_unique<pexar::bustest::DaemonProcess>(*bus_);
  }

  std::size_t audit_mark() { return fx::audit_records().size(); }
  std::vector<Record> audit_since(std::size_t mark) { return fx::audit_records_since(mark); }
  std::size_t log_mark() { return syslog_.lines().size(); }
  bool logged_since(std::size_t mark, const std::string& message) {
    const auto lines = syslog_.lines();
    for (std::size_t i = mark; i < lines.size(); ++i)
      if (lines[i].message == message) return true;
    return false;
  }
  // The module numbers of the permission queries since the journal was cleared.
  std::vector<int> permission_queries() {
    std::vector<int> out;
    for (const auto& line : sb::journal()) {
      const Strings f = split(line, ' ');
      if (f.size() >= 4 && f[1] == "tdv_get_permission_bypid") out.push_back(std::stoi(f[3]));
    }
    return out;
  }

  // The variable changed to `list` in `file` and its policy line with it; every
  // other variable of every scene file as it was.
  void expect_only(const Snapshot& before, const std::string& file, std::string_view dotted, std::string_view tag,
                   const Strings& list) {
    Snapshot after = snapshot();
    const std::string k = key(file, dotted);
    EXPECT_EQ(after[k], (json{{"type", tag}, {"value", list}})) << k;
    after[k] = before.at(k);
    for (const auto& [name, value] : after)
      EXPECT_EQ(value, before.contains(name) ? before.at(name) : json()) << name << " changed";
    if (tag == "func") {
      EXPECT_EQ(func_values(policy_of(file)), list) << policy_of(file);
    } else {
      EXPECT_EQ(fx::strlist(policy_of(file), last_part(dotted)), list) << policy_of(file);
    }
  }
  Strings list_at(const Snapshot& s, const std::string& file, std::string_view dotted) {
    return s.at(key(file, dotted))["value"].get<Strings>();
  }

  static std::vector<Record> success(const lit::ListExport& e, std::string_view op = {}, std::string_view obj = {}) {
    if (e.audit_operation.empty()) return {};
    return {{1, std::string(op.empty() ? e.audit_operation : op), std::string(obj.empty() ? e.audit_object : obj),
             std::string(e.audit_message)}};
  }
  static std::vector<Record> failure(const lit::ListExport& e, const std::string& msg, std::string_view obj = {}) {
    if (e.audit_operation.empty()) return {};
    return {{3, std::string(e.audit_operation), std::string(obj.empty() ? e.audit_object : obj),
             msg + ", operation failed"}};
  }

  // A file, a second file and a symbolic link to each, for row `i`: the value
  // given and the text a list stores for it.
  struct Value {
    std::string given, stored, given2, stored2;
  };
  Value value_for(const lit::ListExport& e, std::size_t i) {
    const std::string dir = kTree + "/r" + std::to_string(i);
    fs::create_directories(dir);
    std::ofstream(dir + "/t") << "t";
    std::ofstream(dir + "/u") << "u";
    for (const auto& [link, target] : {std::pair{"/l", "/t"}, std::pair{"/m", "/u"}}) {
      if (!fs::is_symlink(dir + link)) fs::create_symlink(dir + target, dir + link);
    }
    if (e.path == lit::PathRule::Verbatim) return {dir + "/l", dir + "/l", dir + "/m", dir + "/m"};
    return {dir + "/l", fs::canonical(dir + "/t").string(), dir + "/m", fs::canonical(dir + "/u").string()};
  }

  void listed_row(const lit::ListExport& e, std::size_t i);
  void single_add(const lit::ListExport& e, const std::string& file, std::string_view dotted, std::string_view tag,
                  const Value& v, std::string_view obj, int index = 3);
  void single_remove(const lit::ListExport& e, const std::string& file, std::string_view dotted, std::string_view tag,
                     const Value& v, std::string_view obj, int index = 3);
  void empty_batch(const lit::ListExport& e);
  void expect_missing_under_other_tag(const lit::ListExport& e, const std::string& file, std::string_view dotted,
                                      std::string_view tag, std::string_view obj, const std::function<int()>& call);

  std::string self_;
  Listing listing_ = Listing::Own;
};

void LiteralOnBus::single_add(const lit::ListExport& e, const std::string& file, std::string_view dotted,
                              std::string_view tag, const Value& v, std::string_view obj, int index) {
  Snapshot before = snapshot();
  std::size_t mark = audit_mark();
  Strings list = list_at(before, file, dotted);
  ASSERT_EQ(change(e, v.given, index), 0);
  list.push_back(v.stored);
  expect_only(before, file, dotted, tag, list);
  EXPECT_EQ(audit_since(mark), success(e, {}, obj));

  before = snapshot();
  mark = audit_mark();
  EXPECT_EQ(change(e, v.given, index), -2);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(audit_since(mark), failure(e, "value " + v.stored + " already exists in " + last_part(dotted), obj));

  expect_missing_under_other_tag(e, file, dotted, tag, obj, [&] { return change(e, v.given, index); });

  if (e.path == lit::PathRule::Normalised) {
    mark = audit_mark();
    const std::size_t lines = log_mark();
    EXPECT_EQ(change(e, kMissing), -1);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(audit_since(mark), std::vector<Record>{});
    EXPECT_TRUE(logged_since(lines, "failed to normalize path"));
  }
}

// The list under another tag counts as missing: -3, nothing saved, a record.
void LiteralOnBus::expect_missing_under_other_tag(const lit::ListExport& e, const std::string& file,
                                                  std::string_view dotted, std::string_view tag, std::string_view obj,
                                                  const std::function<int()>& call) {
  const Strings list = list_at(snapshot(), file, dotted);
  seed(file, dotted, tag == "path" ? "package" : "path", list);
  const Snapshot before = snapshot();
  const std::size_t mark = audit_mark();
  EXPECT_EQ(call(), -3);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(audit_since(mark), failure(e, "Variable " + last_part(dotted) + " not found", obj));
  seed(file, dotted, tag, list);
}

void LiteralOnBus::single_remove(const lit::ListExport& e, const std::string& file, std::string_view dotted,
                                 std::string_view tag, const Value& v, std::string_view obj, int index) {
  const std::string other = "/literal/other";
  seed(file, dotted, tag, {v.stored, other, v.stored, kMissing});
  Snapshot before = snapshot();
  std::size_t mark = audit_mark();
  ASSERT_EQ(change(e, v.given, index), 0);  // the first copy only
  expect_only(before, file, dotted, tag, {other, v.stored, kMissing});
  EXPECT_EQ(audit_since(mark), success(e, {}, obj));
  EXPECT_EQ(change(e, v.given, index), 0);
  expect_only(before, file, dotted, tag, {other, kMissing});

  before = snapshot();
  mark = audit_mark();
  EXPECT_EQ(change(e, v.given, index), -3);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(audit_since(mark), failure(e, "value " + v.stored + " not exists in " + last_part(dotted), obj));

  // A path that does not exist: refused where normalised, else taken as given
  // (the no-alarm exports would take it to the path list).
  if (e.call == Call::NoAlarmRemove) return;
  mark = audit_mark();
  if (e.path == lit::PathRule::Normalised) {
    EXPECT_EQ(change(e, kMissing, index), -1);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(audit_since(mark), std::vector<Record>{});
  } else {
    EXPECT_EQ(change(e, kMissing, index), 0);
    expect_only(before, file, dotted, tag, {other});
  }
}

void LiteralOnBus::empty_batch(const lit::ListExport& e) {
  const std::string file = file_for(e.file);
  const Snapshot before = snapshot();
  std::size_t mark = audit_mark();
  std::size_t lines = log_mark();
  const int code = batch(e, {nullptr, nullptr}, 2);
  switch (e.empty) {
    case lit::Empty::Rejected:
    case lit::Empty::RejectedLogged:
      EXPECT_EQ(code, -1);
      EXPECT_EQ(audit_since(mark), std::vector<Record>{});
      break;
    default:
      EXPECT_EQ(code, 0);  // saved unchanged
      EXPECT_EQ(audit_since(mark), success(e));
  }
  EXPECT_EQ(snapshot(), before);
  if (!e.empty_line.empty()) {
    EXPECT_TRUE(logged_since(lines, std::string(e.empty_line)));
  }

  // A count of 0 (and for int counts -1).
  const std::string one = kMissing;
  mark = audit_mark();
  lines = log_mark();
  EXPECT_EQ(batch(e, {one.c_str()}, 0), -1);
  if (e.count == lit::Count::Int) {
    EXPECT_EQ(batch(e, {one.c_str()}, -1), -1);
  }
  EXPECT_EQ(audit_since(mark), std::vector<Record>{});
  if (e.zero_count_rejected) {
    EXPECT_FALSE(logged_since(lines, std::string(e.empty_line)));
  }
  EXPECT_EQ(snapshot(), before);
}

void LiteralOnBus::listed_row(const lit::ListExport& e, std::size_t i) {
  const std::string file = file_for(e.file);
  const Value v = value_for(e, i);
  switch (e.call) {
    case Call::Add:
      return single_add(e, file, e.variable, e.tag, v, {});
    case Call::Remove:
      return single_remove(e, file, e.variable, e.tag, v, {});
    case Call::MultiAdd: {
      const Snapshot before = snapshot();
      const std::size_t mark = audit_mark();
      Strings list = list_at(before, file, e.variable);
      ASSERT_EQ(batch(e, {v.given.c_str(), nullptr, v.given2.c_str(), v.given.c_str()}, 4), 0);
      list.push_back(v.stored);
      list.push_back(v.stored2);
      expect_only(before, file, e.variable, e.tag, list);
      EXPECT_EQ(audit_since(mark), success(e));
      expect_missing_under_other_tag(e, file, e.variable, e.tag, {},
                                     [&] { return batch(e, {v.given.c_str()}, 1); });
      return empty_batch(e);
    }
    case Call::MultiRemove: {
      seed(file, e.variable, e.tag, {v.stored, "/literal/other", v.stored, v.stored2});
      const Snapshot before = snapshot();
      const std::size_t mark = audit_mark();
      ASSERT_EQ(batch(e, {v.given.c_str(), nullptr, v.given2.c_str()}, 3), 0);  // every copy
      expect_only(before, file, e.variable, e.tag, {"/literal/other"});
      EXPECT_EQ(audit_since(mark), success(e));
      return empty_batch(e);
    }
    case Call::Get:
    case Call::ValueGet: {
      const Strings values = {"/literal/" + last_part(e.variable) + "/a", "b-" + last_part(e.variable), "/c"};
      const std::size_t mark = audit_mark();
      seed(file, e.variable, e.tag, values);
      for (const auto& other : {kOwnMain, kOwnZive, kDefaultMain, kDefaultZive})
        if (other != file && has_variable(other, e.variable)) seed(other, e.variable, e.tag, {"/decoy"});
      EXPECT_EQ(get(e), listed(values));
      // Under another tag the plain getters find no list; the access-control
      // readers look at no tag.
      seed(file, e.variable, e.tag == "path" ? "package" : "path", values);
      EXPECT_EQ(get(e), e.call == Call::Get ? null_with(kPreset) : listed(values));
      if (e.call == Call::ValueGet) {
        // The first variable of the name, its texts only.
        const json kept = parse(file);
        json scene = kept;
        json* first = variable_at(scene, e.variable);
        (*first)["value"]["value"] = json::array({"/t1", 7, "/t2", nullptr});
        (*module_at(scene, e.variable, false))["variables"].push_back(
            {{"name", last_part(e.variable)}, {"value", {{"type", "path"}, {"value", {"/second"}}}}});
        write_json(file, scene);
        EXPECT_EQ(get(e), listed({"/t1", "/t2"}));
        write_json(file, kept);
      }
      seed(file, e.variable, e.tag, {});
      EXPECT_EQ(get(e), null_with(e.call == Call::Get ? kPreset : 0));
      EXPECT_EQ(audit_since(mark), std::vector<Record>{});
      return;
    }
    case Call::NoAlarmAdd:
    case Call::NoAlarmRemove: {
      const std::string name = "literal-pkg-" + std::to_string(i);
      const Value package{name, name, {}, {}};
      auto run = e.call == Call::NoAlarmAdd ? &LiteralOnBus::single_add : &LiteralOnBus::single_remove;
      (this->*run)(e, file, e.variable, e.tag, v, e.audit_object, 3);
      (this->*run)(e, file, lit::kNoAlarmPackageVariable, lit::kNoAlarmPackageTag, package, lit::kNoAlarmPackageAudit,
                   3);
      return;
    }
    case Call::NoAlarmHas: {
      const std::size_t mark = audit_mark();
      seed(file, e.variable, e.tag, {"/usr/bin/ping-literal"});
      seed(file, lit::kNoAlarmPackageVariable, lit::kNoAlarmPackageTag, {"iputils-literal"});
      auto has = fn<int (*)(const char*)>(e.symbol);
      EXPECT_EQ(has("/usr/bin/ping-literal"), 1);
      EXPECT_EQ(has("iputils-literal"), 1);
      EXPECT_EQ(has("/usr/bin/ping-literal/"), 0);
      EXPECT_EQ(has("/iputils-literal"), 0);
      EXPECT_EQ(has("ping-literal"), 0);
      EXPECT_EQ(audit_since(mark), std::vector<Record>{});
      return;
    }
    case Call::AdminAdd:
    case Call::AdminRemove: {
      const bool add = e.call == Call::AdminAdd;
      for (int index = e.index < 0 ? 0 : e.index; index <= 3; ++index) {
        SCOPED_TRACE("index " + std::to_string(index));
        if (add) single_add(e, file, lit::kAdminLists[index], "path", v, {}, index);
        else single_remove(e, file, lit::kAdminLists[index], "path", v, {}, index);
      }
      if (e.index >= 0) return;
      for (int index : {4, -1}) {
        const Snapshot before = snapshot();
        const std::size_t mark = audit_mark();
        const std::size_t lines = log_mark();
        EXPECT_EQ(change(e, v.given, index), -1) << index;
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(audit_since(mark), (std::vector<Record>{{3, add ? "Add" : "Remove", "admctl path",
                                                            "loading module json path failed"}}));
        EXPECT_TRUE(logged_since(lines, "error when loading module json path"));
      }
      return;
    }
    case Call::AdminGet: {
      for (int index = e.index < 0 ? 0 : e.index; index <= 3; ++index) {
        const Strings values = {"/usr/bin/cmd-" + std::to_string(index), "/usr/sbin/other"};
        seed(file, lit::kAdminLists[index], "path", values);
        const std::size_t mark = audit_mark();
        EXPECT_EQ(get(e, index), listed(values)) << index;
        EXPECT_EQ(audit_since(mark), success(e));
      }
      // An empty list: the record of the read, then NULL with the count as it was.
      seed(file, lit::kAdminLists[3], "path", {});
      const std::size_t empty_mark = audit_mark();
      EXPECT_EQ(get(e, 3), null_with(kPreset));
      EXPECT_EQ(audit_since(empty_mark), success(e));
      if (e.index >= 0) return;
      const std::size_t mark = audit_mark();
      EXPECT_EQ(get(e, 9), null_with(kPreset));
      EXPECT_EQ(audit_since(mark),
                (std::vector<Record>{{3, "Get", "admctl", "loading module json path failed"}}));
      return;
    }
  }
}

bool is_reader(Call c) {
  return c == Call::Get || c == Call::ValueGet || c == Call::NoAlarmHas || c == Call::AdminGet;
}

// Every row with the caller listed in its own entry, as root.
TEST_F(LiteralOnBus, EveryListExportAsTheWrittenTableSays) {
  for (std::size_t i = 0; i < lit::kListExports.size(); ++i) {
    SCOPED_TRACE(std::string(lit::kListExports[i].symbol));
    listed_row(lit::kListExports[i], i);
  }
}

// A caller that may not write reads all the same: group 1000, a permission query
// answering 0, the sm state on. Such a caller has no entry and reads the default
// scene files.
TEST_F(LiteralOnBus, ReadersServeCallersThatMayNotWrite) {
  list_caller(Listing::None);
  auto values_of = [](const lit::ListExport& e) { return Strings{"/read/" + std::string(e.symbol), "/read/2"}; };
  for (const auto& e : lit::kListExports) {
    if (e.call == Call::Get || e.call == Call::ValueGet) seed(file_for(e.file), e.variable, e.tag, values_of(e));
  }
  seed(kDefaultMain, "netctl.netctl_not_alarm_list", "path", {"/usr/bin/ping-read"});
  seed(kDefaultMain, lit::kNoAlarmPackageVariable, lit::kNoAlarmPackageTag, {"iputils-read"});
  for (int index = 0; index <= 3; ++index) seed(kGlobal, lit::kAdminLists[index], "path", {"/read/" + std::to_string(index)});

  auto read_all = [&](const std::string& condition, auto call) {
    for (const auto& e : lit::kListExports) {
      if (!is_reader(e.call)) continue;
      SCOPED_TRACE(condition + ": " + std::string(e.symbol));
      if (e.call == Call::NoAlarmHas) {
        EXPECT_EQ(call([&] { return std::to_string(fn<int (*)(const char*)>(e.symbol)("/usr/bin/ping-read")); }), "1");
        EXPECT_EQ(call([&] { return std::to_string(fn<int (*)(const char*)>(e.symbol)("iputils-read")); }), "1");
      } else if (e.call == Call::AdminGet) {
        EXPECT_EQ(texts_of(call([&] { return text(get(e, 1)); })), listed({e.index < 0 ? "/read/1" : "/read/3"}));
      } else {
        EXPECT_EQ(texts_of(call([&] { return text(get(e)); })), listed(values_of(e)));
      }
    }
  };
  auto in_process = [](auto f) { return f(); };
  read_all("group 1000", [](auto f) { return as_user(1000, f); });
  sb::write_file(kPermissions, "* * 0\n");
  read_all("permission 0", in_process);
  sb::write_file(kPermissions, "* * 1\n");
  set_sm(true);
  read_all("sm on", in_process);
  list_caller(Listing::Default);
  read_all("sm on, wyb_defender", in_process);
}

// Refused callers change nothing and send no record; the refusal comes before a
// path is looked at, so a path that does not exist gets -4, not -1.
TEST_F(LiteralOnBus, RefusedCallersBeforeAnyPathIsLookedAt) {
  auto attempt = [&](const lit::ListExport& e) -> int {
    if (e.call == Call::MultiAdd || e.call == Call::MultiRemove) return batch(e, {kMissing.c_str()}, 1);
    return change(e, kMissing, 1);
  };
  const Snapshot before = snapshot();
  const std::size_t mark = audit_mark();
  for (const auto& e : lit::kListExports) {
    if (is_reader(e.call)) continue;
    SCOPED_TRACE(std::string(e.symbol));
    EXPECT_EQ(as_user(1000, [&] { return std::to_string(attempt(e)); }), "-4");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(audit_since(mark), std::vector<Record>{});

  // Without an entry, the permission query decides for the module types that have
  // a module number, asked with that number; the others are not asked.
  list_caller(Listing::None);
  sb::write_file(kPermissions, "* * 0\n");
  for (const auto& e : lit::kListExports) {
    if (is_reader(e.call)) continue;
    SCOPED_TRACE(std::string(e.symbol));
    sb::clear_journal();
    const int code = attempt(e);
    const int number = lit::kPermissionNumber[static_cast<std::size_t>(e.module_type)];
    if (number >= 0) {
      EXPECT_EQ(code, -4);
      EXPECT_EQ(permission_queries(), std::vector<int>{number});
    } else {
      EXPECT_NE(code, -4);
      EXPECT_EQ(permission_queries(), std::vector<int>{});
    }
  }

  // An empty batch is rejected before the scene file is chosen, or passed on to
  // the refusal; its line comes before or after the choice.
  for (const auto& e : lit::kListExports) {
    if (e.empty == lit::Empty::NotABatch) continue;
    SCOPED_TRACE(std::string(e.symbol));
    const std::size_t lines = log_mark();
    const bool rejected = e.empty == lit::Empty::Rejected || e.empty == lit::Empty::RejectedLogged;
    EXPECT_EQ(batch(e, {nullptr, nullptr}, 2), rejected ? -1 : -4);
    if (!e.empty_line.empty()) {
      EXPECT_EQ(logged_since(lines, std::string(e.empty_line)), e.empty != lit::Empty::PassedOnAfter);
    }
  }

  // The sm state closes the restricted module types, to a caller without an entry
  // and to one in the entry "wyb_defender".
  sb::write_file(kPermissions, "* * 1\n");
  set_sm(true);
  for (Listing listing : {Listing::None, Listing::Default}) {
    list_caller(listing);
    for (const auto& e : lit::kListExports) {
      if (is_reader(e.call)) continue;
      SCOPED_TRACE(std::string(e.symbol));
      const int code = attempt(e);
      if (lit::kSmRestricted[static_cast<std::size_t>(e.module_type)]) EXPECT_EQ(code, -4);
      else EXPECT_NE(code, -4);
    }
  }
}

// ---- the whitelist and the attributes ----

const lit::WlistExport& wlist_row(std::string_view symbol) {
  for (const auto& r : lit::kWlistExports)
    if (r.symbol == symbol) return r;
  throw std::runtime_error("no whitelist row " + std::string(symbol));
}

// The platform calls of the whitelist's changes since the journal was cleared.
Strings wlist_platform_calls() {
  Strings out;
  for (const auto& line : sb::journal()) {
    for (const auto& r : lit::kWlistExports) {
      if (line.rfind(std::string(r.platform) + " ", 0) == 0) out.push_back(line);
    }
  }
  return out;
}

class WhitelistLiteralOnBus : public LiteralOnBus {
 protected:
  void SetUp() override {
    LiteralOnBus::SetUp();
    fs::create_directories(sub);
    sb::write_file(a, "#!/bin/sh\necho a\n");
    sb::write_file(b, "b");
    sb::write_file(c, "c");
  }
  // One call of a row: a path (single), a list (strict and lenient) and the
  // status where the row takes one. Checks the platform call it makes and its
  // audit record, and answers its code.
  int run(std::string_view symbol, const std::string& path, const Strings& list = {}, int status = 5) {
    const lit::WlistExport& r = wlist_row(symbol);
    SCOPED_TRACE(std::string(symbol));
    ++ran_[std::string(symbol)];
    sb::clear_journal();
    const std::size_t mark = audit_mark();
    std::vector<const char*> entries;
    for (const auto& p : list) entries.push_back(p.c_str());
    const int count = static_cast<int>(entries.size());
    int code;
    std::string args;
    if (r.argument == lit::Argument::Single) {
      code = r.status ? fn<int (*)(const char*, int)>(symbol)(path.c_str(), status)
                      : fn<int (*)(const char*)>(symbol)(path.c_str());
      args = path;
    } else {
      code = r.status ? fn<int (*)(const char**, int, int)>(symbol)(entries.data(), count, status)
                      : fn<int (*)(const char**, int)>(symbol)(entries.data(), count);
      args = std::to_string(count);
      for (const auto& p : list) args += " " + p;
    }
    if (r.status) args += " " + std::to_string(status);
    EXPECT_EQ(wlist_platform_calls(), Strings{std::string(r.platform) + " " + args});
    std::vector<Record> expected;
    if (r.reply != lit::Reply::NumberNoAudit)
      expected.push_back({code == 0 ? 1 : 3, std::string(r.audit_operation), std::string(lit::kWlistAuditObject),
                          "operation success"});
    if (code == 0) {
      EXPECT_EQ(audit_since(mark), expected);
    }
    return code;
  }
  Texts items(WlistItemRecord* got, std::size_t count) {
    Texts t{got == nullptr, static_cast<int>(count), {}};
    for (std::size_t i = 0; got != nullptr && i < count; ++i) t.values.push_back(got[i].fpath);
    if (got != nullptr) fn<void (*)(WlistItemRecord*, std::size_t)>("free_exectl_wlist_items")(got, count);
    return t;
  }
  Texts load_all() {
    std::size_t count = kPreset;
    WlistItemRecord* got = fn<WlistItemRecord* (*)(std::size_t*)>("exectl_wlist_item_load_all")(&count);
    return items(got, count);
  }

  const std::string a = "/tmp/wl/a", b = "/tmp/wl/b", sub = "/tmp/wl/sub", c = "/tmp/wl/sub/c";
  std::map<std::string, int> ran_;
};

TEST_F(WhitelistLiteralOnBus, EveryChangeCallsItsMethodAndAuditsAsTheWrittenTableSays) {
  EXPECT_EQ(run("pexar_scene_exectl_xattr_set", a), 0);
  EXPECT_EQ(run("pexar_scene_exectl_xattr_clear", a), 0);
  EXPECT_EQ(run("pexar_scene_exectl_xattr_set_for_dir", sub), 0);
  EXPECT_EQ(run("pexar_scene_exectl_xattr_clear_for_dir", sub), 0);
  EXPECT_EQ(run("pexar_scene_exectl_xattr_multi_set", "", {a, b}), 0);
  EXPECT_EQ(run("pexar_scene_exectl_xattr_multi_clear", "", {a, b}), 0);

  EXPECT_EQ(run("pexar_scene_exectl_wlist_add", a), 0);
  EXPECT_EQ(load_all(), listed({a}));
  EXPECT_EQ(run("pexar_scene_exectl_wlist_update", a), 0);
  EXPECT_EQ(run("pexar_scene_exectl_wlist_change_status", a, {}, 5), 0);
  EXPECT_EQ(run("pexar_scene_exectl_wlist_delete", a), 0);
  EXPECT_EQ(load_all(), null_with(kPreset));  // empty again
  EXPECT_EQ(run("pexar_scene_exectl_wlist_multi_add", "", {a, b}), 0);
  EXPECT_EQ(run("pexar_scene_exectl_wlist_multi_update", "", {a, b}), 0);
  EXPECT_EQ(run("pexar_scene_exectl_wlist_multi_change_status", "", {a, b}, 2), 0);
  EXPECT_EQ(run("pexar_scene_exectl_wlist_multi_delete", "", {a, b}), 0);
  EXPECT_EQ(run("pexar_scene_exectl_wlist_add_by_dir", sub), 0);
  EXPECT_EQ(load_all(), listed({c}));
  EXPECT_EQ(run("pexar_scene_exectl_wlist_update_by_dir", sub), 0);
  EXPECT_EQ(run("pexar_scene_exectl_wlist_delete_by_dir", sub), 0);
  EXPECT_EQ(load_all(), null_with(kPreset));

  // A mapped failure: the platform refuses, a level-3 record.
  const std::size_t mark = audit_mark();
  EXPECT_EQ(run("pexar_scene_exectl_wlist_delete", a), -100);
  const auto failed = audit_since(mark);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, 3);
  EXPECT_EQ(failed[0].operation, "Remove");
  EXPECT_EQ(failed[0].object, lit::kWlistAuditObject);

  for (const auto& r : lit::kWlistExports) EXPECT_TRUE(ran_.contains(std::string(r.symbol))) << r.symbol;
}

// Path lists: a strict list stops at a NULL entry before the daemon, a lenient
// one skips it and refuses a list that comes out empty; a count of 0 sends an
// empty strict list.
TEST_F(WhitelistLiteralOnBus, PathListsAsTheirArgumentRuleSays) {
  for (const auto& r : lit::kWlistExports) {
    if (r.argument == lit::Argument::Single) continue;
    SCOPED_TRACE(std::string(r.symbol));
    auto call = [&](std::vector<const char*> paths, int count) {
      return r.status ? fn<int (*)(const char**, int, int)>(r.symbol)(paths.data(), count, 1)
                      : fn<int (*)(const char**, int)>(r.symbol)(paths.data(), count);
    };
    const std::string status = r.status ? " 1" : "";
    sb::clear_journal();
    const std::size_t mark = audit_mark();
    const std::size_t lines = log_mark();
    if (r.argument == lit::Argument::Strict) {
      EXPECT_EQ(call({a.c_str(), nullptr}, 2), -1);
      EXPECT_TRUE(logged_since(lines, "found null pointer in file_paths array"));
      EXPECT_EQ(wlist_platform_calls(), Strings{});
      call({a.c_str()}, 0);  // an array, but no entry
      EXPECT_EQ(wlist_platform_calls(), Strings{std::string(r.platform) + " 0 (null)" + status});
    } else {
      EXPECT_EQ(call({nullptr, nullptr}, 2), -1);
      EXPECT_TRUE(logged_since(lines, "failed to convert data"));
      EXPECT_EQ(wlist_platform_calls(), Strings{});
      EXPECT_EQ(audit_since(mark), std::vector<Record>{});
      call({a.c_str(), nullptr, b.c_str()}, 3);
      EXPECT_EQ(wlist_platform_calls(), Strings{std::string(r.platform) + " 2 " + a + " " + b + status});
    }
  }
}

// Refused callers reach no platform call; the readers, which choose no scene
// file, serve a caller that may not write.
TEST_F(WhitelistLiteralOnBus, RefusedChangesAndReadersForCallersThatMayNotWrite) {
  ASSERT_EQ(run("pexar_scene_exectl_wlist_add", a), 0);
  ASSERT_EQ(run("pexar_scene_exectl_xattr_set", a), 0);
  auto text_of = [&](const char* reader) {
    char* h = fn<char* (*)(const char*)>(reader)(a.c_str());
    std::string t = h ? h : "NULL";
    std::free(h);
    return t;
  };
  const std::map<std::string, std::string> texts = {
      {"pexar_scene_exectl_wlist_get_hash_by_path", text_of("pexar_scene_exectl_wlist_get_hash_by_path")},
      {"exectl_xattr_get_by_path", text_of("exectl_xattr_get_by_path")}};
  const std::string hash = texts.at("pexar_scene_exectl_wlist_get_hash_by_path");
  for (const auto& [reader, t] : texts) ASSERT_NE(t, "NULL") << reader;

  sb::clear_journal();
  const std::size_t mark = audit_mark();
  for (const auto& r : lit::kWlistExports) {
    SCOPED_TRACE(std::string(r.symbol));
    const std::string code = as_user(1000, [&] {
      const char* paths[] = {a.c_str()};
      if (r.argument == lit::Argument::Single)
        return std::to_string(r.status ? fn<int (*)(const char*, int)>(r.symbol)(a.c_str(), 1)
                                       : fn<int (*)(const char*)>(r.symbol)(a.c_str()));
      return std::to_string(r.status ? fn<int (*)(const char**, int, int)>(r.symbol)(paths, 1, 1)
                                     : fn<int (*)(const char**, int)>(r.symbol)(paths, 1));
    });
    EXPECT_EQ(code, "-4");
  }
  EXPECT_EQ(wlist_platform_calls(), Strings{});
  EXPECT_EQ(audit_since(mark), std::vector<Record>{});

  auto read_all = [&](auto call) {
    EXPECT_EQ(texts_of(call([&] { return text(load_all()); })), listed({a}));
    EXPECT_EQ(texts_of(call([&] {
                std::size_t count = kPreset;
                WlistItemRecord* got =
                    fn<WlistItemRecord* (*)(const char*, std::size_t*)>("exectl_wlist_item_load")("/tmp/wl", &count);
                return text(items(got, count));
              })),
              listed({a}));
    EXPECT_EQ(call([&] {
                WlistItemRecord* r = fn<WlistItemRecord* (*)(const char*)>("exectl_wlist_load_item_by_path")(a.c_str());
                std::string t = r ? std::string(r->fpath) + " " + r->hash : "NULL";
                fn<void (*)(WlistItemRecord*)>("free_exectl_wlist_item")(r);
                return t;
              }),
              a + " " + hash);
    for (const auto& [reader, t] : texts) EXPECT_EQ(call([&] { return text_of(reader.c_str()); }), t) << reader;
  };
  list_caller(Listing::None);
  read_all([](auto f) { return as_user(1000, f); });
  sb::write_file(kPermissions, "* * 0\n");
  read_all([](auto f) { return f(); });
}

// ---- the strategies ----

bool enabled_at(const std::string& file, std::string_view dotted_module) {
  json scene = parse(file);
  const json* m = module_at(scene, std::string(dotted_module) + ".x", false);
  return m != nullptr && (*m)["enabled"].get<bool>();
}

TEST_F(LiteralOnBus, StrategiesSwitchTheirSubModules) {
  fs::create_directories("/etc/vdexectl");
  for (const auto& st : lit::kStrategies) {
    SCOPED_TRACE(std::string(st.setter));
    auto set = fn<int (*)(int)>(st.setter);
    auto read_back = fn<int (*)()>(st.getter);
    for (int value : {1, 0}) {
      sb::write_file("/etc/vdexectl/.control", "unset");
      const std::size_t mark = audit_mark();
      ASSERT_EQ(set(value), 0);
      EXPECT_EQ(enabled_at(kOwnMain, st.choices[value]), true);
      EXPECT_EQ(enabled_at(kOwnMain, st.choices[1 - value]), false);
      EXPECT_EQ(enabled_at(kDefaultMain, st.choices[0]), true);  // the caller's own scene only
      EXPECT_EQ(read("/etc/vdexectl/.control"), st.writes_state ? (value == 1 ? "1" : "") : "unset");
      EXPECT_EQ(audit_since(mark), (std::vector<Record>{{1, "Update", std::string(st.audit_object),
                                                         "operation success"}}));
      EXPECT_EQ(read_back(), value);
    }
    set(1);
  }
  // Readers for callers that may not write read the default scene, where the
  // first choices are enabled.
  list_caller(Listing::None);
  for (const auto& st : lit::kStrategies) {
    auto read_back = [&] { return std::to_string(fn<int (*)()>(st.getter)()); };
    EXPECT_EQ(as_user(1000, read_back), "0") << st.getter;
    sb::write_file(kPermissions, "* * 0\n");
    EXPECT_EQ(read_back(), "0") << st.getter;
    sb::write_file(kPermissions, "* * 1\n");
    EXPECT_EQ(as_user(1000, [&] { return std::to_string(fn<int (*)(int)>(st.setter)(1)); }), "-4");
  }
}

// ---- the check points ----

// The permission words of each rule named measure_checkpoint of the file.
std::vector<Strings> checkpoint_rules(const std::string& file) {
  json scene = parse(file);
  std::vector<Strings> out;
  for (const auto& r : scene["modules"][std::string(lit::kCheckpointModule)]["rules"])
    if (r["name"] == lit::kCheckpointRule) out.push_back(r["permission"].get<Strings>());
  return out;
}
// The permission words of the check-point rules' lines in the policy file, in
// rule order ("allow * * * file {w1,w2}").
std::vector<Strings> checkpoint_rule_lines(const std::string& policy) {
  std::vector<Strings> out;
  for (const auto& line : split(read(policy), '\n')) {
    const std::string head = "allow * * * file {";
    if (line.rfind(head, 0) != 0) continue;
    out.push_back(split(line.substr(head.size(), line.find('}') - head.size()), ','));
  }
  return out;
}

void set_checkpoint_rules(const std::string& file, const std::vector<Strings>& words) {
  json scene = parse(file);
  std::size_t i = 0;
  for (auto& r : scene["modules"][std::string(lit::kCheckpointModule)]["rules"])
    if (r["name"] == lit::kCheckpointRule && i < words.size()) r["permission"] = words[i++];
  write_json(file, scene);
}

TEST_F(LiteralOnBus, CheckPointsEditTheFirstRuleOfTheName) {
  const auto& [adding, removing, reading] = lit::kCheckpointExports;
  auto add = fn<int (*)(int)>(adding.symbol);
  auto remove = fn<int (*)(int)>(removing.symbol);
  auto words = [&] {
    int count = kPreset;
    char** got = fn<char** (*)(int*)>(reading.symbol)(&count);
    return take(got, count);
  };
  auto record = [](int level, std::string_view op, const std::string& msg) {
    return std::vector<Record>{{level, std::string(op), std::string(lit::kCheckpointAuditObject), msg}};
  };
  const std::string_view Add = adding.audit_operation, Remove = removing.audit_operation;
  // Two rules of the name: the first is the one, the second stays as it is.
  ASSERT_EQ(checkpoint_rules(kOwnMain), (std::vector<Strings>{{"write"}, {"exec"}}));
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::string word(lit::kCheckpointWords[n]);
    set_checkpoint_rules(kOwnMain, {{"write"}, {"exec"}});
    std::size_t mark = audit_mark();
    const int code = add(n);
    if (word == "write") {
      EXPECT_EQ(code, -2);
      EXPECT_EQ(audit_since(mark), record(3, Add, "value write already exists in check point, operation failed"));
      continue;
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(checkpoint_rules(kOwnMain), (std::vector<Strings>{{"write", word}, {"exec"}}));
    EXPECT_EQ(checkpoint_rule_lines(policy_of(kOwnMain)), (std::vector<Strings>{{"write", word}, {"exec"}}));
    EXPECT_EQ(checkpoint_rules(kDefaultMain), (std::vector<Strings>{{"write"}, {"exec"}}));
    EXPECT_EQ(audit_since(mark), record(1, Add, "operation success"));
    EXPECT_EQ(words(), listed({"write", word}));
  }
  // A word set twice: a remove takes the first copy only.
  set_checkpoint_rules(kOwnMain, {{"exec", "read", "exec"}, {"exec"}});
  std::size_t mark = audit_mark();
  ASSERT_EQ(remove(3), 0);
  EXPECT_EQ(checkpoint_rules(kOwnMain), (std::vector<Strings>{{"read", "exec"}, {"exec"}}));
  EXPECT_EQ(checkpoint_rule_lines(policy_of(kOwnMain)), (std::vector<Strings>{{"read", "exec"}, {"exec"}}));
  EXPECT_EQ(audit_since(mark), record(1, Remove, "operation success"));
  ASSERT_EQ(remove(3), 0);
  EXPECT_EQ(checkpoint_rules(kOwnMain), (std::vector<Strings>{{"read"}, {"exec"}}));
  mark = audit_mark();
  EXPECT_EQ(remove(3), -3);  // the second rule's word does not count
  EXPECT_EQ(audit_since(mark), record(3, Remove, "value exec not exists in check point, operation failed"));
  EXPECT_EQ(words(), listed({"read"}));
  for (int bad : {0, 4, -1}) {
    mark = audit_mark();
    EXPECT_EQ(add(bad), -1) << bad;
    EXPECT_EQ(audit_since(mark), record(3, Add, "invalid parameter check point invalid, operation failed"));
  }
  EXPECT_EQ(checkpoint_rules(kOwnMain), (std::vector<Strings>{{"read"}, {"exec"}}));

  // Readers that may not write read the default scene's first rule.
  set_checkpoint_rules(kDefaultMain, {{"exec", "write"}, {"read"}});
  list_caller(Listing::None);
  // A refused reader writes the refusal's code into the count.
  EXPECT_EQ(texts_of(as_user(1000, [&] { return text(words()); })),
            reading.needs_write ? null_with(-4) : listed({"exec", "write"}));
  for (const auto* change : {&adding, &removing}) {
    EXPECT_EQ(as_user(1000, [&] { return std::to_string(fn<int (*)(int)>(change->symbol)(1)); }),
              change->needs_write ? "-4" : "0");
  }
  sb::write_file(kPermissions, "* * 0\n");
  EXPECT_EQ(words(), listed({"exec", "write"}));
  sb::write_file(kPermissions, "* * 1\n");
  set_sm(true);
  EXPECT_EQ(words(), listed({"exec", "write"}));
}

// ---- kernel modules by module file ----

namespace elf = pexar::kmodctl::testing;

TEST_F(LiteralOnBus, KernelModulesByFile) {
  const std::string module = kTree + "/foo.ko";
  const elf::Bytes bytes = elf::module_with_modinfo(elf::entries({"license=GPL", "name=foo_literal"}));
  std::ofstream(module, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto& [adding, removing, naming] = lit::kKmodExports;
  auto add = fn<int (*)(const char*)>(adding.symbol);
  auto remove = fn<int (*)(const char*)>(removing.symbol);
  auto name = [&] {
    char* n = fn<char* (*)(const char*)>(naming.symbol)(module.c_str());
    std::string t = n ? n : "NULL";
    std::free(n);
    return t;
  };
  const std::string kmod(lit::kKmodVariable), tag(lit::kKmodTag), obj(lit::kKmodAuditObject);
  seed(kOwnMain, kmod, tag, {"ext4"});
  Snapshot before = snapshot();
  std::size_t mark = audit_mark();
  ASSERT_EQ(add(module.c_str()), 0);
  expect_only(before, kOwnMain, kmod, tag, {"ext4", "foo_literal"});
  EXPECT_EQ(audit_since(mark), (std::vector<Record>{{1, std::string(adding.audit_operation), obj, "operation success"}}));
  mark = audit_mark();
  EXPECT_EQ(add(module.c_str()), -2);
  EXPECT_EQ(audit_since(mark), (std::vector<Record>{{3, std::string(adding.audit_operation), obj,
                                                     "value foo_literal already exists in kmod_protect_list, "
                                                     "operation failed"}}));
  EXPECT_EQ(name(), "foo_literal");
  before = snapshot();
  mark = audit_mark();
  ASSERT_EQ(remove(module.c_str()), 0);
  expect_only(before, kOwnMain, kmod, tag, {"ext4"});
  EXPECT_EQ(audit_since(mark), (std::vector<Record>{{1, std::string(removing.audit_operation), obj, "operation success"}}));

  // The name reader needs the right to change the list.
  list_caller(Listing::None);
  before = snapshot();
  mark = audit_mark();
  EXPECT_EQ(as_user(1000, name), naming.needs_write ? "NULL" : "foo_literal");
  for (const auto* change : {&adding, &removing}) {
    EXPECT_EQ(as_user(1000, [&] { return std::to_string(fn<int (*)(const char*)>(change->symbol)(module.c_str())); }),
              change->needs_write ? "-4" : "0");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(audit_since(mark), std::vector<Record>{});
  sb::write_file(kPermissions, "* * 0\n");
  sb::clear_journal();
  EXPECT_EQ(add(kMissing.c_str()), -1);  // the extension, before any permission test
  EXPECT_EQ(add((kTree + "/none.ko").c_str()), -4);
  EXPECT_EQ(permission_queries(), std::vector<int>{lit::kPermissionNumber[3]});
}

// ---- without the daemon ----

// A scene that is not a scene reads -1 from the strategy getters. Without the
// daemon the caller's right to change a module cannot be read, and the exports
// that ask it before looking at their argument answer 1 whatever the argument:
// the admin command lists for any index (their getter NULL with 1 in the
// count), a check point of any number, a kernel module file; the strategy
// getters -100, never their answer 1; the name a module file declares is not
// handed out. An argument checked before the right is refused as such.
TEST_F(LiteralOnBus, WithoutTheDaemonTheRightIsAskedFirst) {
  const std::string module = kTree + "/named.ko";
  const elf::Bytes bytes = elf::module_with_modinfo(elf::entries({"license=GPL", "name=named"}));
  std::ofstream(module, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  using Getter = int (*)();
  sb::write_file(kOwnMain, "not a scene");
  EXPECT_EQ(fn<Getter>("pexar_scene_exectl_get_strategy")(), -1);
  EXPECT_EQ(fn<Getter>("pexar_scene_exectl_get_temporaryctl_strategy")(), -1);

  daemon_.reset();
  using IndexChange = int (*)(int, const char*);
  EXPECT_EQ(fn<IndexChange>("pexar_scene_admctl_add_path_for_user")(4, "/usr/bin/x"), 1);
  EXPECT_EQ(fn<IndexChange>("pexar_scene_admctl_remove_path_from_user")(-1, "/usr/bin/x"), 1);
  EXPECT_EQ(fn<int (*)(const char*)>("pexar_scene_admctl_add_path_for_deny_all_user")("/usr/bin/x"), 1);
  int count = kPreset;
  char** got = fn<char** (*)(int, int*)>("pexar_scene_admctl_get_user_policy")(9, &count);
  EXPECT_EQ(take(got, count), null_with(1));
  EXPECT_EQ(fn<int (*)(int)>("pexar_scene_static_measure_add_by_checkpoint")(4), 1);
  EXPECT_EQ(fn<int (*)(int)>("pexar_scene_static_measure_remove_by_checkpoint")(1), 1);
  count = kPreset;
  got = fn<char** (*)(int*)>("pexar_scene_static_measure_get_policy_for_checkpoint")(&count);
  EXPECT_EQ(take(got, count), null_with(1));
  EXPECT_EQ(fn<char* (*)(const char*)>("pexar_scene_get_module_name_from_ko_path")(module.c_str()), nullptr);
  EXPECT_EQ(fn<int (*)(const char*)>("pexar_scene_kmodctl_add_by_path")(module.c_str()), 1);
  EXPECT_EQ(fn<int (*)(const char*)>("pexar_scene_kmodctl_remove_by_path")((kTree + "/named.txt").c_str()), -1);
  EXPECT_EQ(fn<Getter>("pexar_scene_exectl_get_strategy")(), -100);
  EXPECT_EQ(fn<Getter>("pexar_scene_exectl_get_temporaryctl_strategy")(), -100);
  EXPECT_EQ(fn<int (*)(int)>("pexar_scene_exectl_set_strategy")(2), 1);
}

// ---- values the policy cannot hold ----

// The generated policy shows a line feed or carriage return of a list value as
// a blank, and joins the values of the func list by ",". Every export that
// would store such a value answers -1: the scene files, their policies and the
// audit log stay as they were; a batch holding one among good values is
// refused whole. The same exports store a value the policy holds.
TEST_F(LiteralOnBus, ValuesThePolicyCannotHoldAreRefusedByEveryAdd) {
  const std::string good = kTree + "/good", lf = kTree + "/a\nb", cr = kTree + "/a\rb", comma = kTree + "/a,b";
  for (const auto& p : {good, lf, cr, comma}) std::ofstream(p) << "x";
  const Strings files = {kOwnMain, kOwnZive, kDefaultMain, kDefaultZive, kGlobal};
  auto contents = [&] {
    Strings all;
    for (const auto& f : files) all.insert(all.end(), {read(f), read(policy_of(f))});
    return all;
  };
  const Strings before = contents();
  const std::size_t mark = audit_mark();
  int refusals = 0;
  for (const auto& e : lit::kListExports) {
    const bool batch_add = e.call == Call::MultiAdd;
    if (e.call != Call::Add && e.call != Call::NoAlarmAdd && e.call != Call::AdminAdd && !batch_add) continue;
    Strings values = {lf, cr};
    if (e.tag == "func") values.push_back(comma);
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(e.symbol) + " " + v);
      EXPECT_EQ(batch_add ? batch(e, {good.c_str(), v.c_str()}, 2) : change(e, v, 0), -1);
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 45);
  // The kernel module whose file declares a name with a line break.
  const std::string module = kTree + "/broken-name.ko";
  const elf::Bytes bytes = elf::module_with_modinfo(elf::entries({"license=GPL", "name=foo\nbar"}));
  std::ofstream(module, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(fn<int (*)(const char*)>(lit::kKmodExports[0].symbol)(module.c_str()), -1);
  EXPECT_TRUE(logged_since(0, "value refused, the policy cannot hold it: foo\\nbar"));

  EXPECT_EQ(contents(), before);
  EXPECT_EQ(audit_since(mark), std::vector<Record>{});

  // A "," is held in a declaration's value.
  const auto& file_add = *std::find_if(lit::kListExports.begin(), lit::kListExports.end(),
                                       [](const auto& e) { return e.symbol == "pexar_scene_filectl_add_by_path"; });
  EXPECT_EQ(change(file_add, comma), 0);
  EXPECT_EQ(fx::strlist(policy_of(kOwnMain), last_part(file_add.variable)), Strings{comma});
}

// The refusal concerns what an add would store anew: a value that a hand edit
// put into a list is answered as listed first. A single add gives -2 with its
// failure record and leaves the files as they were; a batch passes the value
// over and stores the rest.
TEST_F(LiteralOnBus, AListedValueThePolicyCannotHoldIsAnsweredAsListed) {
  const std::string good = kTree + "/good", listed = kTree + "/hand\nedit";
  for (const auto& p : {good, listed}) std::ofstream(p) << "x";
  int rows = 0;
  for (const auto& e : lit::kListExports) {
    const bool batch_add = e.call == Call::MultiAdd;
    if (e.call != Call::Add && e.call != Call::NoAlarmAdd && e.call != Call::AdminAdd && !batch_add) continue;
    SCOPED_TRACE(e.symbol);
    const std::string file = file_for(e.file);
    const std::string_view dotted = e.variable.empty() ? lit::kAdminLists[3] : e.variable;
    seed(file, dotted, e.tag, {listed});
    const Snapshot before = snapshot();
    const std::size_t mark = audit_mark();
    const std::size_t lines = log_mark();
    if (batch_add) {
      EXPECT_EQ(batch(e, {good.c_str(), listed.c_str()}, 2), 0);
      EXPECT_EQ(list_at(snapshot(), file, dotted), (Strings{listed, good}));
      EXPECT_EQ(audit_since(mark), success(e));
    } else {
      EXPECT_EQ(change(e, listed), -2);
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(audit_since(mark), failure(e, "value " + listed + " already exists in " + last_part(dotted)));
    }
    EXPECT_FALSE(logged_since(lines, "value refused, the policy cannot hold it: " + kTree + "/hand\\nedit"));
    seed(file, dotted, e.tag, {});
    ++rows;
  }
  EXPECT_EQ(rows, 22);
}

}  // namespace
