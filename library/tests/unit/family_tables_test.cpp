// The library's name tables and the exports of kid mode, user boxes, user
// protection and module status, held against the family tables written out by
// hand (export_tables.hpp): never the other way round.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/boxctl/boxes.hpp>
#include <pexar/kidctl/kid.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/module_status.hpp>
#include <pexar/lib/tables.hpp>
#include <pexar/scene/scene_json.hpp>

#include "export_tables.hpp"
#include "fake_services.hpp"
#include "kid_scenes.hpp"
#include "scene_reading.hpp"

namespace pexar::lib {
namespace {

namespace et = exporttables;
using testing::FakeServices;
using testing::subject_record;

// Checks the library's name tables and the kid, box, user-protection and module-status exports
// against the hand-written family tables. The name tests map each enum number to the table's name
// at the same index. The ExportRows fixture runs each table row's call on a fresh in-memory
// daemon, then checks three things: the audit records, that the row's daemon methods appear in
// order, and that any save changed the part of the scene the row names. check_failures breaks the
// scene so each audited call fails with one level-3 record and no SaveJson.
const std::string kScene(kDefaultSceneFile);

// ---- the name tables ----

TEST(FamilyTables, AuditNamesByNumber) {
  // Each index i is cast straight to the enum, so the table's order must match the enum's
  // numbering from zero.
  for (std::size_t i = 0; i < et::kLogObjects.size(); ++i)
    EXPECT_EQ(log_object_name(static_cast<LogObject>(i)), et::kLogObjects[i]) << i;
  // Catches enum values the library has but the hand-written table lacks, which the loop above
  // cannot see.
  EXPECT_EQ(kLogObjectCount, et::kLogObjects.size());
  for (std::size_t i = 0; i < et::kLogOperations.size(); ++i)
    EXPECT_EQ(log_operation_name(static_cast<LogOperation>(i)), et::kLogOperations[i]) << i;
  EXPECT_EQ(kLogOperationCount, et::kLogOperations.size());
  for (std::size_t i = 0; i < et::kMeasureCheckpoints.size(); ++i)
    EXPECT_EQ(measure_checkpoint_name(static_cast<MeasureCheckpoint>(i)), et::kMeasureCheckpoints[i]) << i;
}

TEST(FamilyTables, ModuleTypesByNumber) {
  // Stops the test before the loop when the counts differ, since the loop walks only the table's
  // rows.
  ASSERT_EQ(scene::kModuleTypeCount, et::kModuleTypes.size());
  for (const auto& row : et::kModuleTypes) {
    SCOPED_TRACE(row.key);
    const auto type = module_type_from_c(row.type);
    ASSERT_TRUE(type);
    const auto& info = scene::module_type_info(*type);
    EXPECT_EQ(module_type_name(*type), row.key);
    EXPECT_EQ(module_json_path(*type), row.json_path);
    // A module type without a permission compares as -1.
    EXPECT_EQ(info.permission ? static_cast<int>(*info.permission) : -1, row.permission);
    EXPECT_EQ(info.sm_restricted, row.sm_restricted);
    // The scene choice is reduced to one letter: Global gives G, Zive gives Z, and anything else
    // gives M.
    const char scene = info.scene == scene::SceneChoice::Global ? 'G' : info.scene == scene::SceneChoice::Zive ? 'Z' : 'M';
    EXPECT_EQ(scene, row.scene);
  }
  // Numbers outside the table's range must map to no module type.
  EXPECT_FALSE(module_type_from_c(-1));
  EXPECT_FALSE(module_type_from_c(14));
}

// ---- the exports on the in-memory daemon ----

// The part of the scene a row names, as the scene file would hold it.
nlohmann::json part_of(const scene::Policy& policy, const et::ExportRow& row) {
  auto text = scene::write_policy_json(policy);
  // A policy that fails to serialise yields null here, the same as a variable that is absent.
  if (!text) return nlohmann::json();
  const auto scene = nlohmann::json::parse(*text);
  const auto value = pexar::scenereading::variable_value(scene, std::string(row.variable));
  if (value.is_null()) return value;
  // An empty member selects the whole variable value; otherwise only that member of its "value"
  // object is compared.
  return row.member.empty() ? value : value["value"][std::string(row.member)];
}

// The type tag of the variable a row names.
std::string tag_of(const scene::Policy& policy, const et::ExportRow& row) {
  auto text = scene::write_policy_json(policy);
  if (!text) return "";
  // A variable without a "type" field, or a missing variable, gives an empty tag.
  return pexar::scenereading::variable_value(nlohmann::json::parse(*text), std::string(row.variable)).value("type", "");
}

// Whether the daemon calls hold the row's methods in order, each LoadJson and
// SaveJson on `file`.
bool made_methods(const FakeServices& s, std::string_view methods, const std::string& file) {
  std::istringstream wanted{std::string(methods)};
  std::string method;
  const auto calls = s.daemon_calls();
  auto at = calls.begin();
  while (wanted >> method) {
    // Only LoadJson and SaveJson carry the file; other methods match by name alone, with or
    // without arguments after a space.
    const std::string expected = method == "LoadJson" || method == "SaveJson" ? method + " " + file : method;
    // The search resumes after the previous match, so the row's order is enforced. For example,
    // "LoadJson SaveJson" needs a SaveJson call after the LoadJson, not before it.
    at = std::find_if(at, calls.end(), [&](const std::string& call) {
      return call == expected || call.rfind(expected + " ", 0) == 0;
    });
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

class ExportRows : public ::testing::Test {
 protected:
  // A caller listed nowhere, root, the default scene holding one of everything.
  FakeServices fresh() {
    FakeServices s;
    // The global scene is present because the exports may read it alongside the default scene.
    s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(false);
    scene::Kid kid;
    kid.app = {testing::package("viewer")};
    kid.resource = {"/home/alice/x"};
    kid.policy = {scene::KidPolicy{"viewer", "alice", "/home/alice/x", {scene::KidPermission::Read}}};
    kid.device = {scene::DeviceBlacklist{"viewer", 1000, scene::DeviceResource::Camera}};
    // The default scene holds the kid values above together with the box alice/work and the
    // protected user carol that the calls below name.
    s.scenes[kScene] = testing::kid_box_scene(kid, {{"alice", "work", true}}, {"carol"});
    // Gives uid 1000, used by the device blacklist, a login name.
    s.users[1000] = "alice";
    return s;
  }

  // One successful call of every export of the families, by the row's name.
  const KidSubjectRecord viewer = subject_record(2, "viewer", "Viewer", 3);
  const KidSubjectRecord other = subject_record(2, "other", "Other", 3);
  // Each entry is true only when the export reports success. The get_ exports must also return
  // exactly as many records as fresh() holds, for example 1 subject and 6 policy records.
  std::map<std::string, std::function<bool(FakeServices&)>, std::less<>> calls{
      {"add_kid_subject", [&](FakeServices& s) { return kidctl::add_kid_subject(s, &other) == 0; }},
      {"remove_kid_subject", [&](FakeServices& s) { return kidctl::remove_kid_subject(s, "viewer", 2) == 0; }},
      {"get_kid_subject", [&](FakeServices& s) { return got(s, kidctl::get_kid_subject(s, &count_), 1); }},
      {"add_kid_resource", [&](FakeServices& s) { return kidctl::add_kid_resource(s, "/home/alice/y") == 0; }},
      {"remove_kid_resource", [&](FakeServices& s) { return kidctl::remove_kid_resource(s, "/home/alice/x") == 0; }},
      {"get_kid_resource",
       [&](FakeServices& s) {
         // count_ is written by the export and also tells free_str_list how many strings to
         // release.
         char** list = kidctl::get_kid_resource(s, &count_);
         const bool one = list != nullptr && count_ == 1;
         free_str_list(list, count_);
         return one;
       }},
      {"add_kid_policy", [&](FakeServices& s) { return kidctl::add_kid_policy(s, &viewer, "/home/alice/x", 0x11) == 0; }},
      {"remove_kid_policy", [&](FakeServices& s) { return kidctl::remove_kid_policy(s, &viewer, "/home/alice/x") == 0; }},
      {"get_kid_policy", [&](FakeServices& s) { return got(s, kidctl::get_kid_policy(s, &count_), 6); }},
      {"get_kid_policy_by_subject",
       [&](FakeServices& s) { return got(s, kidctl::get_kid_policy_by_subject(s, &viewer, &count_), 6); }},
      {"kid_add_device_blacklist", [&](FakeServices& s) { return kidctl::add_device_blacklist(s, &viewer, 2, 1000) == 0; }},
      {"kid_remove_device_blacklist",
       [&](FakeServices& s) { return kidctl::remove_device_blacklist(s, &viewer, 1, 1000) == 0; }},
      {"kid_get_device_blacklist", [&](FakeServices& s) { return got(s, kidctl::get_device_blacklist(s, &count_), 1); }},
      {"box_set_attr", [](FakeServices& s) { return boxctl::box_set_attr(s, "alice", "work", 0) == 0; }},
      {"box_get_attr", [](FakeServices& s) { return boxctl::box_get_attr(s, "alice", "work") == 1; }},
      {"box_remove_box", [](FakeServices& s) { return boxctl::box_remove_box(s, "alice", "work") == 0; }},
      {"box_add_user_protect", [](FakeServices& s) { return boxctl::box_add_user_protect(s, "dave") == 0; }},
      {"box_remove_user_protect", [](FakeServices& s) { return boxctl::box_remove_user_protect(s, "carol") == 0; }},
      {"box_is_user_protected", [](FakeServices& s) { return boxctl::box_is_user_protected(s, "carol") == 1; }},
      {"set_module_status", [](FakeServices& s) { return set_module_status(s, 0, 2) == 0; }},
      {"set_multi_module_status", [](FakeServices& s) { return set_multi_module_status(s, 0, 2, 1) == 0; }},
      {"get_module_status", [](FakeServices& s) { return get_module_status(s, 2) >= 0; }},
      {"get_module_status_from_json", [](FakeServices& s) { return get_module_status_from_json(s, 2) >= 0; }},
      {"get_sm_status", [](FakeServices& s) { return get_sm_status(s) == 0; }},
      {"setstatus", [](FakeServices& s) { return set_framework_status(s, 2, 1) == 0; }},
      {"getstatus", [](FakeServices& s) { return get_framework_status(s) == 2; }},
      {"compile_init_policy", [](FakeServices& s) { return compile_init_policy(s) == 0; }},
  };
  template <class Record>
  bool got(FakeServices&, Record* records, int n) {
    const bool ok = records != nullptr && count_ == n;
    std::free(records);
    return ok;
  }
  // Shared by every get_ entry; only the last export's count is read.
  int count_ = 0;

  // Runs every row of `table` that has a call: the audit records, the daemon
  // methods and the part of the scene it changes are the row's.
  template <std::size_t N>
  void check(const std::array<et::ExportRow, N>& table) {
    for (const auto& row : table) {
      auto call = calls.find(row.name);
      // Rows with no entry in calls are skipped.
      if (call == calls.end()) continue;
      SCOPED_TRACE(std::string(row.name));
      // Each row starts from a fresh daemon, so saves made by earlier rows cannot change its
      // result.
      FakeServices s = fresh();
      // Copied before the call, because SaveJson replaces the stored scene.
      const scene::Policy before = s.scenes[kScene];
      ASSERT_TRUE(call->second(s));
      // A success record is expected only for rows that audit on success; every other row must
      // leave no audit record at all.
      if (row.audit && row.audit_on_success) {
        ASSERT_EQ(s.audits.size(), 1u);
        EXPECT_EQ(s.audits[0].level, 1);
        EXPECT_EQ(s.audits[0].obj, row.audit->object);
        EXPECT_EQ(s.audits[0].op, row.audit->operation);
        EXPECT_EQ(s.audits[0].msg, "operation success");
      } else {
        EXPECT_TRUE(s.audits.empty()) << s.last_audit();
      }
      // Rows on the caller policy must load and save that file instead of the default scene.
      const std::string file = row.scene == et::SceneFile::CallerPolicy ? std::string(kCallerPolicyFile) : kScene;
      EXPECT_TRUE(made_methods(s, row.methods, file)) << row.methods;
      if (!row.variable.empty()) {
        EXPECT_EQ(tag_of(before, row), row.tag);
        // Whether the row's method list contains "Save" decides whether a saved scene must exist
        // afterwards.
        const bool saves = row.methods.find("Save") != std::string_view::npos;
        ASSERT_EQ(s.last_saved.has_value(), saves);
        // A change touches the row's part; other parts of the value stay.
        if (saves) {
          EXPECT_NE(part_of(*s.last_saved, row), part_of(before, row));
        }
      }
    }
  }

  // A kid value that cannot be found: every audited change of the table fails
  // with one failure record of the row's object and operation.
  template <std::size_t N>
  void check_failures(const std::array<et::ExportRow, N>& table, const std::function<void(FakeServices&)>& break_it) {
    for (const auto& row : table) {
      auto call = calls.find(row.name);
      // Only audited rows are checked here, since the test reads the failure from the audit
      // record.
      if (call == calls.end() || !row.audit) continue;
      SCOPED_TRACE(std::string(row.name));
      FakeServices s = fresh();
      break_it(s);
      // The call must fail, audit once at level 3, and never reach SaveJson.
      EXPECT_FALSE(call->second(s));
      ASSERT_EQ(s.audits.size(), 1u);
      EXPECT_EQ(s.audits[0].level, 3);
      EXPECT_EQ(s.audits[0].obj, row.audit->object);
      EXPECT_EQ(s.audits[0].op, row.audit->operation);
      EXPECT_FALSE(s.called("SaveJson"));
    }
  }
};

TEST_F(ExportRows, KidModeFollowsItsTable) {
  check(et::kKidExports);
  // Removing the kidctl module leaves no kid value to find.
  check_failures(et::kKidExports, [](FakeServices& s) { s.scenes[kScene].modules.erase("kidctl"); });
}

TEST_F(ExportRows, BoxesFollowTheirTable) {
  check(et::kBoxExports);
  check(et::kUserProtectExports);
  // Clearing the boxctl variables removes both the box list and the protected-user list.
  check_failures(et::kUserProtectExports,
                 [](FakeServices& s) { s.scenes[kScene].modules["boxctl"].variables.clear(); });
  // box_get_attr audits only a box list it cannot read.
  check_failures(et::kBoxExports, [](FakeServices& s) { s.scenes[kScene].modules["boxctl"].variables.clear(); });
}

// Status exports are checked on success only.
TEST_F(ExportRows, ModuleStatusFollowsItsTable) { check(et::kStatusExports); }

}  // namespace
}  // namespace pexar::lib
