// migration_save_policy on the real file system of the sandbox (the target must
// lie below /etc/pexar-scene/scene), with stand-in services for the caller checks:
// the path checks, the target left byte-identical on every failure, the merge
// written back, a round trip, and saves killed at random points.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <random>
#include <thread>

#include <pexar/fs/file.hpp>
#include <pexar/kidctl/kid.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/migration/migration.hpp>
#include <pexar/sandbox/testkit.hpp>
#include <pexar/scene/scene_json.hpp>

#include "../unit/fake_services.hpp"
#include "../unit/migration_scenes.hpp"

namespace pexar::migration {
namespace {

namespace fsys = std::filesystem;
using namespace lib::testing;
using Tree = std::unique_ptr<MigrationPolicyRecord, void (*)(MigrationPolicyRecord*)>;

const std::string kRoot(kMigrationRoot);
const std::string kTarget = kRoot + "/target.json";

class MigrationSave : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::inside());
    s.scenes[std::string(lib::kGlobalSceneFile)] = global_scene(false);
    fsys::create_directories(kRoot);
    original = *scene::write_policy_json(migration_scene());
    sandbox::write_file(kTarget, original);
  }

  // The tree of the test, with a pblkctl record that switches the module on in
  // notice mode, so that a successful save always changes the file.
  int save(const std::string& path) {
    path_text = path;
    pblk.status = 3;
    root.path = path_text.data();
    root.pblkctl = &pblk;
    return save_policy(s, &root);
  }
  std::vector<std::string> errors() { return s.syslog(lib::kLevelError); }

  FakeServices s;
  std::string original;
  std::string path_text;
  PblkctlMigrationRecord pblk{};
  MigrationPolicyRecord root{};
};

TEST_F(MigrationSave, PathChecks) {
  const std::string outside = "/etc/pexar-scene/outside";
  fsys::create_directories(outside);
  sandbox::write_file(outside + "/target.json", original);
  fsys::create_directories("/etc/pexar-scene/scenery");
  sandbox::write_file("/etc/pexar-scene/scenery/target.json", original);
  fsys::create_directory_symlink(outside, kRoot + "/out");
  fsys::create_directories(kRoot + "/sub");
  sandbox::write_file(kRoot + "/sub/target.json", original);
  fsys::create_symlink(kRoot + "/sub/target.json", kRoot + "/link.json");
  ASSERT_EQ(::mkfifo((kRoot + "/fifo.json").c_str(), 0600), 0);
  fsys::create_directories(kRoot + "/dir.json");

  auto refused = [](const std::string& path, const std::string& reason) {
    return "security check failed for policy path '" + path + "': " + reason;
  };
  const std::string traversal = "access denied: write path traversal detected";
  struct Case {
    std::string path;
    std::vector<std::string> lines;  // the level-4 lines, each a prefix
    std::string watched;             // a file that must stay as it is
  };
  const std::string read_failure = "failed to save migrated policy: when reading policy from target path ";
  const Case cases[] = {
      {"/tmp/target.json", {refused("/tmp/target.json", "path not in allowed directory")}, ""},
      {"", {refused("", "path not in allowed directory")}, ""},
      {"/etc/pexar-scene/scenery/target.json",
       {"Write path traversal detected: parent of /etc/pexar-scene/scenery/target.json resolved to /etc/pexar-scene/scenery",
        refused("/etc/pexar-scene/scenery/target.json", traversal)},
       "/etc/pexar-scene/scenery/target.json"},
      {kRoot + "/../outside/target.json",
       {"Write path traversal detected: parent of " + kRoot + "/../outside/target.json resolved to " + outside,
        refused(kRoot + "/../outside/target.json", traversal)},
       outside + "/target.json"},
      {kRoot + "/out/target.json",
       {"Write path traversal detected: parent of " + kRoot + "/out/target.json resolved to " + outside,
        refused(kRoot + "/out/target.json", traversal)},
       outside + "/target.json"},
      {kRoot + "/link.json",
       {refused(kRoot + "/link.json", "Security check failed: path is a symlink: " + kRoot + "/link.json")},
       kRoot + "/sub/target.json"},
      {kRoot + "/fifo.json", {read_failure + kRoot + "/fifo.json\n\nCaused by:\n    not a regular file"}, ""},
      {kRoot + "/dir.json", {read_failure + kRoot + "/dir.json"}, ""},
      {kRoot + "/missing/target.json",
       {refused(kRoot + "/missing/target.json", "parent directory inaccessible: No such file or directory (os error 2)")},
       ""},
      {kRoot + "/absent.json", {read_failure + kRoot + "/absent.json\n\nCaused by:\n    No such file or directory"}, ""},
      {kRoot + "/..", {"invalid policy path, no filename: " + kRoot + "/.."}, ""},
      {kRoot + "/.", {"invalid policy path, no filename: " + kRoot + "/."}, ""},
      {kRoot + "/sub/", {"invalid policy path, no filename: " + kRoot + "/sub/"}, ""},
  };
  for (const Case& c : cases) {
    const std::size_t seen = errors().size();
    const auto before = c.watched.empty() ? std::nullopt : sandbox::read_file(c.watched);
    // A save that waits for a writer never returns: tried first in a child.
    ASSERT_TRUE(sandbox::finishes_in_child([&] { (void)save(c.path); }, std::chrono::seconds(60)))
        << c.path << ": the save blocked";
    EXPECT_EQ(save(c.path), 1) << c.path;
    const auto all = errors();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(seen), all.end());
    ASSERT_EQ(lines.size(), c.lines.size()) << c.path << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, c.lines[i].size()), c.lines[i]) << c.path;
    if (before) {
      EXPECT_EQ(sandbox::read_file(c.watched), before) << c.path;
    }
    EXPECT_EQ(sandbox::read_file(kTarget), original);
  }
  EXPECT_TRUE(fsys::is_fifo(kRoot + "/fifo.json"));
  // A directory link that stays below the root is followed.
  fsys::create_directory_symlink(kRoot + "/sub", kRoot + "/inside");
  s.events.clear();
  EXPECT_EQ(save(kRoot + "/inside/target.json"), 0) << ::testing::PrintToString(errors());
  EXPECT_TRUE(sandbox::read_file(kRoot + "/sub/target.json") != original);
}

TEST_F(MigrationSave, FailuresLeaveTheTargetAsItIs) {
  // NULL record, and a NULL pointer with a count.
  EXPECT_EQ(save_policy(s, nullptr), -1);
  EXPECT_TRUE(errors().empty());
  FilectlMigrationRecord file{};
  file.file_protect_list_count = 4;
  root.filectl = &file;
  EXPECT_EQ(save(kTarget), 1);
  EXPECT_EQ(errors().back(), "failed to save migrated policy: invalid migration records\n\nCaused by:\n"
                             "    filectl.file_protect_list is NULL with a count of 4");
  root.filectl = nullptr;
  MigrationPolicyRecord no_path{};
  EXPECT_EQ(save_policy(s, &no_path), 1);
  // A target that is not a scene.
  sandbox::write_file(kRoot + "/broken.json", "{\"scene\": ");
  EXPECT_EQ(save(kRoot + "/broken.json"), 1);
  EXPECT_EQ(errors().back().rfind("failed to save migrated policy: when deserializing policy content", 0), 0u);
  EXPECT_EQ(sandbox::read_file(kRoot + "/broken.json"), "{\"scene\": ");
  // A refused caller.
  s.egid = 1000;
  EXPECT_EQ(save(kTarget), -4);
  EXPECT_TRUE(s.logged("permission denied for migration_save_policy"));
  EXPECT_EQ(sandbox::read_file(kTarget), original);
  EXPECT_FALSE(s.called("SaveJson"));
}

TEST_F(MigrationSave, MergedSceneReplacesTheFileWithItsModeAndOwner) {
  ASSERT_EQ(::chmod(kTarget.c_str(), 0640), 0);
  ASSERT_EQ(::chown(kTarget.c_str(), 1000, 1000), 0);
  // A hard link elsewhere keeps the old content: the file is replaced, not rewritten.
  const std::string other = "/etc/pexar-scene/hardlink.json";
  ASSERT_EQ(::link(kTarget.c_str(), other.c_str()), 0);
  CStrings c;
  FilectlMigrationRecord file{};
  file.status = 3;
  file.file_protect_list = c.list({"/c", "/a"});
  file.file_protect_list_count = 2;
  root.filectl = &file;
  ASSERT_EQ(save(kTarget), 0) << ::testing::PrintToString(errors());
  auto merged = scene::read_policy_json(*sandbox::read_file(kTarget));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged->modules["filectl"].find_variable("file_protect_list")->value.text_list(),
            (scene::TextList{"/a", "/c", "/etc/a", "/etc/b"}));
  EXPECT_EQ(merged->modules["filectl"].interactive, scene::Interactive::Notice);
  EXPECT_TRUE(merged->modules["pblkctl"].enabled);
  EXPECT_EQ(merged->modules["pblkctl"].interactive, scene::Interactive::Notice);
  struct stat st {};
  ASSERT_EQ(::stat(kTarget.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(sandbox::read_file(other), original);
  // No temporary file is left behind.
  for (const auto& entry : fsys::directory_iterator(kRoot))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(MigrationSave, RoundTripIntoACopyGivesTheSameScene) {
  const std::string copy = kRoot + "/copy.json";
  sandbox::write_file(copy, original);
  Tree tree(load_policy(s, kTarget.c_str()), free_migration_records);
  ASSERT_NE(tree, nullptr) << ::testing::PrintToString(errors());
  std::free(tree->path);
  tree->path = ::strdup(copy.c_str());
  ASSERT_EQ(save_policy(s, tree.get()), 0) << ::testing::PrintToString(errors());
  EXPECT_EQ(sandbox::read_file(copy), original);
}

// Kid data as the kid functions store it (program paths and packages as
// subjects, folders with blanks and other scripts, two policies and two device
// entries) comes back unchanged: migration takes what they take, and an equal
// entry keeps its place.
TEST_F(MigrationSave, KidDataOfTheKidFunctionsRoundTrips) {
  const std::string scene_file(lib::kDefaultSceneFile);
  s.scenes[scene_file] = kid_box_scene();
  const auto viewer = subject_record(1, "/usr/bin/viewer");
  const auto photos = subject_record(1, "/opt/看图/photos-2");
  const auto game = subject_record(2, "org-game_1", "Game", 3);
  const auto tool = subject_record(2, "应用", "工具", 2);
  for (const auto* subject : {&viewer, &game, &tool})
    ASSERT_EQ(kidctl::add_kid_subject(s, subject), 0) << ::testing::PrintToString(errors());
  for (const char* folder : {"/home/alice/My Music", "/home/alice/图片", "/root/a b/c d/e", "/home/bob/$x{1}"})
    ASSERT_EQ(kidctl::add_kid_resource(s, folder), 0) << folder;
  ASSERT_EQ(kidctl::add_kid_policy(s, &viewer, "/home/alice/图片", 0x11), 0);
  ASSERT_EQ(kidctl::add_kid_policy(s, &game, "/home/bob/docs", 0x1001), 0);
  ASSERT_EQ(kidctl::add_kid_policy(s, &photos, "/root/work", 0), 0);
  ASSERT_EQ(kidctl::add_device_blacklist(s, &tool, 2, 1001), 0);
  ASSERT_EQ(kidctl::add_device_blacklist(s, &viewer, 1, 1000), 0);
  const scene::Kid& built = *s.scenes[scene_file].modules["kidctl"].variables[0].value.get_if<scene::VariableKind::Kid>();
  ASSERT_EQ(built.policy.size(), 3u);
  ASSERT_EQ(built.device.size(), 2u);

  const std::string kid_scene = *scene::write_policy_json(s.scenes[scene_file]);
  const std::string copy = kRoot + "/copy.json";
  sandbox::write_file(kTarget, kid_scene);
  sandbox::write_file(copy, kid_scene);
  Tree tree(load_policy(s, kTarget.c_str()), free_migration_records);
  ASSERT_NE(tree, nullptr) << ::testing::PrintToString(errors());
  std::free(tree->path);
  tree->path = ::strdup(copy.c_str());
  ASSERT_EQ(save_policy(s, tree.get()), 0) << ::testing::PrintToString(errors());
  EXPECT_EQ(sandbox::read_file(copy), kid_scene);
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

// A stored kid value as a scene file holds it, in the scene writer's form: a
// path and a package subject, a policy of the path subject, a folder below a
// home and one outside /home (which has no owner), a device entry. FOLDER is
// replaced by a further policy folder and resource of the test.
const char* const kStoredKidScene = R"({
  "scene": "wyb_defender",
  "enabled": true,
  "addon": "",
  "priority": 2,
  "audit": false,
  "interactive": "disabled",
  "third_party": false,
  "version": 3,
  "modules": {
    "kidctl": {
      "type": "kidctl",
      "enabled": true,
      "interactive": "notice",
      "modules": {},
      "rules": [],
      "variables": [
        {
          "name": "policy",
          "value": {
            "type": "kid",
            "value": {
              "policy": [
                {
                  "subject": "/usr/bin/viewer",
                  "user": "alice",
                  "object": "/home/alice/图片",
                  "permission": [
                    "read",
                    "write"
                  ]
                },
                {
                  "subject": "org-game_1",
                  "user": "alice",
                  "object": "FOLDER",
                  "permission": [
                    "read"
                  ]
                }
              ],
              "app": [
                {
                  "path": "/usr/bin/viewer"
                },
                {
                  "package": {
                    "name": "org-game_1",
                    "readable_name": "Game",
                    "package_type": "app"
                  }
                }
              ],
              "resource": [
                "/home/alice/图片",
                "/srv/data",
                "FOLDER"
              ],
              "device": [
                {
                  "subject": "org-game_1",
                  "uid": 1001,
                  "object": "microphone"
                }
              ]
            }
          }
        }
      ],
      "addon": ""
    }
  }
})";

std::string stored_kid_scene(const std::string& folder) {
  std::string text = kStoredKidScene;
  for (auto at = text.find("FOLDER"); at != std::string::npos; at = text.find("FOLDER", at + folder.size()))
    text.replace(at, 6, folder);
  return text;
}

// The scene with the lists of its kid value emptied.
std::string without_kid_entries(const std::string& text) {
  auto policy = scene::read_policy_json(text);
  EXPECT_TRUE(policy);
  *policy->modules["kidctl"].variables[0].value.get_if<scene::VariableKind::Kid>() = scene::Kid{};
  return *scene::write_policy_json(*policy);
}

// The stored scene loaded, its tree pointed at `target` and saved there.
int load_and_save_into(FakeServices& s, const std::string& source, const std::string& target) {
  Tree tree(load_policy(s, source.c_str()), free_migration_records);
  if (tree == nullptr) return -1000;
  std::free(tree->path);
  tree->path = ::strdup(target.c_str());
  return save_policy(s, tree.get());
}

// Every kid entry of a stored scene goes through the tree and back: into a copy
// of the scene nothing changes, and into a copy without kid entries every entry
// comes back in its place.
TEST_F(MigrationSave, StoredKidValueRoundTrips) {
  const std::string stored = stored_kid_scene("/home/alice/docs");
  sandbox::write_file(kTarget, stored);
  ASSERT_TRUE(scene::read_policy_json(stored)) << "the stored text is a scene";
  ASSERT_EQ(*scene::write_policy_json(*scene::read_policy_json(stored)), stored) << "in the writer's form";
  const std::string copy = kRoot + "/copy.json";
  sandbox::write_file(copy, stored);
  ASSERT_EQ(load_and_save_into(s, kTarget, copy), 0) << ::testing::PrintToString(errors());
  EXPECT_EQ(sandbox::read_file(copy), stored);

  sandbox::write_file(copy, without_kid_entries(stored));
  ASSERT_EQ(load_and_save_into(s, kTarget, copy), 0) << ::testing::PrintToString(errors());
  EXPECT_EQ(sandbox::read_file(copy), stored);
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

// A stored folder longer than a record's 4,095 bytes names nothing that can be
// opened: the load leaves its policy out of the tree (and says so) and the save
// skips the resource, so no policy on a cut folder (another folder) is ever
// stored. A folder of exactly 4,095 bytes goes through.
TEST_F(MigrationSave, StoredFoldersTooLongForARecordAreNeverStoredCut) {
  const std::string copy = kRoot + "/copy.json";
  const std::string fits = "/home/alice/" + std::string(4083, 'f');
  ASSERT_EQ(fits.size(), 4095u);
  const std::string stored_fits = stored_kid_scene(fits);
  sandbox::write_file(kTarget, stored_fits);
  sandbox::write_file(copy, without_kid_entries(stored_fits));
  ASSERT_EQ(load_and_save_into(s, kTarget, copy), 0) << ::testing::PrintToString(errors());
  EXPECT_EQ(sandbox::read_file(copy), stored_fits);
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());

  const std::string too_long = fits + "xxxxx";
  const std::string stored = stored_kid_scene(too_long);
  sandbox::write_file(kTarget, stored);
  sandbox::write_file(copy, stored);
  ASSERT_EQ(load_and_save_into(s, kTarget, copy), 0) << ::testing::PrintToString(errors());
  EXPECT_EQ(sandbox::read_file(copy), stored);

  const std::size_t seen = errors().size();
  sandbox::write_file(copy, without_kid_entries(stored));
  ASSERT_EQ(load_and_save_into(s, kTarget, copy), 0) << ::testing::PrintToString(errors());
  auto merged = scene::read_policy_json(*sandbox::read_file(copy));
  ASSERT_TRUE(merged);
  const scene::Kid& kid = *merged->modules["kidctl"].variables[0].value.get_if<scene::VariableKind::Kid>();
  EXPECT_EQ(kid.resource, (std::vector<std::string>{"/home/alice/图片", "/srv/data"}));
  ASSERT_EQ(kid.policy.size(), 1u);
  EXPECT_EQ(kid.policy[0].object, "/home/alice/图片");
  const auto all = errors();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), (std::vector<std::string>{
                          "kid policy 1 left out of the migration tree: a text longer than 4095 bytes",
                          "skip migrated kid resource '" + too_long +
                              "': invalid parameter kid folder is 4100 bytes long, longer than 4095 bytes"}));
}

// A list value the generated policy cannot hold (put there by hand) is carried
// by the tree but not merged into a scene that lacks it: the copy lacks it, the
// save still answers 0, and the one log line is the only trace. A scene that
// lists it already keeps it, without a line.
TEST_F(MigrationSave, ListValuesThePolicyCannotHoldStayOutWithTheirLineAlone) {
  scene::Policy hand_edited = migration_scene();
  hand_edited.modules["netctl"].variables[0] =
      text_list("netctl_path_list", scene::VariableKind::Path, {"/usr/bin/curl", "/usr/bin/hand\nedit"});
  // Without the device module, whose listed items would each leave a line when
  // merged into a scene that lists them.
  hand_edited.modules.erase("devctl");
  sandbox::write_file(kTarget, *scene::write_policy_json(hand_edited));
  scene::Policy without_devices = migration_scene();
  without_devices.modules.erase("devctl");
  const std::string copy = kRoot + "/copy.json";
  sandbox::write_file(copy, *scene::write_policy_json(without_devices));
  ASSERT_EQ(load_and_save_into(s, kTarget, copy), 0) << ::testing::PrintToString(errors());
  auto merged = scene::read_policy_json(*sandbox::read_file(copy));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged->modules["netctl"].find_variable("netctl_path_list")->value.text_list(),
            scene::TextList{"/usr/bin/curl"});
  EXPECT_EQ(errors(), std::vector<std::string>{"value refused, the policy cannot hold it: /usr/bin/hand\\nedit"});

  // Saved into the scene it was loaded from, the value is listed already: it
  // stays, and no line says it was left out.
  ASSERT_EQ(load_and_save_into(s, kTarget, kTarget), 0) << ::testing::PrintToString(errors());
  auto same = scene::read_policy_json(*sandbox::read_file(kTarget));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same->modules["netctl"].find_variable("netctl_path_list")->value.text_list(),
            (scene::TextList{"/usr/bin/curl", "/usr/bin/hand\nedit"}));
  EXPECT_EQ(errors(), std::vector<std::string>{"value refused, the policy cannot hold it: /usr/bin/hand\\nedit"})
      << "the line of the first save alone";
}

// A save killed at any point leaves the old file or the new one, never a mix.
TEST_F(MigrationSave, KilledSavesLeaveTheOldOrTheNewFile) {
  CStrings c;
  FilectlMigrationRecord file{};
  file.file_protect_list = c.list({"/new/a", "/new/b"});
  file.file_protect_list_count = 2;
  root.filectl = &file;
  ASSERT_EQ(save(kTarget), 0);
  const std::string merged = *sandbox::read_file(kTarget);
  ASSERT_TRUE(merged != original);

  // One save in a child process, killed after `delay` unless it ended before;
  // whether it ended by itself.
  auto run_one = [&](std::optional<std::chrono::microseconds> delay) {
    EXPECT_TRUE(fs::write_file_atomic(kTarget, original));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(save(kTarget) == 0 ? 0 : 1);
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto now = sandbox::read_file(kTarget);
    EXPECT_TRUE(now == original || now == merged)
        << "partial file after a kill at " << (delay ? delay->count() : -1) << "us";
    return WIFEXITED(status);
  };
  // How long one save takes from the fork on, so that the kills spread over it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_one(std::nullopt));
  const auto one =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::int64_t> delay(0, one + one / 4);
  int finished = 0, killed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i)
    (run_one(std::chrono::microseconds(delay(random))) ? finished : killed)++;
  EXPECT_GT(killed, 0);
  std::printf("one save: %lld us; kills during a save: %d, saves finished: %d\n", static_cast<long long>(one), killed,
              finished);
}

}  // namespace
}  // namespace pexar::migration
