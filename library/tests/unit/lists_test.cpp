// Scene variable lists by dotted path, module status reads, the save steps, the
// list shapes the exports are built from, and the outcome conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

using testing::FakeServices;

// The default scene file path as a std::string, so it can key s.scenes and be joined into expected
// event texts such as "SaveJson " + kScene.
const std::string kScene(kDefaultSceneFile);

// Each test gets a fresh FakeServices with the global and default scenes loaded, so edits and
// recorded events never carry over between tests.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(false);
    s.scenes[kScene] = testing::default_scene();
  }
  // Reads the current text list of a variable in the default scene; it dereferences both lookups,
  // so the module must hold that variable and it must be a text list.
  scene::TextList list(const std::string& module, const std::string& var) {
    return *s.scenes[kScene].modules[module].find_variable(var)->value.text_list();
  }
  // The edit's own outcome: no value here is refused before the edit.
  static Result<void> edited(ChangeOutcome outcome) {
    // A ChangeOutcome is either a refusal raised before the edit or the edit's own Result; a
    // refusal is recorded as a test failure and still turned into an error, so the caller's
    // ASSERT_FALSE or ASSERT_TRUE sees a failed result either way.
    if (!outcome) {
      ADD_FAILURE() << "refused before the edit with " << outcome.error();
      return Error::message("refused before the edit");
    }
    return std::move(*outcome);
  }
  FakeServices s;
};

// The first add appends "/etc/c" after "/etc/a" and "/etc/b", then saves both the scene JSON and
// its policy file and marks the filectl section; the later edits check refusals and removal.
TEST_F(Lists, SingleEditsAppendRemoveFirstAndRefuseDuplicates) {
  // ASSERT here stops the test if the add is refused or fails, so the list and save checks below
  // never run against an unchanged scene.
  ASSERT_TRUE(edited(update_str_list(s, kScene, "filectl.file_protect_list", "/etc/c", ValueKind::Path, false)));
  EXPECT_EQ(list("filectl", "file_protect_list"), (scene::TextList{"/etc/a", "/etc/b", "/etc/c"}));
  EXPECT_TRUE(s.called("SaveJson " + kScene));
  EXPECT_TRUE(s.called("SavePolicy /etc/zorv/policy/wyb-defender.json.policy"));
  EXPECT_TRUE(s.section_marked("filectl"));

  // Clearing the events lets the later called() checks see only what the refused edits do.
  s.events.clear();
  // Adding a value already present is refused with root code -2 and leaves the list as it is.
  auto dup = edited(update_str_list(s, kScene, "filectl.file_protect_list", "/etc/a", ValueKind::Path, false));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "value /etc/a already exists in file_protect_list");
  EXPECT_EQ(root_cause_code(dup.error()), -2);
  // With Path kind the removal compares text as given: "/etc/a/" with its trailing slash is not
  // "/etc/a", so the removal is refused with code -3.
  auto absent = edited(update_str_list(s, kScene, "filectl.file_protect_list", "/etc/a/", ValueKind::Path, true));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "value /etc/a/ not exists in file_protect_list");
  EXPECT_EQ(root_cause_code(absent.error()), -3);
  EXPECT_FALSE(s.called("SaveJson"));  // nothing saved after a refused edit

  // Puts a list with a repeated "x" in the slot of file_protect_list, to show that a single
  // removal drops only the first match: {"x","y","x"} becomes {"y","x"}.
  s.scenes[kScene].modules["filectl"].variables[0] =
      testing::text_list("file_protect_list", scene::VariableKind::Path, {"x", "y", "x"});
  ASSERT_TRUE(edited(update_str_list(s, kScene, "filectl.file_protect_list", "x", ValueKind::Path, true)));
  EXPECT_EQ(list("filectl", "file_protect_list"), (scene::TextList{"y", "x"}));
}

// The root code tells failed module lookups (-100) from failed variable lookups (-3). A list of
// the wrong kind, or a kind that does not match the list, reads as a missing variable.
TEST_F(Lists, PathErrorsByKind) {
  struct Case {
    const char* path;
    ValueKind kind;
    const char* text;
    int code;
  };
  const Case cases[] = {
      {"nomodule.file_protect_list", ValueKind::Path, "Error: root module not found", -100},
      {"exectl.missing.some_list", ValueKind::Path, "Error: failed to get mut ref", -100},
      {"filectl.missing_list", ValueKind::Path, "Variable missing_list not found", -3},
      {"filectl.package_protect_list", ValueKind::Path, "Variable package_protect_list not found", -3},
      {"filectl.file_protect_list", ValueKind::Package, "Variable file_protect_list not found", -3},
  };
  // Each case goes through both the single and the multi form, and the two must give the same
  // short form.
  for (const auto& c : cases) {
    auto r = edited(update_str_list(s, kScene, c.path, "v", c.kind, false));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().short_form(), c.text);
    EXPECT_EQ(root_cause_code(r.error()), c.code);
    // Calls .error() without checking first, so this line relies on the multi form also refusing
    // the case.
    EXPECT_EQ(edited(update_str_list_multi(s, kScene, c.path, {"v"}, c.kind, false)).error().short_form(), c.text);
  }
  // The multi form accepts only path and package lists.
  auto kmod =
      edited(update_str_list_multi(s, kScene, "kmodctl.kmod_protect_list", {"v"}, ValueKind::Kmod, false));
  ASSERT_FALSE(kmod);
  EXPECT_EQ(kmod.error().short_form(), "Variable kmod_protect_list not found");
}

// A multi add skips values that are already present, both in the list and earlier in the batch, so
// {"a","b","a"} gives {"a","b"}. Adding the same two values again changes nothing but still saves.
TEST_F(Lists, MultiEditsAddOnceRemoveAllAndAlwaysSave) {
  ASSERT_TRUE(edited(update_str_list_multi(s, kScene, "filectl.package_protect_list", {"a", "b", "a"},
                                    ValueKind::Package, false)));
  EXPECT_EQ(list("filectl", "package_protect_list"), (scene::TextList{"a", "b"}));
  s.events.clear();
  ASSERT_TRUE(edited(
      update_str_list_multi(s, kScene, "filectl.package_protect_list", {"a", "b"}, ValueKind::Package, false)));
  EXPECT_TRUE(s.called("SavePolicy"));  // unchanged, still saved with the section marked
  EXPECT_TRUE(s.section_marked("filectl"));
  // A multi removal drops every occurrence and skips absent values without refusing:
  // {"a","b","a","c"} minus {"a","zz"} leaves {"b","c"}.
  s.scenes[kScene].modules["filectl"].variables[1] =
      testing::text_list("package_protect_list", scene::VariableKind::Package, {"a", "b", "a", "c"});
  ASSERT_TRUE(edited(
      update_str_list_multi(s, kScene, "filectl.package_protect_list", {"a", "zz"}, ValueKind::Package, true)));
  EXPECT_EQ(list("filectl", "package_protect_list"), (scene::TextList{"b", "c"}));
}

// A reply of 1 to SaveJson makes the save fail. short_form joins the whole context chain with ":
// ", innermost last.
TEST_F(Lists, SaveFailureGetsTheEditsContext) {
  s.reply("SaveJson", std::int32_t{1});
  auto r = edited(update_str_list(s, kScene, "filectl.file_protect_list", "/new", ValueKind::Path, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_form(),
            "when updating str list data: failed to save policy: when saving json: dbus replied an error message: io error");
  auto m = edited(update_str_list_multi(s, kScene, "filectl.file_protect_list", {"/new"}, ValueKind::Path, false));
  // message() gives only the outermost context, here the one added by the multi form.
  EXPECT_EQ(m.error().message(), "when multi updating str list data");
  // A scene path without a file name is refused before anything is sent.
  s.events.clear();
  // The path ends in "..", which has no file name, so no policy path can be made and nothing
  // reaches the daemon.
  auto nameless = save_scene_policy(s, "/etc/pexar-scene/scene/..", s.scenes[kScene]);
  EXPECT_EQ(nameless.error().short_form(), "error when generate policy path");
  EXPECT_FALSE(save_all_policy(s, "/", s.scenes[kScene], true));
  EXPECT_TRUE(s.daemon_calls().empty());
}

// The getter returns a heap array of C strings that must be released with free_str_list and the
// same count. The count starts at -9 so the test can see that it was written.
TEST_F(Lists, GetterCopiesTheListAndWritesTheCountOnlyOnSuccess) {
  int count = -9;
  char** got = get_str_list(s, kScene, "filectl.file_protect_list", ValueKind::Path, &count);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(got[0], "/etc/a");
  EXPECT_STREQ(got[1], "/etc/b");
  free_str_list(got, count);

  struct Case {
    const char* path;
    ValueKind kind;
    const char* line;  // "" none
  };
  // Each case returns null. An empty list and a kind that does not match the list log nothing;
  // lookup failures log one line at level 4.
  const Case cases[] = {
      {"filectl.package_protect_list", ValueKind::Package, ""},  // empty list
      {"filectl.file_protect_list", ValueKind::Package, ""},    // another variant
      {"nomodule.x", ValueKind::Path, "failed to get root module for path: nomodule.x"},
      {"exectl.nested.x", ValueKind::Path, "nested module 'nested' not found"},
      {"novariable", ValueKind::Path, "invalid json_path: no variable name found"},
  };
  for (const auto& c : cases) {
    // A fresh FakeServices with a copy of the scenes for each case, so syslog(4) holds only the
    // lines that case produced.
    FakeServices f;
    f.scenes = s.scenes;
    // 55 is a marker value: a failed read must leave the count untouched.
    int n = 55;
    EXPECT_EQ(get_str_list(f, kScene, c.path, c.kind, &n), nullptr) << c.path;
    EXPECT_EQ(n, 55);
    EXPECT_EQ(f.syslog(4), std::string(c.line).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{c.line});
  }
  // The second entry has an embedded NUL byte, so it cannot become a C string. The whole read then
  // fails, even though "ok" could be converted.
  s.scenes[kScene].modules["filectl"].variables[0] =
      testing::text_list("file_protect_list", scene::VariableKind::Path, {"ok", std::string("a\0b", 3)});
  s.events.clear();
  EXPECT_EQ(get_str_list(s, kScene, "filectl.file_protect_list", ValueKind::Path, &count), nullptr);
  ASSERT_EQ(s.syslog(4).size(), 1u);
  // rfind with position 0 checks a prefix: the line must start with this text.
  EXPECT_EQ(s.syslog(4)[0].rfind("Failed to convert policy string to CString: ", 0), 0u);
}

// After these settings the status reads are 2 for index 0, 1 for index 7 (exectl.scripts with
// Notice), 1 for index 2 and 0 for index 1. Index 14 has no module json path.
TEST_F(Lists, ModuleStatusReads) {
  auto& exectl = s.scenes[kScene].modules["exectl"];
  exectl.enabled = true;
  exectl.interactive = scene::Interactive::Authorize;
  exectl.modules["scripts"].enabled = true;
  exectl.modules["scripts"].interactive = scene::Interactive::Notice;
  EXPECT_EQ(*load_module_status(s, kScene, 0), 2);
  EXPECT_EQ(*load_module_status(s, kScene, 7), 1);  // exectl.scripts, notice reads as 1
  EXPECT_EQ(*load_module_status(s, kScene, 2), 1);
  EXPECT_EQ(*load_module_status(s, kScene, 1), 0);
  EXPECT_EQ(load_module_status(s, kScene, 14).error().message(), "error when loading module json path");
  // Once the nested module is gone, index 7 can no longer be resolved, which gives a different
  // error from an index with no path.
  exectl.modules.erase("scripts");
  EXPECT_EQ(load_module_status(s, kScene, 7).error().message(), "get module failed");
}

// ---- outcome conversions ----

TEST_F(Lists, AuditRecordGoesBeforeTheSyslogLineAndNeverChangesTheCode) {
  // Success sends one audit record with level 1 and the message "operation success", and writes no
  // syslog line.
  EXPECT_EQ(audit_error_to_code(s, ok(), LogObject::AccessctlCaller, LogOperation::Add), 0);
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.events.back(), "PexarLogV2ForScene 1 | Add | accessctl caller | operation success");
  EXPECT_TRUE(s.syslog().empty());

  s.events.clear();
  // On failure the audit record (level 3) holds the outermost message plus ", operation failed".
  // The syslog line that follows it holds the full chain. The code comes from the root error:
  // module_not_found gives -100.
  Error e = Error(SceneError::module_not_found("exectl")).context("when saving policy");
  EXPECT_EQ(audit_error_to_code(s, e, LogObject::ExectlWlist, LogOperation::Remove), -100);
  EXPECT_EQ(s.events, (std::vector<std::string>{
                          "PexarLogV2ForScene 3 | Remove | exectl wlist | when saving policy, operation failed",
                          "syslog 4 when saving policy: Module exectl not found"}));

  // With the audit record failing (no daemon), the same code and line.
  s.failures.emplace("PexarLogV2ForScene", Error::foreign("no bus"));
  s.events.clear();
  EXPECT_EQ(audit_error_to_code(s, Error(SceneError::permission_denied()), LogObject::ExectlWlist,
                                LogOperation::Remove),
            -4);
  EXPECT_EQ(s.syslog(4).back(), "not authorized, permission denied");
  // Two level-4 lines: an earlier one, written when the audit record fails, and the error line
  // last.
  EXPECT_EQ(s.syslog(4).size(), 2u);
  // Any successful result maps to 0; the value 7 inside it is not passed on as the code.
  EXPECT_EQ(audit_result_to_code(s, std::int32_t{7}, LogObject::Devctl, LogOperation::Add), 0);
  EXPECT_EQ(audit_int_result_to_code(s, std::int32_t{7}, LogObject::Devctl, LogOperation::Add), 0);
}

// Without an audit object the conversions only log one level-4 line per failure. A root error that
// is only a message maps to 1.
TEST_F(Lists, ConversionsWriteOneLineThenMapByRoot) {
  EXPECT_EQ(error_to_code(s, ok()), 0);
  EXPECT_EQ(int_result_to_code(s, Result<std::int32_t>(5)), 0);
  EXPECT_EQ(result_to_code(s, Result<std::string>(std::string("/etc/pexar-scene/scene/sm.json"))), 0);
  EXPECT_TRUE(s.syslog().empty());
  EXPECT_EQ(error_to_code(s, Error(SceneError::permission_denied())), -4);
  EXPECT_EQ(int_result_to_code(s, Error::message("get module failed")), 1);
  // value_not_exists takes the list name first and the value second, giving "value x not exists in
  // v".
  EXPECT_EQ(result_to_code(s, Error(SceneError::value_not_exists("v", "x")).context("c")), -3);
  EXPECT_EQ(s.syslog(4), (std::vector<std::string>{"not authorized, permission denied", "get module failed",
                                                   "c: value x not exists in v"}));
  EXPECT_TRUE(s.audits.empty());
}

// ---- list shapes ----

const StrList kFilePaths{ModuleType::Filectl, "filectl.file_protect_list", ValueKind::Path, PathForm::Verbatim,
                         LogObject::FilectlPath};
// kPackages leaves the path form and audit object at their defaults; kFilePaths names FilectlPath,
// so its changes send audit records.
const StrList kPackages{ModuleType::Filectl, "filectl.package_protect_list", ValueKind::Package};

// A null count is refused before the scene is loaded, with one log line.
TEST_F(Lists, GetterRefusesANullCountWithoutTouchingIt) {
  EXPECT_EQ(str_list_get(s, kFilePaths, nullptr), nullptr);
  EXPECT_EQ(s.syslog(4), std::vector<std::string>{"invalid parameter count is null"});
  EXPECT_FALSE(s.called("LoadJson"));
}

// With no caller information the scene file cannot be chosen. This is the one failure shown that
// writes the code (-100) into the count instead of leaving it untouched.
TEST_F(Lists, GetterWritesTheCodeWhenTheSceneFileCannotBeChosen) {
  s.callers.reset();
  int count = 0;
  EXPECT_EQ(str_list_get(s, kFilePaths, &count), nullptr);
  EXPECT_EQ(count, -100);
}

// A null value gives -1 and invalid UTF-8 gives 1, both with no audit record. A duplicate gives -2
// with an audit record; a removal that succeeds gives 0.
TEST_F(Lists, SingleChangeShape) {
  EXPECT_EQ(str_list_change(s, kFilePaths, Edit::Add, nullptr), -1);
  EXPECT_EQ(str_list_change(s, kFilePaths, Edit::Add, "\xff\xfe"), 1);  // CStrUtf8Error over the decoder's error
  EXPECT_EQ(s.syslog(4).back(), "invalid utf-8 cstr: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_TRUE(s.audits.empty());  // argument failures send no record
  EXPECT_EQ(str_list_change(s, kFilePaths, Edit::Add, "/etc/a"), -2);
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].msg, "value /etc/a already exists in file_protect_list, operation failed");
  EXPECT_EQ(str_list_change(s, kFilePaths, Edit::Remove, "/etc/a"), 0);
  EXPECT_EQ(s.audits.back().msg, "operation success");
  EXPECT_EQ(s.audits.back().op, "Remove");

  // Normalised members refuse a path that does not exist, without an audit record.
  StrList normalised = kFilePaths;
  normalised.form = PathForm::Normalised;
  const auto audits = s.audits.size();
  // The Normalised form needs the path to exist; if it does not, the call returns -1 before any
  // audit record is sent.
  EXPECT_EQ(str_list_change(s, normalised, Edit::Add, "/no/such/path/here"), -1);
  EXPECT_EQ(s.syslog(4).back(), "failed to normalize path");
  EXPECT_EQ(s.audits.size(), audits);
  // ... and "normalised when it exists" keeps such a path verbatim.
  normalised.form = PathForm::NormalisedWhenExists;
  // Under NormalisedWhenExists the same list still accepts the removal, which returns 0.
  EXPECT_EQ(str_list_change(s, normalised, Edit::Remove, "/etc/b"), 0);
}

// A null array, a count of 0 or a negative count, and a zero size_t count with the trailing flag
// set are all refused with -1.
TEST_F(Lists, MultiChangeShapeCountsAndEmptyLists) {
  const char* none[] = {nullptr, nullptr};
  const char* two[] = {"p1", "p2"};
  EXPECT_EQ(str_list_multi_change(s, kPackages, Edit::Add, nullptr, 2), -1);
  EXPECT_EQ(str_list_multi_change(s, kPackages, Edit::Add, two, 0), -1);
  EXPECT_EQ(str_list_multi_change(s, kPackages, Edit::Add, two, -1), -1);
  EXPECT_EQ(str_list_multi_change(s, kPackages, Edit::Add, two, std::size_t{0}, true), -1);
  // An all-null batch set to be rejected with a line logs that exact line and returns -1 without
  // loading the scene.
  EXPECT_EQ(str_list_multi_change(s, kPackages, Edit::Add, none, 2, EmptyBatch{true, "failed to convert package info"}),
            -1);
  EXPECT_EQ(s.syslog(4), std::vector<std::string>{"failed to convert package info"});
  EXPECT_FALSE(s.called("LoadJson"));
  // Passed on: the unchanged list is saved.
  EXPECT_EQ(str_list_multi_change(s, kPackages, Edit::Add, none, 2, EmptyBatch{false}), 0);
  EXPECT_TRUE(s.called("SavePolicy"));
  EXPECT_EQ(str_list_multi_change(s, kPackages, Edit::Add, two, std::size_t{2}, true), 0);
  EXPECT_EQ(list("filectl", "package_protect_list"), (scene::TextList{"p1", "p2"}));
}

TEST_F(Lists, ChangeShapeAuditsOnlyTheChange) {
  // change_export returns an early refusal's code as is, with no audit record. An error from the
  // edit gets a level-3 record followed by a level-4 syslog line.
  EXPECT_EQ(change_export(s, LogObject::Devctl, LogOperation::Update, [] { return ChangeOutcome(early(-1)); }), -1);
  EXPECT_TRUE(s.audits.empty());
  s.events.clear();
  EXPECT_EQ(change_export(s, LogObject::Devctl, LogOperation::Update,
                          [] { return ChangeOutcome(Result<void>(SceneError::variable_not_found("x"))); }),
            -3);
  EXPECT_EQ(s.events, (std::vector<std::string>{"PexarLogV2ForScene 3 | Update | devctl | Variable x not found, operation failed",
                                                "syslog 4 Variable x not found"}));
  // With no audit object even a success sends no record, so the count stays at the one record from
  // before.
  EXPECT_EQ(change_export(s, std::nullopt, LogOperation::Add, [] { return ChangeOutcome(ok()); }), 0);
  EXPECT_EQ(s.audits.size(), 1u);  // no audit object: no record
}

TEST_F(Lists, ExceptionsBecomeTheShapesFailureValue) {
  // Making LoadJson throw turns a change into 1 and a read into null with the count left at 3.
  // int_export catches the exception, returns the given fallback and logs the exception's name.
  s.throws.insert("LoadJson");
  EXPECT_EQ(str_list_change(s, kFilePaths, Edit::Add, "/x"), 1);
  int count = 3;
  EXPECT_EQ(str_list_get(s, kFilePaths, &count), nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(int_export(s, []() -> int { throw std::bad_alloc(); }, -100), -100);
  EXPECT_EQ(s.syslog(4).back(), "unexpected failure in the library: std::bad_alloc");
}

}  // namespace
}  // namespace pexar::lib
