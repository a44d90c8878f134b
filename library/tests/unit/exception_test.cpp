// Exception variables and the exception, by-pid and task-protection exports, on
// the in-memory daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <pexar/error/codes.hpp>
#include <pexar/lib/by_pid.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/exception.hpp>
#include <pexar/lib/exception_exports.hpp>

#include "fake_processes.hpp"
#include "fake_services.hpp"
#include "list_rows.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

namespace fs = std::filesystem;
using scene::TextList;
using scene::VariableKind;
using testing::FakeProcesses;
using testing::FakeServices;

// The scene file that every edit in these tests targets; several checks assert that it was never
// loaded.
const std::string kScene(kDefaultSceneFile);

// A temporary directory tree with a directory, a file and a link to the file.
class TempTree {
 public:
  // mkdtemp makes a unique directory. Under it go an existing directory, a one-byte file and a
  // symlink to that file, which the normalization cases need as real paths.
  TempTree() {
    char tmpl[] = "/tmp/pexar-exception-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "file") << "x";
    fs::create_symlink(root_ / "file", root_ / "link");
  }
  // Removes the whole tree, symlink included, when the fixture ends.
  ~TempTree() { fs::remove_all(root_); }
  std::string operator/(const std::string& name) const { return (root_ / name).string(); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Builds an exception variable directly, without edit_exception, so tests can plant duplicate
// names, undecodable names or values that an edit would not produce.
scene::Variable exception_variable(const std::string& name, TextList values) {
  return scene::Variable{name, scene::VariableTypes::make<VariableKind::PathPackage>(std::move(values))};
}

// Each test gets a file protection list, a package protection list and a task protection list.
// Adds and removes of exceptions are accepted only for resources these lists hold.
class Exceptions : public ::testing::Test {
 protected:
  void SetUp() override {
    s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(false);
    auto scene = testing::default_scene();
    auto& filectl = scene.modules["filectl"];
    filectl.variables[0] = testing::text_list(
        "file_protect_list", VariableKind::Path,
        {"/etc/a", "/opt/x/*", "/opt/x", tree / "data/*", tree / "file", "/srv/none"});
    filectl.variables[1] = testing::text_list("package_protect_list", VariableKind::Package, {"pkg-a"});
    // Appended at the end of taskctl; later tests replace it through variables.back().
    scene.modules["taskctl"].variables.push_back(
        testing::text_list("task_protect_list", VariableKind::Path, {"/usr/bin/guarded", "/usr/bin/tool"}));
    s.scenes[kScene] = scene;
  }

  scene::Module& module(const std::string& key) { return s.scenes[kScene].modules[key]; }
  // The exception values of a resource, or nothing when it has no variable.
  std::optional<TextList> exceptions(const std::string& key, const std::string& resource) {
    // find_variable gives the first variable of the encoded name, so later variables of the same
    // name are not seen here.
    auto* v = module(key).find_variable(encode_exception_var_name(key, resource));
    if (v == nullptr) return std::nullopt;
    return *v->value.text_list();
  }
  Result<void> edit(std::uint8_t rt, const std::string& resource, std::uint8_t et, std::vector<std::string> values,
                    ExceptionOp op, ModuleType type = ModuleType::Filectl) {
    // edit_exception answers twice: the outer result refuses before any edit, and the inner one is
    // the edit itself. This helper turns an outer refusal into a test failure and returns the
    // inner result.
    auto outcome = edit_exception(s, rt, resource, et, std::move(values), kScene, type, op);
    // No value here is one the policy cannot hold: the edit itself answers.
    if (!outcome) {
      ADD_FAILURE() << "refused before the edit with " << outcome.error();
      return Error::message("refused before the edit");
    }
    return std::move(*outcome);
  }
  // Reduces a result to 0 on success or to its root cause code, the numbers the C exports return.
  int code(const Result<void>& r) { return r ? 0 : root_cause_code(r.error()); }

  // Declared before s, so the tree exists when SetUp builds paths from it and is removed only
  // after s is destroyed.
  TempTree tree;
  FakeServices s;
};

// ---- the variables ----

TEST_F(Exceptions, ResourceIsNamedAfterItsStoredForm) {
  struct Case {
    std::uint8_t type;
    std::string given;
    std::string stored;
  };
  const Case cases[] = {
      {1, "/etc/a", "/etc/a"},                   // missing path, type 1: as given
      {2, "/opt/x", "/opt/x/*"},                 // missing path, type 2: everything below it
      {2, "/opt/x/", "/opt/x/*"},
      {2, "/opt/x/*", "/opt/x/*"},
      {1, tree / "data", tree / "data/*"},       // an existing directory
      {2, tree / "data/", tree / "data/*"},
      {1, tree / "link", tree / "file"},         // links are followed
      {3, "pkg-a", "pkg-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // SetUp runs again for each case, so each edit starts without the previous case's variable and
    // vars.back() is the new one.
    SetUp();
    ASSERT_TRUE(edit(c.type, c.given, 0, {"v"}, ExceptionOp::Add));
    const auto& vars = module("filectl").variables;
    EXPECT_EQ(vars.back().name, encode_exception_var_name("filectl", c.stored));
    EXPECT_EQ(exceptions("filectl", c.stored), (TextList{"v"}));
  }
  // The name is the module key, an underscore and the resource bytes in hex: / is 2f, t is 74, m
  // is 6d, p is 70.
  EXPECT_EQ(encode_exception_var_name("filectl", "/tmp"), "filectl_2f746d70");
}

TEST_F(Exceptions, ValuesArePathsForExceptionTypesOneAndTwo) {
  ASSERT_TRUE(edit(1, "/etc/a", 1, {tree / "link", tree / "data"}, ExceptionOp::Add));
  EXPECT_EQ(exceptions("filectl", "/etc/a"), (TextList{tree / "file", tree / "data/*"}));
  // Exception type 3 stores the value as given, even a relative path.
  ASSERT_TRUE(edit(1, "/srv/none", 3, {"./not/a/path"}, ExceptionOp::Add));
  EXPECT_EQ(exceptions("filectl", "/srv/none"), (TextList{"./not/a/path"}));
  // A value path that does not exist fails with the system's error and saves nothing.
  s.events.clear();
  // Values are normalized before the scene is loaded, so the failure leaves no LoadJson call
  // behind.
  auto missing = edit(1, "/etc/a", 2, {tree / "gone"}, ExceptionOp::Add);
  ASSERT_FALSE(missing);
  EXPECT_EQ(code(missing), 1);
  EXPECT_EQ(missing.error().message(), "failed to normalize path");
  EXPECT_FALSE(s.called("LoadJson"));
}

TEST_F(Exceptions, AddKeepsTheOrderAndAppendsWhatIsNew) {
  ASSERT_TRUE(edit(1, "/etc/a", 0, {"c", "a", "c"}, ExceptionOp::Add));
  EXPECT_EQ(exceptions("filectl", "/etc/a"), (TextList{"c", "a", "c"}));  // a new list as given
  // Trace: the stored c, a, c is first reduced to c, a. Then b and d are appended once each in the
  // order given, while the repeated a and the second b are dropped.
  ASSERT_TRUE(edit(1, "/etc/a", 0, {"b", "a", "d", "b"}, ExceptionOp::Add));
  EXPECT_EQ(exceptions("filectl", "/etc/a"), (TextList{"c", "a", "b", "d"}));
  EXPECT_TRUE(s.section_marked("filectl"));

  struct Case {
    std::vector<std::string> values;
    std::string text;
  };
  // An add with nothing new is -2. A single value is named in the text, while several values or
  // none use the fixed all-items wording.
  const Case nothing_new[] = {
      {{"a"}, "value a already exists in filectl_2f6574632f61"},
      {{"a", "b"}, "value all items exists in list already exists in filectl_2f6574632f61"},
      {{}, "value all items exists in list already exists in filectl_2f6574632f61"},
  };
  for (const auto& c : nothing_new) {
    s.events.clear();
    auto r = edit(1, "/etc/a", 0, c.values, ExceptionOp::Add);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(code(r), -2);
    // A refused add writes nothing.
    EXPECT_FALSE(s.called("SaveJson"));
  }
  // No value for a new resource: an empty exception list.
  ASSERT_TRUE(edit(1, "/srv/none", 0, {}, ExceptionOp::Add));
  EXPECT_EQ(exceptions("filectl", "/srv/none"), TextList{});
}

TEST_F(Exceptions, RemoveAndClear) {
  const std::string name = encode_exception_var_name("filectl", "/etc/a");
  auto& vars = module("filectl").variables;
  vars.push_back(exception_variable(name, {"a", "b", "c"}));
  vars.push_back(exception_variable("other", {"z"}));
  // Two variables share the encoded name, with another variable between them. Edits read and write
  // the first one.
  vars.push_back(exception_variable(name, {"second"}));

  // A value missing from the list is ignored while b is taken out, and the edit succeeds.
  ASSERT_TRUE(edit(1, "/etc/a", 0, {"b", "absent"}, ExceptionOp::Remove));
  EXPECT_EQ(exceptions("filectl", "/etc/a"), (TextList{"a", "c"}));
  ASSERT_TRUE(edit(1, "/etc/a", 0, {"absent"}, ExceptionOp::Remove));  // nothing to remove: saved as is
  EXPECT_EQ(exceptions("filectl", "/etc/a"), (TextList{"a", "c"}));
  // Emptying the list deletes every variable of the name.
  ASSERT_TRUE(edit(1, "/etc/a", 0, {"a", "c"}, ExceptionOp::Remove));
  // The second variable of the name, the one holding "second", is deleted as well, while other
  // stays.
  EXPECT_EQ(module("filectl").find_variable(name), nullptr);
  EXPECT_NE(module("filectl").find_variable("other"), nullptr);
  // With no variable of the name left, a remove finds nothing and returns -3.
  EXPECT_EQ(code(edit(1, "/etc/a", 0, {"a"}, ExceptionOp::Remove)), -3);

  // Clear: every variable of the name, the others in their order.
  auto& again = module("filectl").variables;
  again.push_back(exception_variable(name, {"x"}));
  again.push_back(exception_variable("after", {"y"}));
  again.push_back(exception_variable(name, {"z"}));
  // Clear keeps the two protection lists and the unrelated variables in their original order.
  ASSERT_TRUE(edit(1, "/etc/a", 0, {}, ExceptionOp::Clear));
  std::vector<std::string> left;
  for (const auto& v : module("filectl").variables) left.push_back(v.name);
  EXPECT_EQ(left, (std::vector<std::string>{"file_protect_list", "package_protect_list", "other", "after"}));
  // A clear with nothing to clear fails with the plain not-found message.
  auto none = edit(1, "/etc/a", 0, {}, ExceptionOp::Clear);
  EXPECT_EQ(none.error().message(), "Variable " + name + " not found");
}

TEST_F(Exceptions, ResourceMustBeProtected) {
  // An exception for /etc/gone exists, but /etc/gone is not protected, so adds and removes on it
  // are refused with -3 and a log line. The -1 cases are resource types or modules out of range.
  module("filectl").variables.push_back(
      exception_variable(encode_exception_var_name("filectl", "/etc/gone"), {"a"}));
  struct Case {
    const char* what;
    ModuleType module;
    std::uint8_t type;
    std::string resource;
    ExceptionOp op;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {"not in the list", ModuleType::Filectl, 1, "/etc/gone", ExceptionOp::Remove,
       "check resource is exists failed.: value /etc/gone not exists in file_protect_list", -3},
      {"filectl type 0", ModuleType::Filectl, 0, "/etc/a", ExceptionOp::Add,
       "check resource is exists failed.: invalid parameter invalid resource type", -1},
      {"filectl type 4", ModuleType::Filectl, 4, "/etc/a", ExceptionOp::Remove,
       "check resource is exists failed.: invalid parameter invalid resource type", -1},
      {"package not listed", ModuleType::Filectl, 3, "pkg-b", ExceptionOp::Add,
       "check resource is exists failed.: value pkg-b not exists in package_protect_list", -3},
      {"task list is no package list", ModuleType::Taskctl, 3, "/usr/bin/tool", ExceptionOp::Add,
       "check resource is exists failed.: Variable task_protect_list not found", -3},
      {"no kmodctl exceptions", ModuleType::Kmodctl, 1, "/etc/a", ExceptionOp::Add,
       "check resource is exists failed.: invalid parameter invalid module type", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.events.clear();
    // Each case uses the value v and the case's module; every refusal comes before any save.
    auto r = edit(c.type, c.resource, 0, {"v"}, c.op, c.module);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().short_form(), c.text);
    EXPECT_EQ(code(r), c.code);
    EXPECT_FALSE(s.called("SaveJson"));
  }
  EXPECT_TRUE(s.logged("/etc/gone not in file_protect_list"));
  // A clear does not look at the protection list; taskctl takes types 0 and 4 as paths.
  EXPECT_TRUE(edit(1, "/etc/gone", 0, {}, ExceptionOp::Clear));
  EXPECT_TRUE(edit(4, "/usr/bin/tool", 0, {"/usr/bin/helper"}, ExceptionOp::Add, ModuleType::Taskctl));
  EXPECT_EQ(exceptions("taskctl", "/usr/bin/tool"), (TextList{"/usr/bin/helper"}));
  // A protection list of another kind counts as missing.
  module("filectl").variables[0] = testing::text_list("file_protect_list", VariableKind::Package, {"/etc/a"});
  EXPECT_EQ(edit(1, "/etc/a", 0, {"v"}, ExceptionOp::Add).error().short_form(),
            "check resource is exists failed.: Variable file_protect_list not found");
}

// A module missing from the scene is reported as a missing root module, and a scene the services
// cannot load gives -100.
TEST_F(Exceptions, SceneAndModuleFailures) {
  s.scenes[kScene].modules.erase("taskctl");
  auto no_module = edit(1, "/x", 0, {"v"}, ExceptionOp::Add, ModuleType::Taskctl);
  EXPECT_EQ(no_module.error().short_form(), "Error: root module not found");
  s.scenes.erase(kScene);
  auto no_scene = edit(1, "/x", 0, {"v"}, ExceptionOp::Add);
  EXPECT_EQ(no_scene.error().message(), "laod json data failed");
  EXPECT_EQ(code(no_scene), -100);
}

TEST_F(Exceptions, RecordsOfEveryDecodableExceptionInOrder) {
  auto& vars = module("filectl").variables;
  vars.push_back(exception_variable(encode_exception_var_name("filectl", "/b"), {"1", "2"}));
  vars.push_back(exception_variable("a_b_2f", {"skipped: two underscores"}));
  vars.push_back(exception_variable("filectl_zz", {"skipped: no hex"}));
  vars.push_back(testing::text_list(encode_exception_var_name("filectl", "/p"), VariableKind::Path, {"no"}));
  vars.push_back(exception_variable(encode_exception_var_name("taskctl", "/a"), {}));  // prefix not compared
  // Only variables whose name decodes and whose kind is the path-or-package list become records,
  // in scene order. a_b_2f and filectl_zz do not decode, /p is a Path list, and the
  // taskctl-prefixed /a counts. That leaves /b with two values and /a with none.
  int count = -1;
  auto records = load_exception_records(s, ModuleType::Filectl, kScene, &count);
  ASSERT_TRUE(records);
  ASSERT_EQ(count, 2);
  ExceptionPolicyRecord* r = *records;
  EXPECT_STREQ(r[0].name, "/b");
  ASSERT_EQ(r[0].value_count, 2u);
  EXPECT_STREQ(r[0].values[0], "1");
  EXPECT_STREQ(r[0].values[1], "2");
  EXPECT_STREQ(r[1].name, "/a");
  EXPECT_EQ(r[1].value_count, 0u);
  free_exception_records(r, count);
  // free_exception_records is also called with a null array and a nonzero count.
  free_exception_records(nullptr, 3);

  // Failures hand out nothing and leave the count alone.
  vars.push_back(exception_variable(encode_exception_var_name("filectl", "/n"), {"ok", std::string("a\0b", 3)}));
  count = -1;
  // A value with an embedded NUL cannot become a C string, so the whole load fails.
  auto nul = load_exception_records(s, ModuleType::Filectl, kScene, &count);
  EXPECT_EQ(nul.error().message(), "convert CString failed");
  // taskctl holds only its Path protection list, so it has no exception data.
  auto none = load_exception_records(s, ModuleType::Taskctl, kScene, &count);
  EXPECT_EQ(none.error().short_form(), "Error: no exception data");
  EXPECT_EQ(count, -1);
}

// ---- the exports ----

class ExceptionExports : public Exceptions {
 protected:
  // Four processes: 10 and 11 run the protected tool, 12 runs the protected guarded program, and
  // 13 runs a program in no list.
  void SetUp() override {
    Exceptions::SetUp();
    procs.add(10, "/usr/bin/tool");
    procs.add(11, "/usr/bin/tool");
    procs.add(12, "/usr/bin/guarded");
    procs.add(13, "/usr/bin/unprotected");
  }
  // Built on the temporary tree's root; its opener answers for the pids added in SetUp.
  FakeProcesses procs{tree.root()};
};

// The cases fix the order of checks. A refused host is -4 first. NULL or empty arguments are -1,
// and text that is not UTF-8 is 1, all without reading the caller policy file. Only then is the
// right to change checked, before the exception type or the process, so type 9 and pid 99 still
// give -4. Ranges give -1 and an unidentified process gives -100 after that.
TEST_F(ExceptionExports, ChecksInOrderHostArgumentsSceneFileRangesEdit) {
  const char* one = "/usr/bin/helper";
  const char* bad_utf8 = "\xff";
  struct Case {
    const char* what;
    std::function<void(FakeServices&)> setup;
    std::function<int(FakeServices&)> call;
    int code;
    bool scene_file_asked;
  };
  // Sets the program and environment names that the first case needs for its -4.
  auto host_refused = [](FakeServices& f) {
    f.program = std::string("/usr/sbin/pexard");
    f.env_names = {"LD_PRELOAD"};
  };
  auto no_permission = [](FakeServices& f) { f.permission = 0; };
  auto none = [](FakeServices&) {};
  const Case cases[] = {
      {"host refused", host_refused,
       [&](FakeServices& f) { return exception_edit(f, kFilectlExceptions, Edit::Add, 1, "/etc/a", 0, CValues::one(one)); },
       -4, false},
      {"resource NULL", none,
       [&](FakeServices& f) { return exception_edit(f, kFilectlExceptions, Edit::Add, 1, nullptr, 0, CValues::one(one)); },
       -1, false},
      {"value NULL", none,
       [&](FakeServices& f) { return exception_edit(f, kTaskctlExceptions, Edit::Add, 1, "/x", 0, CValues::one(nullptr)); },
       -1, false},
      {"count 0", none,
       [&](FakeServices& f) { return exception_edit(f, kFilectlExceptions, Edit::Add, 1, "/x", 0, CValues::many(&one, 0)); },
       -1, false},
      {"negative count", none,
       [&](FakeServices& f) { return exception_edit(f, kFilectlExceptions, Edit::Remove, 1, "/x", 0, CValues::many(&one, -2)); },
       -1, false},
      {"values NULL", none,
       [&](FakeServices& f) { return exception_edit_by_pid(f, Edit::Add, 10, 0, CValues::many(nullptr, 1), procs.opener()); },
       -1, false},
      {"resource not UTF-8", none,
       [&](FakeServices& f) { return exception_edit(f, kFilectlExceptions, Edit::Add, 1, bad_utf8, 0, CValues::one(one)); },
       1, false},
      {"no right to change, type 9 not yet looked at", no_permission,
       [&](FakeServices& f) { return exception_edit(f, kFilectlExceptions, Edit::Add, 1, "/etc/a", 9, CValues::one(one)); },
       -4, true},
      {"by pid without the right", no_permission,
       [&](FakeServices& f) { return exception_edit_by_pid(f, Edit::Add, 10, 0, CValues::one(one), procs.opener()); },
       -4, true},
      {"by pid without the right, no such process", no_permission,
       [&](FakeServices& f) { return exception_edit_by_pid(f, Edit::Add, 99, 0, CValues::one(one), procs.opener()); },
       -4, true},
      {"exception type 5", none,
       [&](FakeServices& f) { return exception_edit(f, kFilectlExceptions, Edit::Add, 1, "/etc/a", 5, CValues::one(one)); },
       -1, true},
      {"resource type 5", none,
       [&](FakeServices& f) { return exception_clear(f, kFilectlExceptions, 5, "/etc/a"); }, -1, true},
      {"by pid, exception type 5", none,
       [&](FakeServices& f) { return exception_edit_by_pid(f, Edit::Add, 10, 5, CValues::one(one), procs.opener()); },
       -1, true},
      {"ended process", none,
       [&](FakeServices& f) { return exception_edit_by_pid(f, Edit::Add, 99, 0, CValues::one(one), procs.opener()); },
       -100, true},
      {"replaced process", [&](FakeServices&) { procs.replaced_after_open = 10; },
       [&](FakeServices& f) { return exception_clear_by_pid(f, 10, procs.opener()); }, -100, true},
      {"pid 0", none, [&](FakeServices& f) { return exception_clear_by_pid(f, 0, procs.opener()); }, -100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs on its own services with a copy of the scenes, so no case's setup or edit
    // reaches the next. No case may load the edited scene or write an audit record.
    FakeServices f;
    f.scenes = s.scenes;
    c.setup(f);
    EXPECT_EQ(c.call(f), c.code);
    EXPECT_EQ(f.called("LoadJson " + std::string(kCallerPolicyFile)), c.scene_file_asked);
    EXPECT_FALSE(f.called("LoadJson " + kScene));
    EXPECT_TRUE(f.audits.empty());
    // Reset here because only the replaced-process case sets it.
    procs.replaced_after_open = 0;
  }
}

// The cases run in order on one scene, so each list follows from the one before. For filectl:
// helper is added, the four-entry add appends second after skipping the NULLs and the present
// helper, removing the first two entries (NULL and second) leaves helper, and adding helper again
// is -2.
TEST_F(ExceptionExports, FamiliesAuditTheirEdits) {
  const char* helper = "/usr/bin/helper";
  const char* values[] = {nullptr, "/usr/bin/second", nullptr, helper};
  const char* both_null[] = {nullptr, nullptr};
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
    const char* audit;  // "" none
    std::string resource;
    std::optional<TextList> after;
  };
  // taskctl edits by resource write no audit record, while by-pid edits and filectl edits do, even
  // refused ones such as the unprotected program. The taskctl clear with type 99 answers -3, not
  // -1, because the clear by pid left nothing.
  const Case cases[] = {
      {"filectl add", [&] { return exception_edit(s, kFilectlExceptions, Edit::Add, 1, "/etc/a", 0, CValues::one(helper)); },
       0, "Add | filectl exception", "/etc/a", TextList{"/usr/bin/helper"}},
      {"filectl multi add, NULL entries skipped",
       [&] { return exception_edit(s, kFilectlExceptions, Edit::Add, 1, "/etc/a", 0, CValues::many(values, 4)); }, 0,
       "Add | filectl exception", "/etc/a", TextList{"/usr/bin/helper", "/usr/bin/second"}},
      {"filectl multi remove",
       [&] { return exception_edit(s, kFilectlExceptions, Edit::Remove, 1, "/etc/a", 0, CValues::many(values, 2)); }, 0,
       "Remove | filectl exception", "/etc/a", TextList{"/usr/bin/helper"}},
      {"filectl single add again",
       [&] { return exception_edit(s, kFilectlExceptions, Edit::Add, 1, "/etc/a", 0, CValues::one(helper)); }, -2,
       "Add | filectl exception", "/etc/a", TextList{"/usr/bin/helper"}},
      {"filectl multi add of NULL entries only: nothing new",
       [&] { return exception_edit(s, kFilectlExceptions, Edit::Add, 1, "/etc/a", 0, CValues::many(both_null, 2)); },
       -2, "Add | filectl exception", "/etc/a", TextList{"/usr/bin/helper"}},
      {"filectl multi add of NULL entries only: a new empty exception",
       [&] { return exception_edit(s, kFilectlExceptions, Edit::Add, 1, "/srv/none", 0, CValues::many(both_null, 2)); },
       0, "Add | filectl exception", "/srv/none", TextList{}},
      {"filectl clear, type 0 taken",
       [&] { return exception_clear(s, kFilectlExceptions, 0, "/etc/a"); }, 0, "Remove | filectl exception", "/etc/a",
       std::nullopt},
      {"taskctl add: no audit record",
       [&] { return exception_edit(s, kTaskctlExceptions, Edit::Add, 1, "/usr/bin/tool", 0, CValues::one(helper)); }, 0,
       "", "/usr/bin/tool", TextList{"/usr/bin/helper"}},
      {"taskctl resource type 3",
       [&] { return exception_edit(s, kTaskctlExceptions, Edit::Add, 3, "/usr/bin/tool", 0, CValues::one(helper)); }, -3,
       "", "/usr/bin/tool", TextList{"/usr/bin/helper"}},
      {"taskctl add by pid",
       [&] { return exception_edit_by_pid(s, Edit::Add, 11, 0, CValues::many(values, 2), procs.opener()); }, 0,
       "Add | taskctl exception", "/usr/bin/tool", TextList{"/usr/bin/helper", "/usr/bin/second"}},
      {"taskctl remove by pid",
       [&] { return exception_edit_by_pid(s, Edit::Remove, 10, 0, CValues::one(helper), procs.opener()); }, 0,
       "Remove | taskctl exception", "/usr/bin/tool", TextList{"/usr/bin/second"}},
      {"by pid of an unprotected program",
       [&] { return exception_edit_by_pid(s, Edit::Add, 13, 0, CValues::one(helper), procs.opener()); }, -3,
       "Add | taskctl exception", "/usr/bin/unprotected", std::nullopt},
      {"taskctl clear by pid", [&] { return exception_clear_by_pid(s, 10, procs.opener()); }, 0,
       "Remove | taskctl exception", "/usr/bin/tool", std::nullopt},
      {"taskctl clear of nothing", [&] { return exception_clear(s, kTaskctlExceptions, 99, "/usr/bin/tool"); }, -3,
       "Remove | taskctl exception", "/usr/bin/tool", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.audits.clear();
    EXPECT_EQ(c.call(), c.code);
    // An empty audit text means the case must write no record. Otherwise it writes exactly one, at
    // level 1 on success and level 3 on failure.
    if (std::string(c.audit).empty()) {
      EXPECT_TRUE(s.audits.empty());
    } else {
      ASSERT_EQ(s.audits.size(), 1u);
      EXPECT_EQ(s.audits[0].op + " | " + s.audits[0].obj, c.audit);
      EXPECT_EQ(s.audits[0].level, c.code == 0 ? 1 : 3);
    }
    // Resources under /usr/bin/ belong to taskctl, and the rest to filectl.
    EXPECT_EQ(exceptions(c.resource.rfind("/usr/bin/", 0) == 0 ? "taskctl" : "filectl", c.resource), c.after);
  }
}

// A resource the policy text cannot hold would be stored and never enforced:
// every export that would store one refuses it with -1 before the scene is
// read, without an audit record, while the same resources are protected.
TEST_F(ExceptionExports, ResourcesThePolicyCannotHoldAreRefusedBeforeAnyLoad) {
  const std::vector<std::string> refused = {"/srv/my data", "/srv/a\tb",  "/srv/a\"b", "/srv/a#b",
                                            "/srv/a$b",     "/srv/a\\b", "/srv/a{b",  "/srv/a}b",
                                            "/srv/a\x01" "b", "/srv/a\x7f" "b", "/srv/x/../etc"};
  TextList protected_paths = refused;
  for (const std::string& r : refused) protected_paths.push_back(r + "/*");
  module("filectl").variables[0] = testing::text_list("file_protect_list", VariableKind::Path, protected_paths);
  module("taskctl").variables.back() = testing::text_list("task_protect_list", VariableKind::Path, protected_paths);
  const char* value = "/usr/bin/editor";
  struct Family {
    const char* what;
    std::function<int(const std::string&)> add;
  };
  const Family families[] = {
      {"filectl add", [&](const std::string& r) {
         return exception_edit(s, kFilectlExceptions, Edit::Add, 1, r.c_str(), 0, CValues::one(value)); }},
      {"filectl add below a path", [&](const std::string& r) {
         return exception_edit(s, kFilectlExceptions, Edit::Add, 2, r.c_str(), 0, CValues::one(value)); }},
      {"filectl multi add", [&](const std::string& r) {
         return exception_edit(s, kFilectlExceptions, Edit::Add, 1, r.c_str(), 0, CValues::many(&value, 1)); }},
      {"taskctl add", [&](const std::string& r) {
         return exception_edit(s, kTaskctlExceptions, Edit::Add, 0, r.c_str(), 0, CValues::one(value)); }},
      {"taskctl multi add", [&](const std::string& r) {
         return exception_edit(s, kTaskctlExceptions, Edit::Add, 1, r.c_str(), 0, CValues::many(&value, 1)); }},
  };
  for (const Family& f : families) {
    for (const std::string& r : refused) {
      SCOPED_TRACE(std::string(f.what) + ": " + r);
      s.events.clear();
      s.audits.clear();
      // Every family must refuse before the scene is loaded, without saving and without an audit
      // record.
      EXPECT_EQ(f.add(r), -1);
      EXPECT_FALSE(s.called("LoadJson " + kScene));
      EXPECT_FALSE(s.called("SavePolicy"));
      EXPECT_TRUE(s.audits.empty());
    }
  }
  // The program of a process is a resource too.
  procs.add(20, "/usr/bin/my tool");
  module("taskctl").variables.back() =
      testing::text_list("task_protect_list", VariableKind::Path, {"/usr/bin/my tool"});
  s.events.clear();
  // The program path of pid 20 holds a space. The refusal is logged with the resource and the
  // reason.
  EXPECT_EQ(exception_edit_by_pid(s, Edit::Add, 20, 0, CValues::one(value), procs.opener()), -1);
  EXPECT_FALSE(s.called("LoadJson " + kScene));
  EXPECT_TRUE(s.audits.empty());
  EXPECT_TRUE(s.logged("exception resource refused: /usr/bin/my tool: "
                       "invalid parameter resource path contains forbidden characters"));

  // A resource the policy can hold is stored, and its rule is in the policy text.
  module("filectl").variables[0] = testing::text_list("file_protect_list", VariableKind::Path, {"/srv/my_data"});
  // The saved policy text uses the encoded variable name and the quoted path with the filectl file
  // operations, guarded by the module's flag.
  EXPECT_EQ(exception_edit(s, kFilectlExceptions, Edit::Add, 1, "/srv/my_data", 0, CValues::one(value)), 0);
  EXPECT_NE(s.last_policy_text.find("allow * $filectl_2f7372762f6d795f64617461 \"/srv/my_data\" "
                                    "file {read,write,open,truncate,setattr,setxattr,unlink,rename}  if ($filectl)\n"),
            std::string::npos)
      << s.last_policy_text;
}

TEST_F(ExceptionExports, GettersHandOutRecordsOrNothing) {
  int count = -1;
  // With no exception data, the getter returns NULL, logs the error and leaves count as it was. A
  // NULL count pointer also gives NULL.
  EXPECT_EQ(exception_get(s, kFilectlExceptions, &count), nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_TRUE(s.logged("get exception data error Error: no exception data"));
  EXPECT_EQ(exception_get(s, kFilectlExceptions, nullptr), nullptr);

  const char* value = "/usr/bin/helper";
  // One exception on guarded gives the getter a single record to hand out.
  ASSERT_EQ(exception_edit(s, kTaskctlExceptions, Edit::Add, 1, "/usr/bin/guarded", 0, CValues::one(value)), 0);
  s.events.clear();
  ExceptionPolicyRecord* records = exception_get(s, kTaskctlExceptions, &count);
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(records[0].name, "/usr/bin/guarded");
  ASSERT_EQ(records[0].value_count, 1u);
  EXPECT_STREQ(records[0].values[0], "/usr/bin/helper");
  // Records are released with free_exception_records and the count they came with.
  free_exception_records(records, count);
  EXPECT_FALSE(s.called("TdvGetPermissionBypid"));  // reading asks no permission

  // A refused host: NULL, count untouched, nothing loaded.
  FakeServices refused;
  // The host check comes before any load, so nothing is read for a refused host.
  refused.program = std::string("/usr/bin/pexar-policy");
  refused.env_names = {"LD_AUDIT"};
  count = 7;
  EXPECT_EQ(exception_get(refused, kTaskctlExceptions, &count), nullptr);
  EXPECT_EQ(count, 7);
  EXPECT_FALSE(refused.called("LoadJson"));
}

// ---- self-protection ----

TEST_F(ExceptionExports, SelfProtectionEditsTheFixedSceneAfterTheRightToChange) {
  // Builds the self-protection scene: in each of three modules, a process list of Path kind and an
  // app list of Package kind holding p.
  const std::string self(scene::kSelfProtectScene.scene_json);
  scene::Policy protect;
  protect.scene = "pexar_self_protect";
  for (const char* key : {"filectl", "kmodctl", "taskctl"}) {
    auto m = testing::module(key, true);
    m.variables.push_back(testing::text_list(std::string("allow_exception_process_") + key, VariableKind::Path, {}));
    m.variables.push_back(testing::text_list(std::string("allow_exception_app_") + key, VariableKind::Package, {"p"}));
    protect.modules[key] = m;
  }
  s.scenes[self] = protect;
  auto list = [&](const char* key, const std::string& name) {
    return *s.scenes[self].modules[key].find_variable(name)->value.text_list();
  };
  struct Case {
    const char* what;
    std::string_view row;
    int type;  // as the int exports pass it
    const char* value;
    int code;
    bool right_checked;
    const char* audit;  // "" none
  };
  // Type 1 edits the process list and type 3 the app list. A NULL value, a value that is not UTF-8
  // and types 7 or -1 are refused before the right is checked, while type 2 is refused after it.
  // Only edits that reach a list are audited, including refusals with -2 and -3.
  const Case cases[] = {
      {"program added as given", "filectl_self_protect_exception_add", 1, "./tool", 0, true, "Add | filectl exception"},
      {"package added", "kmodctl_self_protect_exception_add", 3, "q", 0, true, "Add | kmodctl exception"},
      {"package already there", "taskctl_self_protect_exception_add", 3, "p", -2, true, "Add | taskctl exception"},
      {"program not there", "taskctl_self_protect_exception_remove", 1, "/x", -3, true, "Remove | taskctl exception"},
      {"value NULL", "kmodctl_self_protect_exception_add", 1, nullptr, -1, false, ""},
      {"value not UTF-8", "kmodctl_self_protect_exception_add", 1, "\xc3", 1, false, ""},
      {"type 7", "filectl_self_protect_exception_add", 7, "v", -1, false, ""},
      {"negative type", "taskctl_self_protect_exception_add", -1, "v", -1, false, ""},
      {"type 2", "kmodctl_self_protect_exception_remove", 2, "v", -1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.events.clear();
    s.audits.clear();
    // The unsigned cast turns -1 into a very large type, which is refused like 7.
    EXPECT_EQ(typed_list_change(s, rows::find(rows::kSelfProtectChanges, c.row), static_cast<unsigned>(c.type), c.value),
              c.code);
    EXPECT_EQ(s.called("LoadJson " + std::string(kCallerPolicyFile)), c.right_checked);
    EXPECT_FALSE(s.called("LoadJson " + kScene));
    if (std::string(c.audit).empty()) {
      EXPECT_TRUE(s.audits.empty());
    } else {
      ASSERT_EQ(s.audits.size(), 1u);
      EXPECT_EQ(s.audits[0].op + " | " + s.audits[0].obj, c.audit);
    }
  }
  // Saved to the self-protection scene (the in-memory daemon keeps what it saves).
  EXPECT_EQ(list("filectl", "allow_exception_process_filectl"), TextList{"./tool"});
  EXPECT_EQ(list("kmodctl", "allow_exception_app_kmodctl"), (TextList{"p", "q"}));

  // Without the right to change the module nothing is changed, for every module.
  s.permission = 0;
  for (const auto& row : rows::kSelfProtectChanges) EXPECT_EQ(typed_list_change(s, row, 3, "evil"), -4) << row.name;
  // The taskctl app list still holds only p: neither the refused duplicate nor the value evil
  // reached it.
  EXPECT_EQ(list("taskctl", "allow_exception_app_taskctl"), TextList{"p"});
}

// ---- task protection by process id ----

// The by-pid rows, run with the test's process tree.
int by_pid(FakeServices& s, std::string_view name, int pid, const ProcessOpener& open) {
  // Looks up a by-pid row by name and runs its list and edit kind for one process.
  const auto& row = rows::find(rows::kByPidChanges, name);
  return str_list_change_by_pid(s, row.list, row.edit, pid, open);
}
int by_pid_batch(FakeServices& s, std::string_view name, const int* pids, int count, const ProcessOpener& open) {
  // The batch form passes the pid array and count as given, so NULL and 0 reach the export.
  const auto& row = rows::find(rows::kByPidChanges, name);
  return str_list_multi_change_by_pid(s, row.list, row.edit, pids, count, open);
}

TEST_F(ExceptionExports, TaskProtectionByPid) {
  auto tasks = [&] { return *module("taskctl").find_variable("task_protect_list")->value.text_list(); };
  auto open = procs.opener();
  // Trace: pid 13 appends unprotected, pid 10's tool is already listed (-2), pid 12 removes
  // guarded, and removing it again gives -3.
  EXPECT_EQ(by_pid(s, "taskctl_add_by_pid", 13, open), 0);
  EXPECT_EQ(tasks(), (TextList{"/usr/bin/guarded", "/usr/bin/tool", "/usr/bin/unprotected"}));
  EXPECT_EQ(by_pid(s, "taskctl_add_by_pid", 10, open), -2);
  EXPECT_EQ(by_pid(s, "taskctl_remove_by_pid", 12, open), 0);
  EXPECT_EQ(by_pid(s, "taskctl_remove_by_pid", 12, open), -3);
  EXPECT_TRUE(s.audits.empty());  // the single forms send none

  const int same_program[] = {13, 12, 12};
  // The batch adds by program: 13's program is already listed, 12's is new and its repeat is
  // dropped. So guarded is appended once, and the batch succeeds with one audit record.
  EXPECT_EQ(by_pid_batch(s, "taskctl_multi_add_by_pid", same_program, 3, open), 0);
  EXPECT_EQ(tasks(), (TextList{"/usr/bin/tool", "/usr/bin/unprotected", "/usr/bin/guarded"}));
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].op + " | " + s.audits[0].obj, "Add | taskctl");

  // Any unidentified process: -100, nothing changed, no log line, no audit record.
  const auto before = s.scenes[kScene];
  // Pid 98 is not in the process table. The scene copy taken just above shows at the end that none
  // of the failing calls changed anything.
  const int one_gone[] = {10, 98, 12};
  const int one_replaced[] = {10, 11};
  // Pid 11 now looks replaced once it has been opened.
  procs.replaced_after_open = 11;
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"ended", [&] { return by_pid(s, "taskctl_remove_by_pid", 98, open); }},
      {"replaced", [&] { return by_pid(s, "taskctl_remove_by_pid", 11, open); }},
      {"negative", [&] { return by_pid(s, "taskctl_remove_by_pid", -5, open); }},
      {"one of many ended", [&] { return by_pid_batch(s, "taskctl_multi_remove_by_pid", one_gone, 3, open); }},
      {"one of many replaced",
       [&] { return by_pid_batch(s, "taskctl_multi_remove_by_pid", one_replaced, 2, open); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    procs.add(11, "/usr/bin/tool");  // fresh start time before each call
    s.events.clear();
    s.audits.clear();
    // Counts level-4 syslog lines before the call to show that it adds none.
    const auto lines = s.syslog(4).size();
    EXPECT_EQ(c.call(), -100);
    EXPECT_FALSE(s.called("SaveJson"));
    EXPECT_EQ(s.syslog(4).size(), lines);
    EXPECT_TRUE(s.audits.empty());
  }
  EXPECT_EQ(s.scenes[kScene], before);
  // A NULL pid array or a count of 0 gives -1.
  EXPECT_EQ(by_pid_batch(s, "taskctl_multi_add_by_pid", nullptr, 1, open), -1);
  EXPECT_EQ(by_pid_batch(s, "taskctl_multi_add_by_pid", one_gone, 0, open), -1);

  // A caller without the right to change the list gets its refusal first, also
  // for a process that does not exist.
  s.permission = 0;
  // The right to change is checked before the process, so even the missing pid 98 gives -4.
  EXPECT_EQ(by_pid(s, "taskctl_add_by_pid", 98, open), -4);
  EXPECT_EQ(by_pid_batch(s, "taskctl_multi_add_by_pid", one_gone, 3, open), -4);
  EXPECT_EQ(s.scenes[kScene], before);
}

}  // namespace
}  // namespace pexar::lib
