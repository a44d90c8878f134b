// Every exception, self-protection and task-by-pid export against the hand-written
// table of what it must do, end to end: the C program exception_call against the
// real daemon in the sandbox. After each call the test reads the variable the row
// names (scene JSON parsed), the audit record (fields) and the policy declaration.
// Then the cases that only a caller without rights, a link, a scene that cannot be
// chosen or a scene with a repeated list tell apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "exception_device_expectations.hpp"
#include "effects.hpp"
#include "sleeper.hpp"

namespace {

namespace sb = pexar::sandbox;
namespace fx = pexar::effects;
namespace ex = pexar::expected;
using ex::ExceptionShape;
using ex::Op;
using fx::json;
using Texts = std::vector<std::string>;

const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kCall = PEXAR_EXCEPTION_CALL;
const std::string kScene(ex::kDefaultScene);
const std::string kSelf(ex::kSelfProtectScene);
const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";
const std::string kPermissions = "/run/zorv-standin/state/tdv_permissions";

// The resource each module's exceptions are tried on: an entry of its protection
// list that exists, so that its canonical form is itself.
std::string resource_of(std::string_view module) { return module == "filectl" ? "/etc/hosts" : "/usr/bin/sleep"; }

using pexar::testing::Sleeper;

class ExceptionTable : public fx::ReportingDaemonTest {
 protected:
  void SetUp() override {
    sb::write_file("/etc/pexar-scene/scene/pexar-global.json", *sb::read_file(kData + "/pexar-global.json"));
    sb::write_file(kCallerPolicy, *sb::read_file(kData + "/policy_caller.json"));
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    sb::write_file(kPermissions, "* * 1\n");
    reset_scenes();
    DaemonOnBusTest::SetUp();
  }

  void reset_scenes() {
    sb::write_file(kScene, *sb::read_file(kData + "/exceptions/wyb-defender.json"));
    sb::write_file(kSelf, *sb::read_file(kData + "/exceptions/pexar-self-protect.json"));
  }

  // Changes one scene file by hand.
  template <class Change>
  void edit_scene(const std::string& path, Change&& change) {
    json scene = fx::read_json(path);
    change(scene);
    sb::write_file(path, scene.dump(2));
  }
  // Sets (or appends) the first variable of that name in the module.
  void put_variable(const std::string& path, const std::string& module, const std::string& name,
                    const std::string& tag, const Texts& values) {
    edit_scene(path, [&](json& scene) {
      json& vars = scene["modules"][module]["variables"];
      for (json& v : vars)
        if (v["name"] == name) {
          v["value"] = {{"type", tag}, {"value", values}};
          return;
        }
      vars.push_back({{"name", name}, {"value", {{"type", tag}, {"value", values}}}});
    });
  }

  int call(const std::vector<std::string>& args, const sb::RunOptions& options = {}) {
    return code_of(kCall, args, options);
  }

  // The audit records the last call sent, after `before` records.

};

// The exception variable's path for a row and a resource.
std::string exception_path(std::string_view module, const std::string& resource) {
  return std::string(module) + "." + fx::exception_variable(module, resource);
}

TEST_F(ExceptionTable, EveryExportDoesWhatItsRowSays) {
  Sleeper sleeper;  // runs /usr/bin/sleep
  Sleeper twin;
  for (const ex::ExceptionExport& row : ex::kExceptionExports) {
    SCOPED_TRACE(std::string(row.name));
    reset_scenes();
    const std::string name(row.name);
    const std::string module(row.module);
    const bool by_pid = row.path_rule == ex::PathRule::ProgramOfPid;
    const std::string resource = by_pid ? "/usr/bin/sleep" : resource_of(module);
    const std::string exception = exception_path(module, resource);
    const std::string policy = row.scene_file == ex::kSelfProtectScene ? std::string(ex::kSelfProtectPolicy)
                                                                         : std::string(ex::kDefaultPolicy);
    const std::string other_scene = row.scene_file == ex::kSelfProtectScene ? kScene : kSelf;
    const std::string scene(row.scene_file);

    switch (row.shape) {
      case ExceptionShape::Edit:
      case ExceptionShape::MultiEdit:
      case ExceptionShape::EditByPid:
      case ExceptionShape::MultiEditByPid: {
        const bool multi = row.shape == ExceptionShape::MultiEdit || row.shape == ExceptionShape::MultiEditByPid;
        const bool add = row.op == Op::Add;
        put_variable(scene, module, fx::exception_variable(module, resource), "path_package",
                     add ? Texts{"keep"} : Texts{"keep", "v", "w"});
        std::vector<std::string> args{name};
        if (by_pid) {
          args.insert(args.end(), {sleeper.pid(), "0"});
        } else {
          args.insert(args.end(), {"1", resource, "0"});
        }
        if (multi) {
          // A count of 0 is refused before anything is sent.
          if (row.count_zero_refused) {
            const std::string before = *sb::read_file(scene);
            const auto audited = fx::audit_records().size();
            EXPECT_EQ(call(args), -1);
            EXPECT_EQ(*sb::read_file(scene), before);
            EXPECT_TRUE(fx::audit_records_since(audited).empty());
          }
          args.insert(args.end(), {"v", "NULL", "w", "absent"});
          if (add) args.pop_back();
        } else {
          args.push_back("v");
        }
        const Texts after = add ? (multi ? Texts{"keep", "v", "w"} : Texts{"keep", "v"})
                                : (multi ? Texts{"keep"} : Texts{"keep", "w"});
        const auto audited = fx::audit_records().size();
        EXPECT_EQ(call(args), 0) << last_.err;
        const auto stored = fx::text_list(fx::read_json(scene), exception, "path_package");
        ASSERT_TRUE(stored.has_value()) << *sb::read_file(scene);
        EXPECT_EQ(fx::sorted(*stored), after);
        EXPECT_EQ(fx::sorted(fx::strlist(policy, fx::exception_variable(module, resource)).value_or(Texts{"<none>"})),
                  after);
        // The rule of the exception: file-control exceptions with the eight file
        // permissions in their fixed order, task-control ones with kill.
        const std::string rule = "allow * $" + fx::exception_variable(module, resource) + " \"" + resource + "\" " +
                                 (module == "filectl" ? "file {read,write,open,truncate,setattr,setxattr,unlink,rename}"
                                                      : "process {kill}");
        EXPECT_TRUE(fx::has_line_starting(policy, rule)) << rule;
        EXPECT_EQ(fx::audit_records_since(audited), fx::success_records(row.audit));
        break;
      }
      case ExceptionShape::Clear:
      case ExceptionShape::ClearByPid: {
        put_variable(scene, module, fx::exception_variable(module, resource), "path_package", {"keep"});
        std::vector<std::string> args{name};
        if (row.shape == ExceptionShape::ClearByPid) {
          args.push_back(sleeper.pid());
        } else {
          if (module == "filectl") args.push_back("1");
          args.push_back(resource);
        }
        const auto audited = fx::audit_records().size();
        EXPECT_EQ(call(args), 0) << last_.err;
        EXPECT_TRUE(fx::variables_named(fx::read_json(scene), exception).empty());
        EXPECT_FALSE(fx::strlist(policy, fx::exception_variable(module, resource)).has_value());
        EXPECT_EQ(fx::audit_records_since(audited), fx::success_records(row.audit));
        // Nothing left to clear: -3, and the failure is reported the same way.
        const auto again = fx::audit_records().size();
        EXPECT_EQ(call(args), -3);
        if (row.audit.sent()) {
          const auto failed = fx::audit_records_since(again);
          ASSERT_EQ(failed.size(), 1u);
          EXPECT_EQ(failed[0].level, 3);
          EXPECT_EQ(failed[0].object, row.audit.object);
          EXPECT_EQ(failed[0].operation, row.audit.operation);
        } else {
          EXPECT_TRUE(fx::audit_records_since(again).empty());
        }
        break;
      }
      case ExceptionShape::Get: {
        put_variable(scene, module, fx::exception_variable(module, "/srv/one"), "path_package", {"a", "b"});
        put_variable(scene, module, "not_an_exception", "path_package", {"x"});
        put_variable(scene, module, fx::exception_variable(module, "/srv/two"), "path_package", {"c"});
        const auto audited = fx::audit_records().size();
        EXPECT_EQ(call({name}), 2);
        EXPECT_EQ(records(), "/srv/one = a b\n/srv/two = c\n");
        EXPECT_TRUE(fx::audit_records_since(audited).empty());
        break;
      }
      case ExceptionShape::Free: {
        // NULL, or a count of 0 or less: nothing is released.
        EXPECT_EQ(call({name, "JUNK", "0"}), 0) << last_.err;
        EXPECT_EQ(call({name, "JUNK", "-1"}), 0) << last_.err;
        EXPECT_EQ(call({name, "NULL", "2"}), 0) << last_.err;
        break;
      }
      case ExceptionShape::SelfProtect: {
        const std::string dotted(row.variable), package(row.package_variable);
        const auto last_of = [](std::string_view d) { return std::string(d.substr(d.rfind('.') + 1)); };
        struct Try {
          const char* type;
          std::string dotted;
          const char* tag;
          const char* value;
        };
        for (const Try& t : {Try{"1", dotted, "path", "relative/./tool"}, Try{"3", package, "package", "pkg-x"}}) {
          SCOPED_TRACE(t.type);
          reset_scenes();
          const Texts before = *fx::text_list(fx::read_json(kSelf), t.dotted, t.tag);
          Texts seeded = before;
          if (row.op == Op::Remove) seeded.push_back(t.value);
          put_variable(kSelf, module, last_of(t.dotted), t.tag, seeded);
          const std::string untouched = *sb::read_file(other_scene);
          const auto audited = fx::audit_records().size();
          EXPECT_EQ(call({name, t.type, t.value}), 0) << last_.err;
          Texts after = before;
          if (row.op == Op::Add) after.push_back(t.value);  // appended as given
          EXPECT_EQ(fx::text_list(fx::read_json(kSelf), t.dotted, t.tag), after);
          EXPECT_EQ(fx::strlist(policy, last_of(t.dotted)), after.empty() ? Texts{} : after);
          EXPECT_EQ(fx::audit_records_since(audited), fx::success_records(row.audit));
          EXPECT_EQ(*sb::read_file(other_scene), untouched);
        }
        break;
      }
      case ExceptionShape::ListByPid:
      case ExceptionShape::ListMultiByPid: {
        const std::string dotted(row.variable);
        const bool add = row.op == Op::Add;
        put_variable(scene, module, "task_protect_list", "path",
                     add ? Texts{"/usr/bin/other"} : Texts{"/usr/bin/other", "/usr/bin/sleep"});
        std::vector<std::string> args{name, sleeper.pid()};
        if (row.shape == ExceptionShape::ListMultiByPid) {
          if (row.count_zero_refused) {
            const auto audited = fx::audit_records().size();
            EXPECT_EQ(call({name}), -1);
            EXPECT_TRUE(fx::audit_records_since(audited).empty());
          }
          args.push_back(twin.pid());  // one program: once
        }
        const auto audited = fx::audit_records().size();
        EXPECT_EQ(call(args), 0) << last_.err;
        const Texts after = add ? Texts{"/usr/bin/other", "/usr/bin/sleep"} : Texts{"/usr/bin/other"};
        EXPECT_EQ(fx::text_list(fx::read_json(scene), dotted, "path"), after);
        EXPECT_EQ(fx::strlist(policy, "task_protect_list"), after);
        EXPECT_EQ(fx::audit_records_since(audited), fx::success_records(row.audit));
        break;
      }
    }
  }
}

// Readers never ask for the right to change: a user outside group 0, a permission
// query answering 0 and the sm state on leave both getters working, while the same
// callers are refused an edit.
TEST_F(ExceptionTable, ReadersWorkForCallersThatMayNotWrite) {
  for (const char* module : {"filectl", "taskctl"})
    put_variable(kScene, module, fx::exception_variable(module, "/srv/one"), "path_package", {"a"});
  sb::write_file("/etc/zorv/policy/sm.json.policy", "");  // the sm state is read when the daemon starts
  daemon_.reset();
  daemon_ = std::make_unique<pexar::bustest::DaemonProcess>(*bus_);
  sb::RunOptions user;
  user.uid = 1000;
  struct Caller {
    const char* what;
    const char* permissions;
    sb::RunOptions options;
  };
  for (const Caller& c : {Caller{"sm on", "* * 1\n", {}}, Caller{"permission 0", "* * 0\n", {}},
                          Caller{"gid 1000", "* * 1\n", user}}) {
    SCOPED_TRACE(c.what);
    sb::write_file(kPermissions, c.permissions);
    for (const auto& row : ex::kExceptionExports) {
      if (row.shape != ExceptionShape::Get) continue;
      EXPECT_EQ(call({std::string(row.name)}, c.options), 1) << row.name;
      EXPECT_EQ(records(), "/srv/one = a\n") << row.name;
    }
    EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "0", "x"}, c.options), -4);
    EXPECT_EQ(call({"taskctl_exception_add", "1", "/usr/bin/sleep", "0", "x"}, c.options), -4);
  }
}

// The right to change is decided before any path is looked at: a refused caller
// gets -4 for paths that do not exist, where a permitted one gets 1 or -3.
TEST_F(ExceptionTable, RefusedCallerWithMissingPathsGetsMinusFour) {
  const std::vector<std::vector<std::string>> calls = {
      {"filectl_exception_add", "1", "/etc/hosts", "1", "/no/such/value"},
      {"filectl_exception_multi_add", "2", "/no/such/dir", "2", "/no/such/value"},
      {"filectl_exception_remove", "1", "/no/such/file", "0", "x"},
      {"taskctl_exception_add", "1", "/no/such/program", "1", "/no/such/value"},
      {"filectl_exception_clear_resource_policy", "2", "/no/such/dir"},
      {"taskctl_exception_clear_resource_policy", "/no/such/program"},
  };
  const std::vector<int> permitted = {1, 1, -3, 1, -3, -3};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(call(calls[i]), permitted[i]) << calls[i][0];
  // Resources and values with blanks, missing too: whatever a permitted caller
  // gets for them, a refused one gets -4.
  auto refused_calls = calls;
  refused_calls.push_back({"filectl_exception_add", "2", "/no/such dir", "1", "/no/such value"});
  refused_calls.push_back({"taskctl_exception_multi_add", "1", "/no such/program", "2", "a b", "/c d"});
  const std::string before = *sb::read_file(kScene);
  sb::write_file(kPermissions, "* * 0\n");
  sb::RunOptions user;
  user.uid = 1000;
  for (const auto& c : refused_calls) {
    EXPECT_EQ(call(c), -4) << c[0];
    sb::write_file(kPermissions, "* * 1\n");
    EXPECT_EQ(call(c, user), -4) << c[0] << " as user 1000";
    sb::write_file(kPermissions, "* * 0\n");
  }
  EXPECT_EQ(*sb::read_file(kScene), before);
}

// Links are followed: a link as the resource or as a path value is stored as its
// target; a link whose target is missing counts as a missing path.
TEST_F(ExceptionTable, LinksAreStoredAsTheirTargets) {
  namespace fs = std::filesystem;
  fs::create_directories("/tmp/exc/dir");
  sb::write_file("/tmp/exc/file", "x");
  fs::create_symlink("/tmp/exc/file", "/tmp/exc/link-file");
  fs::create_symlink("/tmp/exc/dir", "/tmp/exc/link-dir");
  fs::create_symlink("/tmp/exc/gone", "/tmp/exc/dangling");
  fs::create_symlink("/usr/bin/sleep", "/tmp/exc/link-sleep");
  put_variable(kScene, "filectl", "file_protect_list", "path",
               {"/tmp/exc/file", "/tmp/exc/dir/*", "/tmp/exc/dangling/*", "/tmp/exc/dangling"});
  struct Case {
    std::vector<std::string> args;
    const char* module;
    const char* stored_resource;
    Texts values;
  };
  const Case cases[] = {
      {{"filectl_exception_add", "1", "/tmp/exc/link-file", "0", "v"}, "filectl", "/tmp/exc/file", {"v"}},
      {{"filectl_exception_add", "2", "/tmp/exc/link-dir", "0", "v"}, "filectl", "/tmp/exc/dir/*", {"v"}},
      {{"filectl_exception_add", "1", "/tmp/exc/link-dir/", "0", "w"}, "filectl", "/tmp/exc/dir/*", {"v", "w"}},
      {{"filectl_exception_multi_add", "1", "/tmp/exc/file", "1", "/tmp/exc/link-file", "NULL"}, "filectl",
       "/tmp/exc/file", {"/tmp/exc/file", "v"}},
      {{"filectl_exception_add", "1", "/tmp/exc/file", "2", "/tmp/exc/link-dir/"}, "filectl", "/tmp/exc/file",
       {"/tmp/exc/dir/*", "/tmp/exc/file", "v"}},
      // The target is missing: type 2 names everything below, type 1 the link as given.
      {{"filectl_exception_add", "2", "/tmp/exc/dangling", "0", "d"}, "filectl", "/tmp/exc/dangling/*", {"d"}},
      {{"filectl_exception_add", "1", "/tmp/exc/dangling", "0", "d"}, "filectl", "/tmp/exc/dangling", {"d"}},
      {{"taskctl_exception_add", "1", "/tmp/exc/link-sleep", "1", "/tmp/exc/link-file"}, "taskctl", "/usr/bin/sleep",
       {"/tmp/exc/file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args.back());
    EXPECT_EQ(call(c.args), 0) << last_.err;
    const auto stored = fx::text_list(fx::read_json(kScene), exception_path(c.module, c.stored_resource), "path_package");
    EXPECT_EQ(fx::sorted(stored.value_or(Texts{"<none>"})), c.values) << *sb::read_file(kScene);
  }
  // The links themselves name no exception.
  const json scene = fx::read_json(kScene);
  for (const char* link : {"/tmp/exc/link-file", "/tmp/exc/link-dir/*", "/tmp/exc/link-sleep"})
    for (const char* module : {"filectl", "taskctl"})
      EXPECT_TRUE(fx::variables_named(scene, exception_path(module, link)).empty()) << link;
}

// Without a scene file for the caller, the getters hand out nothing and leave the
// count alone, and no edit changes anything.
TEST_F(ExceptionTable, NoSceneFileForTheCaller) {
  put_variable(kScene, "filectl", fx::exception_variable("filectl", "/srv/one"), "path_package", {"a"});
  const std::string before = *sb::read_file(kScene);
  ASSERT_TRUE(std::filesystem::remove(kCallerPolicy));
  for (const auto& row : ex::kExceptionExports) {
    if (row.shape != ExceptionShape::Get) continue;
    EXPECT_EQ(call({std::string(row.name)}), -7) << row.name;  // the count as the caller set it
    EXPECT_EQ(records(), "NULL\n") << row.name;
  }
  EXPECT_LT(call({"filectl_exception_add", "1", "/etc/hosts", "0", "x"}), 0);
  EXPECT_LT(call({"taskctl_exception_clear_resource_policy", "/usr/bin/sleep"}), 0);
  EXPECT_EQ(*sb::read_file(kScene), before);
}

// A scene holding a list twice: the first one decides, for the protection lists
// the edits test and for the exception variables they change.
TEST_F(ExceptionTable, TheFirstOfTwoListsOfOneNameDecides) {
  edit_scene(kScene, [](json& scene) {
    auto& filectl = scene["modules"]["filectl"]["variables"];
    filectl.push_back({{"name", "file_protect_list"}, {"value", {{"type", "path"}, {"value", {"/etc/passwd"}}}}});
    auto& taskctl = scene["modules"]["taskctl"]["variables"];
    taskctl.push_back({{"name", "task_protect_list"}, {"value", {{"type", "path"}, {"value", {"/usr/bin/env"}}}}});
  });
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/passwd", "0", "x"}), -3);
  EXPECT_TRUE(logged("/etc/passwd not in file_protect_list"));
  EXPECT_EQ(call({"taskctl_exception_add", "1", "/usr/bin/env", "0", "x"}), -3);
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "0", "x"}), 0) << last_.err;
  EXPECT_EQ(call({"taskctl_exception_add", "1", "/usr/bin/sleep", "0", "x"}), 0) << last_.err;

  // Two exception variables of one name: add and remove act on the first, clear
  // removes both.
  const std::string name = fx::exception_variable("filectl", "/etc/hosts");
  edit_scene(kScene, [&](json& scene) {
    scene["modules"]["filectl"]["variables"].push_back(
        {{"name", name}, {"value", {{"type", "path_package"}, {"value", {"second"}}}}});
  });
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "0", "y"}), 0);
  auto both = fx::variables_named(fx::read_json(kScene), "filectl." + name);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(fx::sorted(both[0]["value"]["value"].get<Texts>()), (Texts{"x", "y"}));
  EXPECT_EQ(both[1]["value"]["value"].get<Texts>(), Texts{"second"});
  EXPECT_EQ(call({"filectl_exception_remove", "1", "/etc/hosts", "0", "second"}), 0);  // not in the first
  EXPECT_EQ(fx::variables_named(fx::read_json(kScene), "filectl." + name).size(), 2u);
  EXPECT_EQ(call({"filectl_exception_clear_resource_policy", "1", "/etc/hosts"}), 0);
  EXPECT_TRUE(fx::variables_named(fx::read_json(kScene), "filectl." + name).empty());
}

// Without the daemon the caller's right to change a module cannot be read: every
// change answers 1 once its own arguments pass (a self-protection type of 5 or
// more is refused before that, the types 0, 2 and 4 only after it, and a process
// is looked at only after it), every getter NULL with the count as it was, and
// nothing is written.
TEST_F(ExceptionTable, WithoutTheDaemon) {
  const std::string scene_before = *sb::read_file(kScene), self_before = *sb::read_file(kSelf);
  daemon_.reset();
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  const Case cases[] = {
      {{"filectl_exception_add", "1", "/etc/hosts", "0", "x"}, "1\n"},
      {{"filectl_exception_add", "9", "/etc/hosts", "0", "x"}, "1\n"},
      {{"filectl_exception_add", "1", "NULL", "0", "x"}, "-1\n"},
      {{"taskctl_exception_multi_remove", "1", "/usr/bin/sleep", "0", "x", "y"}, "1\n"},
      {{"taskctl_exception_clear_resource_policy", "/usr/bin/sleep"}, "1\n"},
      {{"taskctl_exception_add_by_pid", "999999", "0", "x"}, "1\n"},
      {{"filectl_self_protect_exception_add", "1", "/usr/bin/x"}, "1\n"},
      {{"filectl_self_protect_exception_add", "2", "/usr/bin/x"}, "1\n"},
      {{"kmodctl_self_protect_exception_remove", "4", "/usr/bin/x"}, "1\n"},
      {{"taskctl_self_protect_exception_add", "5", "/usr/bin/x"}, "-1\n"},
      {{"taskctl_add_by_pid", "999999"}, "1\n"},
      {{"filectl_exception_get_policy"}, "-7\nNULL\n"},
      {{"taskctl_exception_get_policy"}, "-7\nNULL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 < c.args.size() ? 1 : 0]);
    std::vector<std::string> argv{kCall};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = sb::run(argv);
    EXPECT_EQ(result.out, c.printed) << result.err;
  }
  EXPECT_EQ(*sb::read_file(kScene), scene_before);
  EXPECT_EQ(*sb::read_file(kSelf), self_before);
}

// A value the policy cannot hold as it is (a line feed or carriage return, which
// the generated policy shows as a blank) is refused with -1 by the exception and
// self-protection exports that would store it: both scene files as they were,
// no audit record. A batch holding one among good values is refused whole.
TEST_F(ExceptionTable, ValuesThePolicyCannotHoldAreRefused) {
  const std::string scene_before = *sb::read_file(kScene), self_before = *sb::read_file(kSelf);
  const auto audited = fx::audit_records().size();
  struct Case {
    std::vector<std::string> args;
    std::string logged;  // the value as the refusal's line shows it
  };
  const Case cases[] = {
      {{"filectl_exception_add", "1", "/etc/hosts", "0", "/usr/bin/a\nb"}, "/usr/bin/a\\nb"},
      {{"taskctl_exception_multi_add", "1", "/usr/bin/sleep", "0", "/usr/bin/ok", "/usr/bin/a\rb"},
       "/usr/bin/a\\rb"},
      {{"filectl_self_protect_exception_add", "1", "/usr/bin/a\r\nb"}, "/usr/bin/a\\r\\nb"},
      {{"kmodctl_self_protect_exception_add", "3", "pkg\nx"}, "pkg\\nx"},
      {{"taskctl_self_protect_exception_add", "1", "/usr/bin/a\nb"}, "/usr/bin/a\\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(call(c.args), -1) << last_.err;
    EXPECT_TRUE(logged("value refused, the policy cannot hold it: " + c.logged));
  }
  EXPECT_EQ(*sb::read_file(kScene), scene_before);
  EXPECT_EQ(*sb::read_file(kSelf), self_before);
  EXPECT_EQ(fx::audit_records().size(), audited);
  // The same exports store a value the policy holds.
  EXPECT_EQ(call({"filectl_exception_add", "1", "/etc/hosts", "0", "/usr/bin/a b"}), 0) << last_.err;
  EXPECT_EQ(call({"kmodctl_self_protect_exception_add", "3", "pkg x"}), 0) << last_.err;
  EXPECT_EQ(fx::audit_records().size(), audited + 2);
}

}  // namespace
