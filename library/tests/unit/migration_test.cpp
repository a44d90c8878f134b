// Migration on stand-in services: the record tree built from a scene, the load
// of scene files of every version (from files in a temporary directory, since
// the load reads any path), and the merge of a tree into a scene in memory.
// The save with its path checks runs in the sandbox (integration/migration_save_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <pexar/lib/outcome.hpp>
#include <pexar/migration/migration.hpp>
#include <pexar/sandbox/testkit.hpp>
#include <pexar/scene/scene_json.hpp>

#include "fake_services.hpp"
#include "migration_scenes.hpp"

namespace pexar::migration {
namespace {

using namespace lib::testing;
using K = scene::VariableKind;
using Tree = std::unique_ptr<MigrationPolicyRecord, void (*)(MigrationPolicyRecord*)>;

// Hands the raw root from build_migration_tree to a unique_ptr whose deleter is
// free_migration_records. The tree is then freed even when an ASSERT ends a test early. The path
// is stored in the root as given, as the first tree test checks.
Tree tree_of(const scene::Policy& p, std::string_view path = "/p") {
  return Tree(build_migration_tree(p, path), free_migration_records);
}

// Copies exactly count C strings from the list. A count of 0 reads nothing, so a null list with a
// count of 0 gives an empty vector.
std::vector<std::string> strings(char** list, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(list[i]);
  return out;
}

// ---- the tree ----

TEST(MigrationTree, EveryModuleOfAScene) {
  auto t = tree_of(migration_scene(), "/etc/pexar-scene/scene/x.json");
  EXPECT_STREQ(t->path, "/etc/pexar-scene/scene/x.json");
  ASSERT_NE(t->admctl, nullptr);
  // Status follows the table in StatusOfAModule: disabled 0, enabled with Disabled 1, Authorize 2,
  // Notice 3.
  EXPECT_EQ(t->admctl->status, 3);
  EXPECT_EQ(strings(t->admctl->only_root_cmd_list, t->admctl->only_root_cmd_list_count),
            (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b"}));
  EXPECT_EQ(t->admctl->only_auditadm_cmd_list, nullptr);  // an empty list
  EXPECT_EQ(t->admctl->only_auditadm_cmd_list_count, 0);
  EXPECT_EQ(strings(t->admctl->permissive_3adm_soft_list, t->admctl->permissive_3adm_soft_list_count),
            std::vector<std::string>{"pkg"});

  ASSERT_NE(t->devctl, nullptr);
  EXPECT_EQ(t->devctl->status, 2);
  // The scene's usb_group_perm text is "default", as the merge test later finds it, and that maps
  // to 0 in the UsbGroupPermission cases.
  EXPECT_EQ(t->devctl->usb_group_perm, 0);
  ASSERT_EQ(t->devctl->type_item_count, 3);
  std::vector<std::tuple<int, int, int>> types;
  for (int i = 0; i < 3; ++i)
    types.emplace_back(t->devctl->type_items[i].dev_type, t->devctl->type_items[i].sub_type, t->devctl->type_items[i].perm);
  // The tuples are compared as one vector, so the order of the items matters as well as their
  // values.
  EXPECT_EQ(types, (std::vector<std::tuple<int, int, int>>{{1, 6, 5}, {3, 8, 2}, {3, 4, 2}}));
  ASSERT_EQ(t->devctl->pvid_item_count, 1);
  EXPECT_EQ(t->devctl->pvid_items[0].pid, 0x1234u);
  EXPECT_STREQ(t->devctl->pvid_items[0].serial, "SER1");
  EXPECT_EQ(t->devctl->pvid_items[0].perm, 1);
  ASSERT_EQ(t->devctl->netcard_item_count, 1);
  EXPECT_STREQ(t->devctl->netcard_items[0].name, "wlan0");
  EXPECT_EQ(t->devctl->netcard_items[0].netcard_type, 1);

  ASSERT_NE(t->exectl, nullptr);
  EXPECT_EQ(t->exectl->status, 1);
  // Signature is enabled in the scene, which gives 0. ExectlStrategiesAndCheckPoints shows 1 when
  // there is no signature submodule.
  EXPECT_EQ(t->exectl->strategy, 0);
  EXPECT_EQ(t->exectl->temporary_files_strategy, 1);

  ASSERT_NE(t->filectl, nullptr);
  EXPECT_EQ(strings(t->filectl->file_protect_list, t->filectl->file_protect_list_count),
            (std::vector<std::string>{"/etc/a", "/etc/b"}));

  ASSERT_NE(t->kidctl, nullptr);
  EXPECT_EQ(t->kidctl->status, 1);
  ASSERT_EQ(t->kidctl->policy_count, 2);
  // Subject type 2 is a package subject; KidValueMustBeTheFirstVariable shows 1 for a program
  // path.
  EXPECT_EQ(t->kidctl->policies[0].subject_type, 2);
  EXPECT_STREQ(t->kidctl->policies[0].object, "/home/alice/docs");
  EXPECT_EQ(t->kidctl->policies[0].permission, 0x1001u);  // read and rename
  ASSERT_EQ(t->kidctl->subject_count, 2);
  EXPECT_EQ(t->kidctl->subjects[0].subject_type, 2);
  EXPECT_STREQ(t->kidctl->subjects[0].readable_name, "Game");
  // An App package is carried as package type 3, and a System package as 2.
  EXPECT_EQ(t->kidctl->subjects[0].package_type, 3);
  EXPECT_EQ(t->kidctl->subjects[1].package_type, 2);
  EXPECT_EQ(strings(t->kidctl->resources, t->kidctl->resource_count),
            (std::vector<std::string>{"/home/alice/docs", "/root/work"}));
  ASSERT_EQ(t->kidctl->device_blacklist_count, 1);
  // Microphone is carried as device object 2. The readable name is left empty even though the kid
  // value names the subject.
  EXPECT_EQ(t->kidctl->device_blacklist[0].object, 2);
  EXPECT_EQ(t->kidctl->device_blacklist[0].uid, 1000u);
  EXPECT_EQ(t->kidctl->device_blacklist[0].readable_name[0], '\0');

  ASSERT_NE(t->kmodctl, nullptr);
  EXPECT_EQ(t->kmodctl->kmod_protect_list_count, 2);
  ASSERT_NE(t->netctl, nullptr);
  EXPECT_EQ(t->netctl->netctl_not_alarm_package_list_count, 1);
  ASSERT_NE(t->pblkctl, nullptr);
  EXPECT_EQ(strings(t->pblkctl->zive_list, t->pblkctl->zive_list_count), std::vector<std::string>{"/opt/zive"});
  ASSERT_NE(t->static_measurement, nullptr);
  EXPECT_EQ(t->static_measurement->status, 1);
  EXPECT_EQ(strings(t->static_measurement->check_points, t->static_measurement->check_point_count),
            (std::vector<std::string>{"boot", "exec"}));
  EXPECT_EQ(t->static_measurement->no_measure_filesystem_count, 2);
  ASSERT_NE(t->taskctl, nullptr);
  EXPECT_EQ(t->taskctl->allow_trust_app_taskctl_count, 1);
}

// A record's subject and folder fields hold 4,095 bytes: an entry with a longer
// text is left out (and named), never handed on cut, which would name another
// subject or folder; resources are strings of their own and go whole.
TEST(MigrationTree, KidEntriesARecordCannotCarryWholeAreLeftOut) {
  // "/home/alice/" is 12 bytes, so fits is 12 + 4083 = 4095 bytes and too_long is 4096.
  const std::string fits = "/home/alice/" + std::string(4083, 'f');
  const std::string too_long = fits + "x";
  ASSERT_EQ(fits.size(), 4095u);
  scene::Kid kid;
  using P = scene::KidPermission;
  // Policy 0 has a folder that is too long and policy 2 a subject that is too long; only policy 1
  // can be carried.
  kid.policy = {scene::KidPolicy{"viewer", "alice", too_long, {P::Read}}, scene::KidPolicy{"viewer", "alice", fits, {P::Read}},
                scene::KidPolicy{too_long, "alice", "/home/alice/x", {P::Read}}};
  // The path subject that is too long is dropped; the one that fits and the package "viewer" stay,
  // in that order.
  kid.app = {path_app(too_long), path_app(fits), package("viewer")};
  kid.resource = {too_long, fits};
  kid.device = {scene::DeviceBlacklist{too_long, 1000, scene::DeviceResource::Camera},
                scene::DeviceBlacklist{"viewer", 1000, scene::DeviceResource::Camera}};
  scene::Policy p;
  p.modules["kidctl"] = module("kidctl", true);
  p.modules["kidctl"].variables = {kid_variable(kid)};

  auto t = tree_of(p);
  ASSERT_NE(t->kidctl, nullptr);
  ASSERT_EQ(t->kidctl->policy_count, 1);
  EXPECT_EQ(std::string(t->kidctl->policies[0].object), fits);
  ASSERT_EQ(t->kidctl->subject_count, 2);
  EXPECT_EQ(std::string(t->kidctl->subjects[0].name), fits);
  EXPECT_STREQ(t->kidctl->subjects[1].name, "viewer");
  ASSERT_EQ(t->kidctl->device_blacklist_count, 1);
  EXPECT_STREQ(t->kidctl->device_blacklist[0].subject, "viewer");
  EXPECT_EQ(strings(t->kidctl->resources, t->kidctl->resource_count), (std::vector<std::string>{too_long, fits}));
  const std::string tail = " left out of the migration tree: a text longer than 4095 bytes";
  // Each entry left out is named by its list and its index in the scene. migration_scene, whose
  // texts are all short, drops nothing.
  EXPECT_EQ(kid_entries_left_out(p), (std::vector<std::string>{"kid policy 0" + tail, "kid policy 2" + tail,
                                                               "kid subject 0" + tail, "kid device entry 0" + tail}));
  EXPECT_TRUE(kid_entries_left_out(migration_scene()).empty());
}

TEST(MigrationTree, MissingModulesAreNullAndEmptyModulesKeepTheirStatus) {
  scene::Policy p;
  // boxctl has no record in the tree, and the test only checks that the modules which are absent
  // come out null.
  p.modules["admctl"] = module("admctl", true);
  p.modules["boxctl"] = module("boxctl", true);
  auto t = tree_of(p);
  ASSERT_NE(t->admctl, nullptr);
  EXPECT_EQ(t->admctl->status, 1);
  EXPECT_EQ(t->admctl->only_root_cmd_list, nullptr);
  EXPECT_EQ(t->admctl->permissive_3adm_soft_list_count, 0);
  EXPECT_EQ(t->devctl, nullptr);
  EXPECT_EQ(t->exectl, nullptr);
  EXPECT_EQ(t->kidctl, nullptr);  // no module, and no kid value either
  EXPECT_EQ(t->taskctl, nullptr);
}

TEST(MigrationTree, StatusOfAModule) {
  struct Case {
    bool enabled;
    scene::Interactive interactive;
    int status;
  };
  // Disabled yields 0 whatever the interactive setting. Otherwise Disabled, Authorize and Notice
  // give 1, 2 and 3.
  for (const Case& c : {Case{false, scene::Interactive::Notice, 0}, Case{true, scene::Interactive::Disabled, 1},
                        Case{true, scene::Interactive::Authorize, 2}, Case{true, scene::Interactive::Notice, 3}}) {
    scene::Policy p;
    p.modules["pblkctl"] = module("pblkctl", c.enabled);
    p.modules["pblkctl"].interactive = c.interactive;
    EXPECT_EQ(tree_of(p)->pblkctl->status, c.status);
  }
}

TEST(MigrationTree, OnlyTheFirstVariableOfANameCountsAndOnlyTextLists) {
  scene::Policy p;
  auto& f = p.modules["filectl"] = module("filectl");
  // The first variable named file_protect_list is plain text, not a list. So the tree leaves
  // file_protect_list empty, even though a later variable of the same name is a path list.
  f.variables = {{"file_protect_list", scene::VariableTypes::make<K::Text>("plain")},
                 text_list("file_protect_list", K::Path, {"/later"}),
                 text_list("allow_trust_app_filectl", K::Func, {"f"}),
                 text_list("allow_trust_process_filectl", K::Username, {std::string("a\0b", 3), "c"})};
  auto t = tree_of(p);
  EXPECT_EQ(t->filectl->file_protect_list, nullptr);
  EXPECT_EQ(t->filectl->file_protect_list_count, 0);
  EXPECT_EQ(t->filectl->allow_trust_app_filectl_count, 0);  // func lists are not carried
  // An embedded NUL byte is left out.
  EXPECT_EQ(strings(t->filectl->allow_trust_process_filectl, t->filectl->allow_trust_process_filectl_count),
            (std::vector<std::string>{"ab", "c"}));
}

TEST(MigrationTree, UsbGroupPermission) {
  struct Case {
    std::optional<scene::VariableTypes> value;
    int expected;
  };
  // Only the exact lowercase texts "default", "enable" and "disable" map to 0, 1 and 2. Any other
  // text, a value that is not text, or no variable at all gives -1.
  const Case cases[] = {{scene::VariableTypes::make<K::Text>("default"), 0},
                        {scene::VariableTypes::make<K::Text>("enable"), 1},
                        {scene::VariableTypes::make<K::Text>("disable"), 2},
                        {scene::VariableTypes::make<K::Text>("Enable"), -1},
                        {scene::VariableTypes::make<K::Int>(1), -1},
                        {std::nullopt, -1}};
  for (const Case& c : cases) {
    scene::Policy p;
    auto& dev = p.modules["devctl"] = module("devctl");
    if (c.value) dev.variables.push_back({"usb_group_perm", *c.value});
    EXPECT_EQ(tree_of(p)->devctl->usb_group_perm, c.expected);
  }
}

TEST(MigrationTree, DeviceItemsFollowTheValueAndTheName) {
  scene::Policy p;
  auto& dev = p.modules["devctl"] = module("devctl");
  // An interface list under a usb name: the class of the value, the perm of the name.
  dev.variables.push_back(device_class_variable(
      "usb_enable_list", scene::DeviceClass{std::vector<scene::InterfaceType>{scene::InterfaceType::Serial}}));
  // A name the tree does not know produces no item, so the type item count stays at 1.
  dev.variables.push_back(device_class_variable(
      "other_list", scene::DeviceClass{std::vector<scene::DeviceType>{scene::DeviceType::Tape}}));
  // A 300-byte serial; the tree keeps 255 bytes of it so the field stays NUL-terminated. The pvid
  // name "Display" is not carried: the name field stays all zero.
  dev.variables.push_back({"pvid_read_exec_list", scene::VariableTypes::make<K::Pvid>(
                                                      {scene::Pvid{3, 1, 2, std::string(300, 's'), "Display"}})});
  // The text variable under this name is passed over. The first netcard value of the name (eth0)
  // is carried, and the later one (eth9) is not.
  dev.variables.push_back({"netcard_disable_list", scene::VariableTypes::make<K::Text>("x")});
  dev.variables.push_back({"netcard_disable_list", scene::VariableTypes::make<K::Netcard>(
                                                       {scene::Netcard{"eth0", scene::NetcardType::Netcard}})});
  dev.variables.push_back({"netcard_disable_list", scene::VariableTypes::make<K::Netcard>(
                                                       {scene::Netcard{"eth9", scene::NetcardType::Netcard}})});
  auto t = tree_of(p);
  ASSERT_EQ(t->devctl->type_item_count, 1);
  EXPECT_EQ(t->devctl->type_items[0].dev_type, 1);
  EXPECT_EQ(t->devctl->type_items[0].sub_type, 1);
  EXPECT_EQ(t->devctl->type_items[0].perm, 1);
  ASSERT_EQ(t->devctl->pvid_item_count, 1);
  EXPECT_EQ(std::string(t->devctl->pvid_items[0].serial), std::string(255, 's'));
  // Perm 7 comes from the name pvid_read_exec_list.
  EXPECT_EQ(t->devctl->pvid_items[0].perm, 7);
  EXPECT_EQ(std::string(t->devctl->pvid_items[0].name, sizeof t->devctl->pvid_items[0].name),
            std::string(256, '\0'));
  ASSERT_EQ(t->devctl->netcard_item_count, 1);
  EXPECT_STREQ(t->devctl->netcard_items[0].name, "eth0");
}

TEST(MigrationTree, KidValueMustBeTheFirstVariable) {
  scene::Policy p;
  auto& kid = p.modules["kidctl"] = module("kidctl");
  // A kid value behind any other variable is not read, and neither is an empty variable list:
  // kidctl stays null in both cases.
  kid.variables = {{"note", scene::VariableTypes::make<K::Text>("x")}, kid_variable({})};
  EXPECT_EQ(tree_of(p)->kidctl, nullptr);
  kid.variables = {};
  EXPECT_EQ(tree_of(p)->kidctl, nullptr);
  // Whatever its name, a first kid value is carried.
  scene::Kid value;
  // A program-path subject is carried with subject type 1. With no app entries, the subjects array
  // is null with a count of 0.
  value.policy = {scene::KidPolicy{"/usr/bin/app", "u", "/home/u/x", {}}};
  kid.variables = {kid_variable(value, "anything")};
  auto t = tree_of(p);
  ASSERT_NE(t->kidctl, nullptr);
  EXPECT_EQ(t->kidctl->policies[0].subject_type, 1);
  EXPECT_EQ(t->kidctl->subjects, nullptr);
  EXPECT_EQ(t->kidctl->subject_count, 0);
}

TEST(MigrationTree, ExectlStrategiesAndCheckPoints) {
  scene::Policy p;
  p.modules["exectl"] = module("exectl");
  // With no signature submodule, strategy is 1; with no temporary_files submodules, the
  // temporary-files strategy is also 1.
  EXPECT_EQ(tree_of(p)->exectl->strategy, 1);
  EXPECT_EQ(tree_of(p)->exectl->temporary_files_strategy, 1);
  p.modules["exectl"].modules["signature"] = module("signature", true);
  EXPECT_EQ(tree_of(p)->exectl->strategy, 0);
  EXPECT_EQ(tree_of(p)->exectl->temporary_files_strategy, 1);

  auto& sm = p.modules["static_measurement"] = module("static_measurement");
  scene::PolicyRule unnamed, first, second;
  unnamed.permission = {"x"};
  first.name = second.name = "measure_checkpoint";
  first.permission = {"a"};
  second.permission = {"b"};
  // Only the first rule named measure_checkpoint counts. The unnamed rule and the second named
  // rule are ignored, so the check points are just "a".
  sm.rules = {unnamed, first, second};
  auto t = tree_of(p);
  EXPECT_EQ(strings(t->static_measurement->check_points, t->static_measurement->check_point_count),
            std::vector<std::string>{"a"});
}

TEST(MigrationTree, FreeAcceptsNullAndPartialTrees) {
  // free_policy accepts a null pointer.
  free_policy(nullptr);
  scene::Policy p;
  // An empty scene still yields a root, with every module pointer null.
  MigrationPolicyRecord* t = build_migration_tree(p, "/x");
  for (auto* module : {static_cast<void*>(t->admctl), static_cast<void*>(t->taskctl)}) EXPECT_EQ(module, nullptr);
  free_policy(t);  // the sanitizer build checks nothing leaks
}

// ---- pointers handed in ----

TEST(MigrationTree, NullPointersWithACountAreRefused) {
  FilectlMigrationRecord file{};
  KidctlMigrationRecord kid{};
  StaticMeasurementMigrationRecord sm{};
  DevctlMigrationRecord dev{};
  MigrationPolicyRecord root{};
  // A root whose module pointers are all null passes.
  EXPECT_TRUE(check_record_pointers(root));
  root.filectl = &file;
  root.kidctl = &kid;
  root.static_measurement = &sm;
  root.devctl = &dev;
  // A negative count with a null list is not reported, so only positive counts require a pointer.
  file.file_protect_list_count = -3;  // no list
  EXPECT_TRUE(check_record_pointers(root));
  struct Case {
    int* count;
    const char* message;
  };
  const Case cases[] = {{&dev.netcard_item_count, "devctl.netcard_items is NULL with a count of 2"},
                        {&file.file_protect_list_count, "filectl.file_protect_list is NULL with a count of 2"},
                        {&kid.policy_count, "kidctl.policies is NULL with a count of 2"},
                        {&kid.resource_count, "kidctl.resources is NULL with a count of 2"},
                        {&sm.check_point_count, "static_measurement.check_points is NULL with a count of 2"}};
  for (const Case& c : cases) {
    // Each case gives one count the value 2 with its list still null, then restores it. That way,
    // every check sees exactly one bad field, and its message names that field and the count.
    const int before = *c.count;
    *c.count = 2;
    auto r = check_record_pointers(root);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    *c.count = before;
  }
}

// ---- the load ----

class MigrationLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake services start out with the global scene registered under its file name.
    s.scenes[std::string(lib::kGlobalSceneFile)] = global_scene(false);
    // mkdtemp replaces the X characters in this buffer in place, so the buffer then holds the
    // created directory's path.
    char tmpl[] = "/tmp/pexar-migration-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string scene_text(const scene::Policy& p) { return *scene::write_policy_json(p); }
  // A scene text with its version member replaced by `version` (nothing: removed).
  static std::string with_version(const std::optional<std::string>& version) {
    scene::Policy p;
    std::string text = scene_text(p);
    // Relies on the default scene being written with exactly this member text. If it is not found,
    // at is npos and replace throws std::out_of_range.
    const std::string member = "\"version\": 3,";
    const auto at = text.find(member);
    return text.replace(at, member.size(), version ? "\"version\": " + *version + "," : "");
  }
  // The tree is freed with free_migration_records, whether the load returned a tree or null.
  Tree load(const std::string& path) { return Tree(load_policy(s, path.c_str()), free_migration_records); }
  std::vector<std::string> errors() { return s.syslog(lib::kLevelError); }

  FakeServices s;
  std::string dir;
};

TEST_F(MigrationLoad, ASceneWithEveryModule) {
  // A full round trip: the scene is written as JSON, read back from disk, and turned into a tree.
  const std::string path = file("full.json", scene_text(migration_scene()));
  auto t = load(path);
  ASSERT_NE(t, nullptr) << ::testing::PrintToString(errors());
  EXPECT_EQ(std::string(t->path), path);
  EXPECT_EQ(t->kidctl->policy_count, 2);
  EXPECT_EQ(t->devctl->type_item_count, 3);
  EXPECT_EQ(t->exectl->strategy, 0);
  EXPECT_TRUE(errors().empty());
  // A load only reads: no save goes through the services.
  EXPECT_FALSE(s.called("SaveJson"));
}

TEST_F(MigrationLoad, NullPathAndRefusedCallers) {
  EXPECT_EQ(load_policy(s, nullptr), nullptr);
  // A null path gives null without logging an error line.
  EXPECT_TRUE(s.syslog().empty() || errors().empty());
  s.program = std::string("/usr/bin/pexard");
  // A caller with LD_PRELOAD in its environment is refused before the file is read.
  s.env_names = {"LD_PRELOAD"};
  EXPECT_EQ(load(file("a.json", scene_text(scene::Policy{}))), nullptr);
  EXPECT_TRUE(s.logged("permission denied by caller env"));
  s.env_names = {};
  // The file a.json exists at this point, so this refusal comes from the caller's group id 1000,
  // not from the path.
  s.egid = 1000;
  EXPECT_EQ(load(dir + "/a.json"), nullptr);
  EXPECT_TRUE(s.logged("permission denied for migration_load_policy"));
}

TEST_F(MigrationLoad, VersionsAndFormats) {
  struct Case {
    std::string content;
    std::string line;  // "" for a tree
  };
  const std::string prefix = "failed to load policy for migration: ";
  // The version must be a JSON unsigned integer that fits in 64 bits. A string, a negative number,
  // a float, a boolean, or 18446744073709551616 (one above the largest 64-bit unsigned value) all
  // count as not found. 4 is above the current 3 and is refused. Trailing whitespace is accepted,
  // but a trailing "x" is not.
  const Case cases[] = {
      {with_version(std::nullopt), prefix + "version not found"},
      {with_version("\"3\""), prefix + "version not found"},
      {with_version("-1"), prefix + "version not found"},
      {with_version("3.0"), prefix + "version not found"},
      {with_version("true"), prefix + "version not found"},
      {with_version("18446744073709551616"), prefix + "version not found"},
      {with_version("4"), prefix + "invalid version 4"},
      {with_version("3"), ""},
      {"[1, 2]", prefix + "invalid policy format"},
      {scene_text(scene::Policy{}) + "\n\r\n\t \n", ""},
      {scene_text(scene::Policy{}) + "x", prefix + "when deserializing orig json data into value\n\nCaused by:\n"
                                                   "    trailing characters at line 11 column 2"},
      {R"({"version": 3})", prefix + "when deserializing migrated json data into policy\n\nCaused by:\n"
                                     "    missing field `scene`"},
      {"{\"scene\": \"a\", " + with_version("3").substr(1),
       prefix + "when deserializing migrated json data into policy\n\nCaused by:\n    duplicate field `scene`"},
  };
  for (const Case& c : cases) {
    // Only lines added by this case are compared. A failing case must add exactly one error line.
    const std::size_t seen = errors().size();
    auto t = load(file("v.json", c.content));
    const auto all = errors();
    // The cast gives the signed type used in iterator arithmetic.
    const std::vector<std::string> lines(all.begin() + static_cast<long>(seen), all.end());
    if (c.line.empty()) {
      ASSERT_NE(t, nullptr) << c.content << ::testing::PrintToString(errors());
      // An empty module map: every module NULL.
      EXPECT_EQ(t->admctl, nullptr);
      EXPECT_EQ(t->taskctl, nullptr);
    } else {
      EXPECT_EQ(t, nullptr) << c.content;
      ASSERT_EQ(lines.size(), 1u) << c.content;
      // Only the start of the line is compared, since the parser's message can go on after the
      // expected text.
      EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line) << lines[0];
    }
  }
}

TEST_F(MigrationLoad, AnOlderVersionIsReadUnchanged) {
  std::string text = scene_text(migration_scene());
  // "\"version\": 3" is 12 characters long, which is the length replaced below.
  const auto at = text.find("\"version\": 3");
  ASSERT_NE(at, std::string::npos);
  auto current = load(file("v3.json", text));
  auto older = load(file("v2.json", text.replace(at, 12, "\"version\": 2")));
  ASSERT_NE(older, nullptr);
  // A version-2 file passes through the migration chain, and that step is the last info line
  // logged.
  EXPECT_TRUE(s.logged("running migration from 2 to 3"));
  EXPECT_EQ(s.syslog(lib::kLevelInfo).back(), "running migration from 2 to 3");
  // The chain changes nothing else, so the version-2 file yields the same tree as the version-3
  // text.
  EXPECT_EQ(older->kidctl->policy_count, current->kidctl->policy_count);
  EXPECT_EQ(strings(older->filectl->file_protect_list, older->filectl->file_protect_list_count),
            strings(current->filectl->file_protect_list, current->filectl->file_protect_list_count));
}

TEST_F(MigrationLoad, NestingDepthIsLimited) {
  auto nested = [](int depth) {
    std::string text = with_version("3");
    // Inserts a "deep" member right after the opening brace, holding depth nested arrays. Depth
    // 100 must load and depth 200 must fail at the parse stage with a recursion-limit error.
    return text.insert(1, "\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + ",");
  };
  EXPECT_NE(load(file("ok.json", nested(100))), nullptr) << ::testing::PrintToString(errors());
  EXPECT_EQ(load(file("deep.json", nested(200))), nullptr);
  ASSERT_FALSE(errors().empty());
  EXPECT_NE(errors().back().find("when deserializing orig json data into value"), std::string::npos);
  EXPECT_NE(errors().back().find("recursion limit exceeded"), std::string::npos);
}

TEST_F(MigrationLoad, OnlyRegularFilesWithinTheSizeCap) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A load that waits for a writer never returns: tried first in a child.
  ASSERT_TRUE(sandbox::finishes_in_child([&] { (void)load(fifo); }, std::chrono::seconds(60))) << "the load blocked";
  EXPECT_EQ(load(fifo), nullptr);
  EXPECT_EQ(errors().back(), "failed to load policy for migration: when reading policy\n\nCaused by:\n"
                             "    not a regular file");
  // A directory is refused the same way as the FIFO.
  EXPECT_EQ(load(dir), nullptr);
  EXPECT_EQ(errors().back(), "failed to load policy for migration: when reading policy\n\nCaused by:\n"
                             "    not a regular file");
  const std::string big = file("big.json", "");
  // truncate makes a sparse file one byte over the cap without writing any data. Error 27 is the
  // file-too-large errno.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxSceneFileSize) + 1), 0);  // sparse
  EXPECT_EQ(load(big), nullptr);
  EXPECT_NE(errors().back().find("os error 27"), std::string::npos) << errors().back();
  EXPECT_EQ(load(dir + "/missing.json"), nullptr);
  EXPECT_EQ(errors().back(), "failed to load policy for migration: when reading policy\n\nCaused by:\n"
                             "    No such file or directory (os error 2)");
  // Invalid UTF-8 in the path: read under the replaced text.
  EXPECT_EQ(load(dir + "/\xff.json"), nullptr);
  // Only the stage of the failure is checked, not the rest of the line.
  EXPECT_NE(errors().back().find("when reading policy"), std::string::npos);
}

// ---- the migrator chain ----

class StepMigrator final : public Migrator {
 public:
  // A chain step that records its from version in ran each time it runs, and returns an error if
  // fails is set.
  StepMigrator(std::uint64_t from, std::uint64_t to, std::vector<std::string>& ran, bool fails = false)
      : from_(from), to_(to), ran_(ran), fails_(fails) {}
  std::uint64_t from_version() const override { return from_; }
  std::uint64_t to_version() const override { return to_; }
  // The document itself is left alone; the version check below shows that migrate_document sets
  // the version.
  Result<void> migrate(json::Value&) const override {
    ran_.push_back(std::to_string(from_));
    if (fails_) return Error::message("step failed");
    return ok();
  }

 private:
  std::uint64_t from_, to_;
  std::vector<std::string>& ran_;
  bool fails_;
};

// The chain is entered at the first step whose from version is at or above the document's version.
// From there, every later step runs in array order, whatever its own from version is.
TEST(MigrationChain, RunsFromTheFirstStepAtOrAboveTheVersion) {
  FakeServices s;
  std::vector<std::string> ran;
  StepMigrator zero(0, 1, ran), one(1, 2, ran), two(2, 3, ran), back(0, 3, ran);
  const Migrator* chain[] = {&zero, &one, &two, &back};
  auto doc = json::parse(R"({"version": 1})");
  ASSERT_TRUE(migrate_document(s, *doc, chain));
  // From "one" on, every step runs, "back" (from 0) too; the version is the last step's.
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "2", "0"}));
  EXPECT_EQ(doc->find("version")->uint_value, 3u);
  EXPECT_TRUE(s.logged("running migration from 1 to 3"));

  ran.clear();
  StepMigrator failing(2, 3, ran, true);
  const Migrator* failing_chain[] = {&zero, &failing};
  doc = json::parse(R"({"version": 0})");
  auto r = migrate_document(s, *doc, failing_chain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_form(), "failed to migrate from version 2: step failed");
  // zero ran and set the version to 1. The failing step then stopped the chain, so the version
  // stays at the last successful step's value.
  EXPECT_EQ(doc->find("version")->uint_value, 1u);
  // No migrators are registered, which is why a version-2 file is read unchanged in
  // AnOlderVersionIsReadUnchanged.
  EXPECT_TRUE(migrators().empty());
}

// ---- the merge ----

class MigrationMerge : public ::testing::Test {
 protected:
  scene::Policy merged(const MigrationPolicyRecord& root) {
    // Each merge starts from a copy of base, so cases do not see each other's changes.
    scene::Policy p = base;
    // Pointer checking is the merge's precondition, and each record built here must pass it first.
    EXPECT_TRUE(check_record_pointers(root));
    apply_module_records(s, root, p);
    return p;
  }
  const scene::TextList& list(const scene::Policy& p, const char* module, const char* variable) {
    // Each lookup is dereferenced, so this is used only where the module, the variable and a
    // text-list value are expected to exist.
    return *p.find_module(module)->find_variable(variable)->value.text_list();
  }

  FakeServices s;
  scene::Policy base = migration_scene();
  CStrings c;
};

TEST_F(MigrationMerge, StatusOfEveryModule) {
  struct Case {
    int status;
    bool enabled;
    scene::Interactive interactive;
  };
  base.modules["pblkctl"].enabled = true;
  base.modules["pblkctl"].interactive = scene::Interactive::Authorize;
  // 0 disables the module and sets its interactive setting to Disabled. 1 to 3 enable it with
  // Disabled, Authorize or Notice. 4 and -1 leave base's enabled Authorize unchanged.
  const Case cases[] = {{0, false, scene::Interactive::Disabled}, {1, true, scene::Interactive::Disabled},
                        {2, true, scene::Interactive::Authorize}, {3, true, scene::Interactive::Notice},
                        {4, true, scene::Interactive::Authorize}, {-1, true, scene::Interactive::Authorize}};
  for (const Case& k : cases) {
    PblkctlMigrationRecord r{};
    r.status = k.status;
    MigrationPolicyRecord root{};
    root.pblkctl = &r;
    auto p = merged(root);
    EXPECT_EQ(p.modules["pblkctl"].enabled, k.enabled) << k.status;
    EXPECT_EQ(p.modules["pblkctl"].interactive, k.interactive) << k.status;
  }
}

TEST_F(MigrationMerge, StringListsBecomeTheSortedUnion) {
  // "/h\nk" put there by hand.
  base.modules["filectl"].variables[0] = text_list("file_protect_list", K::Path, {"/b", "/a", "/b", "/h\nk"});
  base.modules["filectl"].variables.push_back(text_list("func_list", K::Func, {"z"}));
  FilectlMigrationRecord r{};
  // A status of 7 is outside the range 0 to 3, so the module's enabled flag stays as in base.
  r.status = 7;
  // A text the policy cannot hold as it is stays out, as the exports refuse it;
  // one the list holds already stays, and no line says it was left out.
  r.file_protect_list = c.list({"/c", "/a", "/d\ne", "/f\rg", "/h\nk"});
  r.file_protect_list_count = 5;
  r.allow_trust_app_filectl = c.list({"x"});
  // A count of 0 leaves the variable as it is, even though the pointer is set.
  r.allow_trust_app_filectl_count = 0;  // untouched
  r.allow_trust_process_filectl = c.list({"/p"});
  r.allow_trust_process_filectl_count = 1;
  MigrationPolicyRecord root{};
  root.filectl = &r;
  // Index 2 is allow_trust_process_filectl in migration_scene's order. The merge does not create a
  // variable that the scene lacks.
  base.modules["filectl"].variables.erase(base.modules["filectl"].variables.begin() + 2);  // never created
  auto p = merged(root);
  // The result is the sorted union without duplicates: base's "/b", "/a", "/b" and "/h\nk", plus
  // "/c" from the record.
  EXPECT_EQ(list(p, "filectl", "file_protect_list"), (scene::TextList{"/a", "/b", "/c", "/h\nk"}));
  // Exactly two lines at any level, with the control characters written as escapes; "/h\nk"
  // produces no line.
  EXPECT_EQ(s.syslog(), (std::vector<std::string>{"value refused, the policy cannot hold it: /d\\ne",
                                                  "value refused, the policy cannot hold it: /f\\rg"}));
  EXPECT_EQ(list(p, "filectl", "allow_trust_app_filectl"), scene::TextList{"app1"});
  EXPECT_EQ(p.modules["filectl"].find_variable("allow_trust_process_filectl"), nullptr);
  EXPECT_EQ(p.modules["filectl"].enabled, base.modules["filectl"].enabled);
  // A record for a module the scene lacks is passed over.
  p.modules.erase("kmodctl");
  KmodctlMigrationRecord k{};
  k.kmod_protect_list = c.list({"btrfs"});
  k.kmod_protect_list_count = 1;
  MigrationPolicyRecord kroot{};
  kroot.kmodctl = &k;
  // Called directly because the kmodctl record is applied to p, which no longer has that module,
  // rather than to base.
  apply_module_records(s, kroot, p);
  EXPECT_EQ(p.find_module("kmodctl"), nullptr);
}

TEST_F(MigrationMerge, CheckPointsAreReplaced) {
  StaticMeasurementMigrationRecord r{};
  r.status = 0;
  r.check_points = c.list({"z", "a", "z"});
  r.check_point_count = 3;
  MigrationPolicyRecord root{};
  root.static_measurement = &r;
  // Check points replace the rule's permission list exactly as given, unsorted and with duplicates
  // kept.
  EXPECT_EQ(merged(root).modules["static_measurement"].rules[0].permission, (std::vector<std::string>{"z", "a", "z"}));
  r.check_point_count = 0;
  auto p = merged(root);
  // A count of 0 empties the list. Status 0 disables the module, and its other variables stay as
  // in base.
  EXPECT_TRUE(p.modules["static_measurement"].rules[0].permission.empty());
  EXPECT_FALSE(p.modules["static_measurement"].enabled);
  EXPECT_EQ(list(p, "static_measurement", "no_measure_filesystem"), (scene::TextList{"proc", "sysfs"}));
}

TEST_F(MigrationMerge, ExectlStrategies) {
  ExectlMigrationRecord r{1, 1, 0};
  MigrationPolicyRecord root{};
  root.exectl = &r;
  // These values turn signature off and measurement on, and package temporary files on and all
  // temporary files off: the opposite of what the tree derives from migration_scene.
  auto p = merged(root);
  auto& exe = p.modules["exectl"];
  EXPECT_FALSE(exe.modules["signature"].enabled);
  EXPECT_TRUE(exe.modules["measurement"].enabled);
  EXPECT_TRUE(exe.modules["temporary_files"].modules["package_temporary_files"].enabled);
  EXPECT_FALSE(exe.modules["temporary_files"].modules["all_temporary_files"].enabled);
  r = ExectlMigrationRecord{1, 2, -1};  // neither changes
  // With this second set of values, the merge leaves every exec submodule exactly as in base.
  EXPECT_EQ(merged(root).modules["exectl"].modules, base.modules["exectl"].modules);
  base.modules["exectl"].modules.erase("measurement");
  r = ExectlMigrationRecord{1, 1, 5};
  p = merged(root);
  EXPECT_FALSE(p.modules["exectl"].modules["signature"].enabled);
  // A submodule missing from base is not created, even when the strategy names it.
  EXPECT_EQ(p.modules["exectl"].modules.count("measurement"), 0u);
}

TEST_F(MigrationMerge, DeviceItemsAreAddedToTheirOwnListOnly) {
  DevctlTypeItem types[] = {{3, 9, 1},    // hub, enable
                            {3, 8, 2},    // mass_storage already disabled: one line
                            {3, 8, 1},    // mass_storage enable: also stays in disable
                            {4, 1, 1},    // no class
                            {1, 12, 1},   // no such interface type
                            {2, 1, 3}};   // no permission 3
  // The first entry goes to the disable list, with its name dropped. SER1 with perm 1 is already
  // in the enable list and causes the pvid error line. The entry with perm 4 is not among the
  // lists checked below.
  DevctlPvidItem pvids[] = {pvid_item(8, 1, 2, "S", 2, "Name"), pvid_item(8, 0x1234, 0x5678, "SER1", 1),
                            pvid_item(8, 3, 4, "", 4)};
  DevctlPvidItem no_nul = pvid_item(8, 5, 6, "", 5);
  // The serial field is filled with no NUL at all.
  std::memset(no_nul.serial, 'x', sizeof no_nul.serial);
  DevctlNetcardItem cards[] = {netcard_item("wlan0", 2), netcard_item("wlan0", 1), netcard_item("eth1", 3)};
  std::vector<DevctlPvidItem> all_pvids(std::begin(pvids), std::end(pvids));
  all_pvids.push_back(no_nul);
  DevctlMigrationRecord r{};
  r.status = 1;
  r.usb_group_perm = 2;  // not read
  r.type_items = types;
  r.type_item_count = 6;
  r.pvid_items = all_pvids.data();
  r.pvid_item_count = static_cast<int>(all_pvids.size());
  r.netcard_items = cards;
  r.netcard_item_count = 3;
  MigrationPolicyRecord root{};
  root.devctl = &r;
  auto p = merged(root);
  auto& dev = p.modules["devctl"];
  auto usb = [&](const char* name) {
    return std::get<std::vector<scene::UsbType>>(dev.find_variable(name)->value.get_if<K::DeviceClass>()->types);
  };
  // Hub is added to the usb enable list after the mass storage entry from the record's third item,
  // while mass storage also stays in the disable list.
  EXPECT_EQ(usb("usb_enable_list"), (std::vector<scene::UsbType>{scene::UsbType::Hub, scene::UsbType::MassStorage}));
  EXPECT_EQ(usb("usb_disable_list"), (std::vector<scene::UsbType>{scene::UsbType::MassStorage, scene::UsbType::Hid}));
  const auto lines = s.syslog(lib::kLevelError);
  // Exactly two error lines: one for the type item that was already listed, and one for the pvid
  // item that was already listed.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("failed to save devctl type policy item: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("failed to save devctl pvid policy item: ", 0), 0u);  // SER1 is listed
  EXPECT_EQ(*dev.find_variable("pvid_disable_list")->value.get_if<K::Pvid>(),
            (std::vector<scene::Pvid>{scene::Pvid{8, 1, 2, "S", std::nullopt}}));
  // A serial without a NUL in its field: the entry without a serial.
  EXPECT_EQ(*dev.find_variable("pvid_readonly_list")->value.get_if<K::Pvid>(),
            (std::vector<scene::Pvid>{scene::Pvid{8, 5, 6, std::nullopt, std::nullopt}}));
  // The wireless wlan0 from the scene stays, and a plain-netcard wlan0 is added; eth1 does not
  // appear.
  EXPECT_EQ(*dev.find_variable("netcard_disable_list")->value.get_if<K::Netcard>(),
            (std::vector<scene::Netcard>{{"wlan0", scene::NetcardType::WirelessCard}, {"wlan0", scene::NetcardType::Netcard}}));
  // usb_group_perm stays "default", because the record's value is not read.
  EXPECT_EQ(dev.find_variable("usb_group_perm")->value, scene::VariableTypes::make<K::Text>("default"));
}

// Kid entries are taken as the kid exports take them, and an entry with the
// identity of a listed one takes that one's place.
TEST_F(MigrationMerge, KidEntriesByIdentityAndValidated) {
  KidPolicyRecord policies[] = {
      kid_policy_record("kidgame", "/home/alice/docs", 0x10),      // same identity: replaced in its place
      kid_policy_record("kidnew", "/home/bob/music", 0x1),         // added with owner bob
      kid_policy_record("kidsys", "/root/work", 0x10),             // equal: stays where it is
      kid_policy_record("kidnew", "/tmp/x", 0x1),                  // no owner: silently passed over
      kid_policy_record("bad\"name", "/home/bob/m", 0x1),          // refused subject
      kid_policy_record("kidnew", "/home/bob/a b", 0x1),           // refused folder (as by the policy export)
      kid_policy_record("/usr/bin/viewer", "/home/bob/music", 0x1)};  // a program path
  KidSubjectRecord subjects[] = {subject_record(2, "kidgame", "Other", 2), subject_record(2, "kidmore", "More", 3),
                                 subject_record(1, "/usr/bin/app"), subject_record(1, "/usr/bin/my app")};
  KidDeviceBlacklistRecord devices[] = {kid_device_record("kidgame", 2, 1000), kid_device_record("kidgame", 1, 1000),
                                        kid_device_record("kidgame", 9, 1000), kid_device_record("a b", 1, 1),
                                        kid_device_record("/usr/bin/viewer", 1, 1001)};
  KidctlMigrationRecord r{};
  r.status = 0;
  r.policies = policies;
  r.policy_count = 7;
  r.subjects = subjects;
  r.subject_count = 4;
  // Resources: every text not listed yet, whatever its owner, up to the 4,095
  // bytes a folder may have.
  const std::string longest = "/srv/" + std::string(4090, 'd');
  r.resources = c.list({"/root/work", "/home/bob/music", "/home/bob/$x", "/home/bob/My Music", "/tmp/y", "/srv/data",
                        "", longest, longest + "d"});
  r.resource_count = 9;
  r.device_blacklist = devices;
  r.device_blacklist_count = 5;
  MigrationPolicyRecord root{};
  root.kidctl = &r;
  auto p = merged(root);
  const scene::Kid& kid = *p.modules["kidctl"].variables[0].value.get_if<K::Kid>();
  EXPECT_FALSE(p.modules["kidctl"].enabled);
  using P = scene::KidPermission;
  // Mask 0x10 becomes Write and 0x1 becomes Read. The replaced kidgame policy keeps its place, and
  // new ones go to the end, with owner bob taken from /home/bob.
  EXPECT_EQ(kid.policy, (std::vector<scene::KidPolicy>{{"kidgame", "alice", "/home/alice/docs", {P::Write}},
                                                       {"kidsys", "root", "/root/work", {P::Write}},
                                                       {"kidnew", "bob", "/home/bob/music", {P::Read}},
                                                       {"/usr/bin/viewer", "bob", "/home/bob/music", {P::Read}}}));
  // kidgame is already listed and is not added again. kidmore and /usr/bin/app are added, and
  // "/usr/bin/my app" is refused.
  EXPECT_EQ(kid.app.size(), 4u);
  EXPECT_EQ(kid.app[2], package("kidmore", "More", scene::PackageType::App));
  EXPECT_EQ(kid.app[3], path_app("/usr/bin/app"));
  // New resources are appended in the record's order. "/root/work" is already present; the empty
  // text and the 4095-byte text are accepted.
  EXPECT_EQ(kid.resource, (std::vector<std::string>{"/home/alice/docs", "/root/work", "/home/bob/music", "/home/bob/$x",
                                                    "/home/bob/My Music", "/tmp/y", "/srv/data", "", longest}));
  // Object 2 (microphone) for kidgame is already listed and object 1 adds the camera. Object 9 and
  // the subject "a b" add nothing.
  EXPECT_EQ(kid.device, (std::vector<scene::DeviceBlacklist>{{"kidgame", 1000, scene::DeviceResource::Microphone},
                                                            {"kidgame", 1000, scene::DeviceResource::Camera},
                                                            {"/usr/bin/viewer", 1001, scene::DeviceResource::Camera}}));
  const auto lines = s.syslog(lib::kLevelError);
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("skip migrated kid policy 'bad\"name': invalid subject"));
  EXPECT_TRUE(has("skip migrated kid policy '/home/bob/a b': invalid parameter resource path contains forbidden "
                  "characters"));
  EXPECT_TRUE(has("skip migrated kid resource '" + longest + "d': invalid parameter kid folder is 4096 bytes long, "
                  "longer than 4095 bytes"));
  EXPECT_TRUE(has("skip migrated kid device entry 'a b': invalid subject"));
  EXPECT_TRUE(has("invalid subject name with dangerous characters: '/usr/bin/my app'"));
  // The folder with no owner is passed over without any line mentioning it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("/tmp/x") != l.npos; }),
            0);
}

TEST_F(MigrationMerge, KidStatusEvenWithoutAKidValue) {
  // The first kidctl variable is not a kid value, so the merge has no kid value to change.
  base.modules["kidctl"].variables = {{"policy", scene::VariableTypes::make<K::Text>("x")}};
  KidctlMigrationRecord r{};
  r.status = 2;
  r.resources = c.list({"/root/x"});
  r.resource_count = 1;
  MigrationPolicyRecord root{};
  root.kidctl = &r;
  auto p = merged(root);
  // Status 2 still enables the module with Authorize. The record's resources are ignored, and the
  // variables stay exactly as in base.
  EXPECT_TRUE(p.modules["kidctl"].enabled);
  EXPECT_EQ(p.modules["kidctl"].interactive, scene::Interactive::Authorize);
  EXPECT_EQ(p.modules["kidctl"].variables, base.modules["kidctl"].variables);
}

}  // namespace
}  // namespace pexar::migration
