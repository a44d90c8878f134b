// The exports of kid mode, user boxes, user protection, migration and module
// status, case by case against the real daemon in the sandbox. Each case names
// its export; the export's row of the written-out family table says which file
// and variable it works on, which part of the value it changes and which audit
// record it owes. After each call the test reads that variable from the parsed
// scene (never a substring of the file), the records the call added to the
// platform's audit log, field by field, and the lines of the regenerated policy.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "effects.hpp"
#include "export_tables.hpp"
#include "family_files.hpp"
#include "host_program.hpp"

namespace {

namespace sb = pexar::sandbox;
namespace et = pexar::exporttables;
namespace fx = pexar::effects;
using json = nlohmann::json;

const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kKidBoxCall = PEXAR_KID_BOX_CALL;
const std::string kSceneCall = PEXAR_SCENE_CALL;
const std::string kLibrary = PEXAR_SCENE_LIBRARY;
const std::string kSmAuthorize = PEXAR_SM_AUTHORIZE;

const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kPolicy = "/etc/zorv/policy/wyb-defender.json.policy";
const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";
const std::string kPermissions = "/run/zorv-standin/state/tdv_permissions";
// The sm state is on while the sm scene's policy exists when the daemon starts.
const std::string kSmPolicy = "/etc/zorv/policy/sm.json.policy";
// Where the host check looks for the platform's trusted programs.
const std::string kRefusedHost = "/usr/sbin/pexar-monitor";

std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }

// ---- what the platform and the files hold ----

// The policy's lines, leading blanks cut.
std::vector<std::string> policy_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(sb::read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find_first_not_of(" \t") == std::string::npos ? line.size() : line.find_first_not_of(" \t")));
  return out;
}
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// The programs of a caller-policy entry, given as "<entry name>.programs".
json entry_programs(const json& callers, const std::string& dotted) {
  for (const auto& entry : callers.value("scene", json::array()))
    if (entry.value("name", "") == dotted.substr(0, dotted.find('.'))) return entry["programs"];
  return json();
}

// ---- cases ----

// Who calls.
enum class Caller {
  Listed,    // root, its program in the caller policy's entry "wyb_defender"
  User1000,  // uid and gid 1000: not authorised to change anything
  Unlisted,  // root, not in the caller policy, and the permission query answers 0
  SmOn,      // listed, and the sm state is on
  Refused,   // a trusted host program started with a loader variable: refused before anything else
};

// The audit record a call owes.
enum class Record { None, Done, Failed };

struct Case {
  std::string name;                // the export (its row in the family table)
  std::vector<std::string> args;   // for the call program
  std::string printed;             // what the program prints
  Caller who = Caller::Listed;
  Record record = Record::None;
  std::string failure = {};        // the failure record's message
  // After the call: part of the value (the row's member when empty; "module" for
  // the module's enabled and interactive; a module path for the module-status
  // rows) and its JSON. No entry: the file is unchanged.
  std::vector<std::pair<std::string, std::string>> after = {};
  std::string policy_has = {};     // a line of the regenerated policy
  std::string policy_lacks = {};   // a line it must not hold
  std::string journal = {};        // the start of a platform call the call made
  std::string program = {};        // another program to run, given `args` alone
  std::string verb = {};           // the program's name for the call, when not the export's
};

std::string describe(const Case& c) {
  std::string out = c.name;
  for (const auto& a : c.args) out += " " + a;
  return out;
}

class FamilyTables : public fx::ReportingDaemonTest {
 protected:
  void install(const std::string& scene, const std::string& program) {
    pexar::familytest::install_scene_files(kData, scene, program);
    listed_callers_ = file(kCallerPolicy);
    sb::write_file(kPermissions, "* * 1\n");
    sb::write_file("/sys/kernel/security/zorv/status", "2");
    program_ = program;
  }

  void SetUp() override {
    // The account of uid 1000: the host's, else the sandbox's own.
    user_ = sb::run({"/usr/bin/id", "-nu", "1000"}).out;
    while (!user_.empty() && user_.back() == '\n') user_.pop_back();
    ASSERT_FALSE(user_.empty());
  }

  void start() { DaemonOnBusTest::SetUp(); }
  void testing_install_sm_tool() { pexar::testing::install_program(kSmAuthorize, "/usr/sbin/sm-authorize"); }

  void enter(Caller who) {
    if (who == Caller::Refused && !sb::read_file(kRefusedHost)) pexar::testing::install_program(program_, kRefusedHost);
    if (who == who_) return;
    who_ = who;
    sb::write_file(kCallerPolicy, who == Caller::Unlisted ? file(kData + "/policy_caller.json") : listed_callers_);
    sb::write_file(kPermissions, who == Caller::Unlisted ? "* * 0\n" : "* * 1\n");
    if (who == Caller::SmOn && !sb::read_file(kSmPolicy)) {
      daemon_.reset();
      sb::write_file(kSmPolicy, "");
      daemon_ = std::make_unique<pexar::bustest::DaemonProcess>(*bus_);
    }
  }

  // Back to the sm state off: the daemon started again without the sm policy.
  void sm_off() {
    daemon_.reset();
    ASSERT_EQ(std::remove(kSmPolicy.c_str()), 0);
    daemon_ = std::make_unique<pexar::bustest::DaemonProcess>(*bus_);
    who_ = Caller::SmOn;
    enter(Caller::Listed);
  }

  // The file a case of `row` works on.
  std::string file_of(const et::ExportRow& row, const Case& c) const {
    switch (row.scene) {
      case et::SceneFile::Given: return c.args.empty() ? std::string() : c.args[0];
      case et::SceneFile::CallerPolicy: return kCallerPolicy;
      case et::SceneFile::None: return std::string();
      default: return kScene;
    }
  }

  // What the case says about the file after the call.
  void check_file(const et::ExportRow& row, const Case& c, const std::string& path, const std::string& before) {
    if (c.after.empty()) {
      if (!path.empty()) {
        EXPECT_EQ(file(path), before) << "changed " << path;
      }
      return;
    }
    const json now = fx::read_json(path);
    ASSERT_FALSE(now.is_discarded()) << path;
    for (const auto& [part, text] : c.after) {
      const json expected = json::parse(text);
      if (row.scene == et::SceneFile::CallerPolicy) {
        EXPECT_EQ(entry_programs(now, std::string(row.variable)), expected) << path;
      } else if (row.variable.empty() || part == "module") {
        // Module status: the listed fields of the module at the path.
        const json* module = fx::module_at(now, part == "module" ? row.variable.substr(0, row.variable.find('.')) : part);
        ASSERT_NE(module, nullptr) << part;
        for (const auto& [field, value] : expected.items())
          EXPECT_EQ(module->value(field, json()), value) << part << "." << field;
      } else {
        const json value = fx::variable_value(now, row.variable);
        EXPECT_EQ(value["type"], row.tag) << row.variable;
        const std::string member = part.empty() ? std::string(row.member) : part;
        EXPECT_EQ(member.empty() ? value["value"] : value["value"][member], expected) << row.variable << " " << member;
      }
    }
  }

  template <std::size_t N>
  void run_cases(const std::array<et::ExportRow, N>& table, const std::string& program,
                 const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(describe(c));
      const et::ExportRow* row = et::row_of(table, c.name);
      ASSERT_NE(row, nullptr) << "no row for " << c.name;
      enter(c.who);
      const std::string path = file_of(*row, c);
      const std::string before = path.empty() ? std::string() : file(path);
      const std::size_t records = fx::audit_records().size();
      sb::clear_journal();

      std::vector<std::string> argv{c.program.empty() ? (c.who == Caller::Refused ? kRefusedHost : program) : c.program};
      if (c.program.empty()) argv.push_back(c.verb.empty() ? c.name : c.verb);
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      sb::RunOptions options;
      if (c.who == Caller::User1000) options.uid = 1000;
      if (c.who == Caller::Refused) options.env_add = {"LD_PRELOAD="};
      const auto result = sb::run(argv, options);
      // The authorisation tool's exit status follows the result; the test programs exit 0.
      if (c.program.empty()) {
        EXPECT_EQ(result.status, 0) << result.err;
      }
      EXPECT_EQ(result.out, c.printed);

      // The audit records the call added.
      const auto added = fx::audit_records_since(records);
      if (c.record == Record::None) {
        EXPECT_TRUE(added.empty()) << added.size() << " records, the first: " << (added.empty() ? "" : added[0].object);
      } else if (!row->audit) {
        ADD_FAILURE() << "the table gives " << c.name << " no audit record";
      } else if (added.size() != 1) {
        ADD_FAILURE() << added.size() << " records, not one";
      } else {
        const bool done = c.record == Record::Done;
        EXPECT_EQ(added[0].level, done ? 1 : 3);
        EXPECT_EQ(added[0].operation, row->audit->operation);
        EXPECT_EQ(added[0].object, row->audit->object);
        EXPECT_EQ(added[0].message, done ? "operation success" : c.failure);
      }

      check_file(*row, c, path, before);
      const auto lines = policy_lines(kPolicy);
      if (!c.policy_has.empty()) {
        EXPECT_TRUE(has_line(lines, c.policy_has)) << c.policy_has << "\n" << file(kPolicy);
      }
      if (!c.policy_lacks.empty()) {
        EXPECT_FALSE(has_line(lines, c.policy_lacks)) << c.policy_lacks;
      }
      if (!c.journal.empty()) {
        bool seen = false;
        for (const auto& line : sb::journal()) seen = seen || line.rfind(c.journal, 0) == 0;
        EXPECT_TRUE(seen) << c.journal;
      }
    }
  }

  std::string user_;
  std::string listed_callers_;
  std::string program_;
  Caller who_ = Caller::Listed;
};

// A kid subject record as the call program takes it.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(FamilyTables, KidMode) {
  install("kid-box-scene.json", kKidBoxCall);
  start();
  const std::string u = user_, home = "/home/" + user_ + "/", pictures = home + "图片";
  const std::vector<std::string> viewer{"2", "viewer", "Viewer", "3"};
  const std::string stored = R"([{"package": {"name": "viewer", "readable_name": "Viewer", "package_type": "app"}}])";
  const std::string by_name = R"([{"package": {"name": "viewer", "readable_name": "viewer", "package_type": "app"}}])";
  const std::string policy = R"([{"subject": "viewer", "user": ")" + u + R"(", "object": ")" + pictures +
                             R"(", "permission": ["read", "write"]}])";
  const std::string camera = R"([{"subject": "viewer", "uid": 1000, "object": "camera"}])";
  const std::string rule = "disallow \"" + u + "\" \"viewer\" \"" + pictures + "/*\" dir {unlink,rename,exec} if ($kidctl)";
  const std::string camera_rule = "disallow 1000 \"viewer\" package * camera {use, write} if ($kidctl)";
  const std::string listing = "5\n2|viewer|" + pictures + "|0x11\n2|viewer|" + home + "文档|0x11111\n2|viewer|" + home +
                              "桌面|0x11111\n2|viewer|" + home + "音乐|0x11111\n2|viewer|" + home + "视频|0x11111\n";
  const auto L = Caller::Listed;
  const auto D = Record::Done;
  const auto F = Record::Failed;
  std::vector<Case> cases = {
      {"add_kid_subject", viewer, "0\n", L, D, "", {{"", stored}}},
      {"add_kid_subject", viewer, "-2\n", L, F, "failed to add kid app, operation failed"},
      {"get_kid_subject", {}, "1\n2|viewer|Viewer|3\n"},
      {"add_kid_resource", {pictures}, "0\n", L, D, "", {{"", "[\"" + pictures + "\"]"}}},
      // The owner comes from the path with "//" folded and the trailing '/' cut: none here.
      {"add_kid_resource", {"/home/" + u + "//"}, "-100\n", L, F, "Error: invalid resource format, operation failed"},
      {"add_kid_resource", {"/home/" + u}, "-100\n", L, F, "Error: invalid resource format, operation failed"},
      {"add_kid_resource", {"/root/a/b"}, "-100\n", L, F, "Error: invalid resource format, operation failed"},
      // A folder longer than the 4,095 bytes a record carries: refused, unsaved, unaudited.
      {"add_kid_resource", {home + std::string(4096 - home.size(), 'a')}, "-1\n"},
      {"add_kid_policy", with(viewer, {home + std::string(4096 - home.size(), 'a'), "1"}), "-1\n"},
      {"add_kid_resource", {"/root/a/b/c"}, "0\n", L, D, "", {{"", "[\"" + pictures + "\", \"/root/a/b/c\"]"}}},
      {"remove_kid_resource", {"/root/a/b/c"}, "0\n", L, D, "", {{"", "[\"" + pictures + "\"]"}}},
      {"get_kid_resource", {}, "1\n" + pictures + "\n"},
      {"add_kid_policy", with(viewer, {pictures, "0x11"}), "0\n", L, D, "", {{"", policy}}, rule},
      {"add_kid_policy", with(viewer, {"/tmp/x", "1"}), "-100\n", L, F, "Error: invalid resource format, operation failed"},
      // The resource validator refuses a blank before the owner is looked for.
      {"add_kid_policy", with(viewer, {home + "a b", "1"}), "-1\n", L, F,
       "invalid parameter resource path contains forbidden characters, operation failed"},
      {"kid_add_device_blacklist", with(viewer, {"1", "1000"}), "0\n", L, D, "", {{"", camera}}, camera_rule},
      {"kid_add_device_blacklist", with(viewer, {"3", "1000"}), "-1\n"},
      {"kid_get_device_blacklist", {}, "1\n2|viewer|1|1000|0\n"},
      {"get_kid_policy", {}, listing, Caller::User1000},
      {"get_kid_policy_by_subject", viewer, listing, Caller::User1000},
      {"get_kid_policy_by_subject", {}, "-1\n"},  // a NULL subject
      // Every change needs an authorised caller; readers do not.
      {"add_kid_subject", {"2", "other", "", "3"}, "-4\n", Caller::User1000},
      {"remove_kid_subject", {"viewer", "2"}, "-4\n", Caller::User1000},
      {"add_kid_resource", {home + "x"}, "-4\n", Caller::User1000},
      {"remove_kid_resource", {pictures}, "-4\n", Caller::User1000},
      {"add_kid_policy", with(viewer, {pictures, "1"}), "-4\n", Caller::User1000},
      {"remove_kid_policy", with(viewer, {pictures}), "-4\n", Caller::User1000},
      {"kid_add_device_blacklist", with(viewer, {"2", "1000"}), "-4\n", Caller::User1000},
      {"kid_remove_device_blacklist", with(viewer, {"1", "1000"}), "-4\n", Caller::User1000},
      {"get_kid_subject", {}, "1\n2|viewer|Viewer|3\n", Caller::User1000},
      {"get_kid_resource", {}, "1\n" + pictures + "\n", Caller::User1000},
      {"kid_get_device_blacklist", {}, "1\n2|viewer|1|1000|0\n", Caller::User1000},
      // Not in the caller policy, the permission query answering 0: reading goes on.
      {"get_kid_subject", {}, "1\n2|viewer|Viewer|3\n", Caller::Unlisted},
      {"get_kid_resource", {}, "1\n" + pictures + "\n", Caller::Unlisted},
      // Root's listing: the folder of uid 1000's user without a policy of root's, then root's own folders.
      {"get_kid_policy", {}, "6\n2|viewer|" + pictures + "|0\n2|viewer|/root/图片|0x11111\n2|viewer|/root/文档|0x11111\n"
                             "2|viewer|/root/桌面|0x11111\n2|viewer|/root/音乐|0x11111\n2|viewer|/root/视频|0x11111\n",
       Caller::Unlisted},
      {"kid_get_device_blacklist", {}, "1\n2|viewer|1|1000|0\n", Caller::Unlisted},
      // A refused host: -4 for a change, NULL with the count untouched for a getter, and no record.
      {"add_kid_subject", {"2", "other", "", "3"}, "-4\n", Caller::Refused},
      {"remove_kid_policy", with(viewer, {pictures}), "-4\n", Caller::Refused},
      {"get_kid_subject", {}, "-99999\n", Caller::Refused},
      {"get_kid_policy", {}, "-99999\n", Caller::Refused},
      {"kid_get_device_blacklist", {}, "-99999\n", Caller::Refused},
      // Removing a subject leaves its policies and device entries (and their rules).
      {"remove_kid_subject", {"viewer", "2"}, "0\n", L, D, "", {{"", "[]"}, {"policy", policy}, {"device", camera}}, rule},
      // Removing a policy or a device entry lists its subject again.
      {"remove_kid_policy", {"2", "viewer", "", "3", pictures}, "0\n", L, D, "",
       {{"", "[]"}, {"app", by_name}, {"resource", "[\"" + pictures + "\"]"}}, camera_rule, rule},
      {"remove_kid_subject", {"viewer", "2"}, "0\n", L, D, "", {{"app", "[]"}}},
      {"kid_remove_device_blacklist", with(viewer, {"1", "1000"}), "0\n", L, D, "", {{"", "[]"}, {"app", stored}},
       "", camera_rule},
      {"kid_remove_device_blacklist", with(viewer, {"1", "1000"}), "-3\n", L, F,
       "failed to remove device policy, operation failed"},
      {"remove_kid_policy", with(viewer, {pictures}), "-3\n", L, F, "failed to remove kid policy, operation failed"},
      // A standard folder of its owner, after "//" is folded: removed without a change.
      {"remove_kid_resource", {"/home//" + u + "/音乐"}, "0\n", L, D, "", {{"", "[\"" + pictures + "\"]"}}},
      {"remove_kid_resource", {home + "Games"}, "-3\n", L, F, "failed to remove kid resource, operation failed"},
      {"remove_kid_resource", {pictures}, "0\n", L, D, "", {{"", "[]"}}},
      {"remove_kid_subject", {"viewer", "3"}, "-1\n"},
      {"remove_kid_subject", {"viewer", "2"}, "0\n", L, D, "", {{"", "[]"}}},
      {"get_kid_subject", {}, "0\n"},
      // While the sm state is on, kid mode cannot be changed; reading goes on.
      {"add_kid_resource", {pictures}, "-4\n", Caller::SmOn},
      {"add_kid_subject", viewer, "-4\n", Caller::SmOn},
      {"get_kid_resource", {}, "0\n", Caller::SmOn},
      {"get_kid_subject", {}, "0\n", Caller::SmOn},
      {"kid_get_device_blacklist", {}, "0\n", Caller::SmOn},
      {"get_kid_policy_by_subject", viewer,
       "5\n2|viewer|/root/图片|0x11111\n2|viewer|/root/文档|0x11111\n2|viewer|/root/桌面|0x11111\n"
       "2|viewer|/root/音乐|0x11111\n2|viewer|/root/视频|0x11111\n",
       Caller::SmOn},
  };
  run_cases(et::kKidExports, kKidBoxCall, cases);

  // A kidctl module whose first variable is no kid value: every getter puts -100 in
  // its count, every change fails with its record and saves nothing.
  json scene = fx::read_json(kScene);
  auto& variables = scene["modules"]["kidctl"]["variables"];
  variables.insert(variables.begin(), json::parse(R"({"name": "folders", "value": {"type": "path", "value": []}})"));
  sb::write_file(kScene, scene.dump(2));
  const std::string unmatched = "Error: failed to match kid variable, operation failed";
  run_cases(et::kKidExports, kKidBoxCall,
            {{"get_kid_subject", {}, "-100\n", Caller::SmOn},
             {"get_kid_resource", {}, "-100\n", Caller::SmOn},
             {"get_kid_policy", {}, "-100\n", Caller::SmOn},
             {"kid_get_device_blacklist", {}, "-100\n", Caller::SmOn},
             {"remove_kid_subject", {"viewer", "2"}, "-4\n", Caller::SmOn}});
  sm_off();
  run_cases(et::kKidExports, kKidBoxCall,
            {{"remove_kid_subject", {"viewer", "2"}, "-100\n", L, F, unmatched},
             {"add_kid_resource", {pictures}, "-100\n", L, F, unmatched},
             {"add_kid_policy", with(viewer, {pictures, "1"}), "-100\n", L, F, unmatched},
             {"kid_add_device_blacklist", with(viewer, {"1", "1000"}), "-100\n", L, F, unmatched},
             {"get_kid_policy_by_subject", viewer, "-100\n"}});

  // Without the daemon no scene file can be chosen, by a failure from outside the
  // library: every getter answers NULL with 1 in its count, every change 1, with
  // the file as it was and no record. Records and arguments refused on their own
  // are refused first.
  daemon_.reset();
  run_cases(et::kKidExports, kKidBoxCall,
            {{"get_kid_subject", {}, "1\n"},
             {"get_kid_resource", {}, "1\n"},
             {"get_kid_policy", {}, "1\n"},
             {"get_kid_policy_by_subject", viewer, "1\n"},
             {"kid_get_device_blacklist", {}, "1\n"},
             {"get_kid_policy_by_subject", {}, "-1\n"},
             {"add_kid_subject", viewer, "1\n"},
             {"remove_kid_subject", {"viewer", "2"}, "1\n"},
             {"add_kid_resource", {pictures}, "1\n"},
             {"remove_kid_resource", {pictures}, "1\n"},
             {"add_kid_policy", with(viewer, {pictures, "1"}), "1\n"},
             {"remove_kid_policy", with(viewer, {pictures}), "1\n"},
             {"kid_add_device_blacklist", with(viewer, {"1", "1000"}), "1\n"},
             {"kid_remove_device_blacklist", with(viewer, {"1", "1000"}), "1\n"},
             {"add_kid_subject", {"1", "/usr/bin/a b", "", "0"}, "-1\n"},
             {"add_kid_resource", {home + std::string(4096 - home.size(), 'a')}, "-1\n"},
             {"kid_add_device_blacklist", with(viewer, {"3", "1000"}), "-1\n"},
             {"remove_kid_subject", {"viewer", "3"}, "-1\n"}});
}

TEST_F(FamilyTables, BoxesAndUserProtection) {
  install("kid-box-scene.json", kKidBoxCall);
  start();
  const auto L = Caller::Listed;
  const auto D = Record::Done;
  const auto F = Record::Failed;
  const std::string alice_hidden = R"({"username": "alice", "box": "work", "hide": true})";
  const std::string alice_shown = R"({"username": "alice", "box": "work", "hide": false})";
  const std::string root_hidden = R"({"username": "root", "box": "b", "hide": true})";
  const std::string root_rule = "disallow * * \"/root/.box/b/*\" dir {read, write, rename, rmdir, unlink} if ($boxctl)";
  std::vector<Case> boxes = {
      {"box_get_attr", {"alice", "work"}, "1\n"},
      {"box_set_attr", {"alice", "work", "1"}, "-2\n", L, F, "when adding box, operation failed"},
      {"box_set_attr", {"alice", "work", "0"}, "0\n", L, D, "", {{"", "[" + alice_shown + "]"}},
       "disallow * * \"/home/alice/.box/work/.data\" dir {show} if ($boxctl)"},
      {"box_set_attr", {"root", "b", "1"}, "0\n", L, D, "", {{"", "[" + alice_shown + ", " + root_hidden + "]"}}, root_rule},
      {"box_set_attr", {"a..b", "x", "1"}, "-1\n"},
      {"box_set_attr", {"alice", "x", "2"}, "-1\n"},
      {"box_get_attr", {"root", "b"}, "1\n"},
      {"box_get_attr", {"root", "b"}, "1\n", Caller::User1000},
      {"box_get_attr", {"alice", "work"}, "0\n", Caller::Unlisted},
      {"box_get_attr", {"root", "b"}, "1\n", Caller::SmOn},
      {"box_set_attr", {"carl", "x", "1"}, "-4\n", Caller::Refused},
      {"box_get_attr", {"root", "b"}, "-4\n", Caller::Refused},
      {"box_remove_box", {"root", "b"}, "-4\n", Caller::Refused},
      {"box_remove_box", {"root", "b"}, "0\n", L, D, "", {{"", "[" + alice_shown + "]"}}, "", root_rule},
      {"box_remove_box", {"root", "b"}, "-3\n", L, F, "when removing box, operation failed"},
      {"box_get_attr", {"root", "b"}, "-4\n"},
      {"box_set_attr", {"alice", "work", "1"}, "0\n", L, D, "", {{"", "[" + alice_hidden + "]"}}},
  };
  run_cases(et::kBoxExports, kKidBoxCall, boxes);

  const std::string carol_rule =
      "disallow * * \"/home/carol/.box\" dir {read, write, unlink, rmdir, rename} if ($boxctl)";
  std::vector<Case> users = {
      {"box_add_user_protect", {"carol"}, "0\n", L, D, "", {{"", R"(["carol"])"}}, carol_rule},
      {"box_add_user_protect", {"carol"}, "0\n", L, D, "", {{"", R"(["carol"])"}}, carol_rule},
      {"box_add_user_protect", {"dave"}, "0\n", L, D, "", {{"", R"(["carol", "dave"])"}}},
      {"box_is_user_protected", {"carol"}, "1\n", L, D},
      {"box_is_user_protected", {"erin"}, "0\n", L, D},
      {"box_is_user_protected", {"carol"}, "1\n", Caller::User1000, D},
      {"box_is_user_protected", {"dave"}, "1\n", Caller::Unlisted, D},
      {"box_add_user_protect", {"a/b"}, "-1\n"},
      {"box_add_user_protect", {"frank"}, "-4\n", Caller::Refused},
      {"box_remove_user_protect", {"carol"}, "-4\n", Caller::Refused},
      {"box_is_user_protected", {"carol"}, "-4\n", Caller::Refused},
      {"box_remove_user_protect", {"carol"}, "0\n", L, D, "", {{"", R"(["dave"])"}}, "", carol_rule},
      {"box_remove_user_protect", {"carol"}, "0\n", L, D, "", {{"", R"(["dave"])"}}},
      {"box_is_user_protected", {"carol"}, "0\n", Caller::SmOn, D},
  };
  run_cases(et::kUserProtectExports, kKidBoxCall, users);

  // Without the scene file: get_attr audits the list it cannot read; the others
  // give the load failure's code.
  ASSERT_EQ(std::remove(kScene.c_str()), 0);
  run_cases(et::kBoxExports, kKidBoxCall,
            {{"box_get_attr", {"alice", "work"}, "-3\n", L, F, "box list failed"},
             {"box_set_attr", {"alice", "work", "0"}, "-100\n", L, F, "when loading policy, operation failed"}});
  run_cases(et::kUserProtectExports, kKidBoxCall,
            {{"box_add_user_protect", {"carol"}, "-100\n"}, {"box_is_user_protected", {"carol"}, "-100\n"}});

  // Without the daemon: get_attr cannot read the box list (-3, the record of its
  // failure undeliverable), the box changes answer 1 after their own argument
  // checks; the user-protection functions read the scene before they look at the
  // name, so all three answer -100, an invalid name included.
  sb::write_file(kScene, file(kData + "/kid-box-scene.json"));
  daemon_.reset();
  run_cases(et::kBoxExports, kKidBoxCall,
            {{"box_get_attr", {"alice", "work"}, "-3\n"},
             {"box_get_attr", {"alice", "NULL"}, "-1\n"},
             {"box_set_attr", {"alice", "work", "0"}, "1\n"},
             {"box_set_attr", {"a..b", "x", "1"}, "-1\n"},
             {"box_remove_box", {"root", "b"}, "1\n"}});
  run_cases(et::kUserProtectExports, kKidBoxCall,
            {{"box_add_user_protect", {"carol"}, "-100\n"},
             {"box_add_user_protect", {"a/b"}, "-100\n"},
             {"box_remove_user_protect", {"carol"}, "-100\n"},
             {"box_is_user_protected", {"carol"}, "-100\n"},
             {"box_is_user_protected", {"NULL"}, "-1\n"}});
}

TEST_F(FamilyTables, Migration) {
  install("kid-box-scene.json", kKidBoxCall);
  const std::string source = "/etc/pexar-scene/scene/kid-source.json";
  const std::string target = "/etc/pexar-scene/scene/kid-target.json";
  json scene = fx::read_json(kData + "/kid-box-scene.json");
  scene["modules"]["kidctl"]["interactive"] = "notice";
  scene["modules"]["kidctl"]["variables"][0]["value"]["value"] = json::parse(R"({
    "policy": [{"subject": "viewer", "user": "alice", "object": "/home/alice/图片", "permission": ["read", "rename"]}],
    "app": [{"package": {"name": "viewer", "readable_name": "Viewer", "package_type": "system"}},
            {"path": "/usr/bin/viewer"}],
    "resource": ["/home/alice/图片"],
    "device": [{"subject": "/usr/bin/viewer", "uid": 1000, "object": "microphone"}]})");
  sb::write_file(source, scene.dump(2));
  sb::write_file(target, file(kData + "/kid-box-scene.json"));
  start();
  const auto L = Caller::Listed;
  std::vector<Case> cases = {
      {"migration_load_policy", {source},
       source + "\nstatus 3\n1\n2|viewer|/home/alice/图片|0x1001\n2\n2|viewer|Viewer|2\n1|/usr/bin/viewer||0\n1\n"
                "/home/alice/图片\n1\n1|/usr/bin/viewer|2|1000|0\n",
       L},
      {"migration_save_policy", {target, "2", "viewer", "/home/alice/x", "0x11", "1001"}, "0\n", L, Record::None, "",
       {{"module", R"({"enabled": true, "interactive": "authorize"})"},
        {"policy", R"([{"subject": "viewer", "user": "alice", "object": "/home/alice/x", "permission": ["read", "write"]}])"},
        {"app", R"([{"package": {"name": "viewer", "readable_name": "viewer", "package_type": "app"}}])"},
        {"resource", R"(["/home/alice/x"])"},
        {"device", R"([{"subject": "viewer", "uid": 1001, "object": "camera"}])"}}},
      {"migration_save_policy", {"/tmp/kid-target.json", "2", "viewer", "/home/alice/x", "0x11", "1001"}, "1\n"},
      {"migration_load_policy", {source}, "NULL\n", Caller::User1000},
      {"migration_load_policy", {source}, "NULL\n", Caller::Refused},
      {"migration_save_policy", {target, "0", "other", "/home/alice/y", "0x1", "1001"}, "-4\n", Caller::Refused},
      {"migration_save_policy", {target, "0", "other", "/home/alice/y", "0x1", "1001"}, "-4\n", Caller::User1000},
  };
  // The program names the migration calls by verbs of its own.
  for (auto& c : cases) c.verb = c.name == "migration_load_policy" ? "migration_load_kid" : "migration_save_kid";
  cases.push_back({"migration_save_policy", {}, "-1\n"});
  cases.back().verb = "migration_save_null";
  run_cases(et::kMigrationExports, kKidBoxCall, cases);
  // Nothing went through the daemon's save methods.
  EXPECT_FALSE(sb::read_file("/etc/zorv/policy/kid-target.json.policy"));

  // The caller's authorisation is asked of the daemon: without it the load
  // answers NULL and the save -4, as for a caller not authorised, the target as
  // it was.
  daemon_.reset();
  std::vector<Case> down = {
      {"migration_load_policy", {source}, "NULL\n"},
      {"migration_save_policy", {target, "0", "other", "/home/alice/y", "0x1", "1001"}, "-4\n"},
  };
  for (auto& c : down) c.verb = c.name == "migration_load_policy" ? "migration_load_kid" : "migration_save_kid";
  run_cases(et::kMigrationExports, kKidBoxCall, down);
}

TEST_F(FamilyTables, ModuleAndFrameworkStatus) {
  install("wyb-defender.json", kSceneCall);
  testing_install_sm_tool();
  start();
  const auto L = Caller::Listed;
  const auto U = Caller::User1000;
  const auto N = Record::None;
  const std::string tool = "/usr/sbin/sm-authorize";
  auto via_tool = [&](const std::string& export_name, const std::string& path, const std::string& printed,
                      const std::string& programs) {
    Case c{export_name, {"call", kLibrary, "pexar_scene_" + export_name, path}, printed};
    if (!programs.empty()) c.after = {{"", programs}};
    c.program = tool;
    return c;
  };
  std::vector<Case> cases = {
      {"set_module_status", {"0", "2"}, "0\n", L, N, "", {{"exectl", R"({"enabled": true, "interactive": "authorize"})"}},
       "dynamic bool exectl = true", "dynamic bool exectl = false", "libzorvinterpreter"},
      {"get_module_status_from_json", {"0"}, "2\n"},
      {"get_module_status", {"0"}, "2\n"},
      {"set_multi_module_status", {"0", "3", "1"}, "0\n", L, N, "",
       {{"exectl", R"({"enabled": true, "interactive": "notice"})"}}, "dynamic bool exectl = true", "",
       "libzorvinterpreter"},
      {"get_module_status_from_json", {"0"}, "1\n"},
      {"set_multi_module_status", {"13", "1", "2"}, "0\n", L, N, "",
       {{"kidctl", R"({"enabled": true, "interactive": "disabled"})"}}, "dynamic bool kidctl = true",
       "dynamic bool kidctl = false"},
      {"set_module_status", {"7", "1"}, "0\n", L, N, "",
       {{"exectl.scripts", R"({"enabled": true, "interactive": "disabled"})"}}, "dynamic bool scripts = true"},
      {"set_module_status", {"2", "2"}, "-100\n"},
      {"set_module_status", {"2", "4"}, "1\n"},
      {"set_multi_module_status", {"14", "1", "1"}, "-1\n"},
      {"getstatus", {}, "2\n"},
      {"get_sm_status", {}, "0\n"},
      {"compile_init_policy", {}, "0\n", L, N, "", {}, "", "", "libzorvinterpreter compileInitPolicy"},
      via_tool("sm_add_authorized_caller", "/usr/bin/sm-tool-b", "0\n", R"(["/usr/bin/sm-tool-a", "/usr/bin/sm-tool-b"])"),
      via_tool("sm_remove_authorized_caller", "/usr/bin/sm-tool-a", "0\n", R"(["/usr/bin/sm-tool-b"])"),
      via_tool("sm_remove_authorized_caller", tool, "-4\n", ""),
      {"sm_add_authorized_caller", {"/usr/bin/evil"}, "-4\n"},
      {"sm_remove_authorized_caller", {"/usr/bin/sm-tool-b"}, "-4\n"},
      // Changing needs an authorised caller; every reader answers.
      {"set_module_status", {"0", "0"}, "-4\n", U},
      {"set_multi_module_status", {"0", "0", "1"}, "-4\n", U},
      {"set_multi_module_status", {"0", "4", "1"}, "-4\n", U},
      {"setstatus", {"2", "1"}, "-4\n", U},
      {"get_module_status_from_json", {"0"}, "1\n", U},
      {"get_module_status", {"7"}, "1\n", U},
      {"getstatus", {}, "2\n", U},
      {"get_sm_status", {}, "0\n", U},
      // Unlisted, the permission query answering 0: changes refused, reads answered.
      {"set_module_status", {"0", "0"}, "-4\n", Caller::Unlisted},
      {"set_multi_module_status", {"1", "1", "1"}, "-4\n", Caller::Unlisted},
      {"get_module_status_from_json", {"0"}, "1\n", Caller::Unlisted},
      {"get_module_status", {"13"}, "1\n", Caller::Unlisted},
      {"getstatus", {}, "2\n", Caller::Unlisted},
      {"set_module_status", {"0", "1"}, "-4\n", Caller::Refused},
      {"set_multi_module_status", {"0", "1", "1"}, "-4\n", Caller::Refused},
      {"get_module_status", {"0"}, "-4\n", Caller::Refused},
      {"get_module_status_from_json", {"0"}, "-4\n", Caller::Refused},
      {"get_sm_status", {}, "-4\n", Caller::Refused},
      {"getstatus", {}, "-4\n", Caller::Refused},
      {"setstatus", {"2", "1"}, "-4\n", Caller::Refused},
      {"compile_init_policy", {}, "-4\n", Caller::Refused},
      {"sm_add_authorized_caller", {"/usr/bin/x"}, "-4\n", Caller::Refused},
      {"setstatus", {"2", "1"}, "0\n", L, N, "", {}, "", "", "libzorv_status zorv_set_status_permanent 2"},
      // The sm state closes the restricted modules; reading goes on.
      {"set_module_status", {"13", "1"}, "-4\n", Caller::SmOn},
      {"set_multi_module_status", {"2", "0", "1"}, "-4\n", Caller::SmOn},
      {"set_multi_module_status", {"0", "0", "2"}, "0\n", Caller::SmOn, N, "",
       {{"exectl", R"({"enabled": false, "interactive": "disabled"})"}}, "dynamic bool exectl = false",
       "dynamic bool exectl = true"},
      {"get_module_status_from_json", {"13"}, "1\n", Caller::SmOn},
      {"get_module_status", {"2"}, "1\n", Caller::SmOn},
      {"get_sm_status", {}, "1\n", Caller::SmOn},
  };
  run_cases(et::kStatusExports, kSceneCall, cases);

  // Without the daemon: the setters 1 (the caller's scene file is chosen through
  // it) after the module type, setstatus -4 (the caller's authorisation is asked
  // of it) before its arguments, the module-status reader 0, the one from the
  // scene file 1, the sm-caller changes of the tool -100 (the caller policy
  // cannot be loaded), of any other program -4.
  sm_off();
  daemon_.reset();
  run_cases(et::kStatusExports, kSceneCall,
            {{"set_module_status", {"0", "1"}, "1\n"},
             {"set_module_status", {"14", "1"}, "-1\n"},
             {"set_multi_module_status", {"0", "1", "1"}, "1\n"},
             {"set_multi_module_status", {"14", "1", "1"}, "-1\n"},
             {"get_module_status", {"0"}, "0\n"},
             {"get_module_status_from_json", {"0"}, "1\n"},
             {"get_module_status_from_json", {"14"}, "-1\n"},
             {"get_sm_status", {}, "0\n"},
             {"setstatus", {"2", "1"}, "-4\n"},
             {"setstatus", {"3", "1"}, "-4\n"},
             {"getstatus", {}, "0\n"},
             {"compile_init_policy", {}, "1\n"},
             via_tool("sm_add_authorized_caller", "/usr/bin/sm-tool-c", "-100\n", ""),
             via_tool("sm_remove_authorized_caller", "/usr/bin/sm-tool-b", "-100\n", ""),
             {"sm_add_authorized_caller", {"/usr/bin/evil"}, "-4\n"}});
}

}  // namespace
