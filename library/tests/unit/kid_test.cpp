// Kid mode on the in-memory daemon: owners and standard folders, subjects,
// resources, policies, the device blacklist and their listings.
#include <gtest/gtest.h>

#include <cstdlib>

#include <pexar/kidctl/kid.hpp>
#include <pexar/kidctl/records.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>

#include "fake_services.hpp"
#include "kid_scenes.hpp"

namespace pexar::kidctl {
namespace {

using namespace lib::testing;
using scene::KidPermission;
using scene::KidPolicy;
using P = KidPermission;

// Every export in the fixture reads and saves the kid scene under this file name.
const std::string kScene(lib::kDefaultSceneFile);
// This is the order a listing reports permissions in, checked at the end of
// ListingForTheCallingUser. Unlike mask decoding, it puts Delete before Rename.
const std::vector<P> kAll{P::Read, P::Write, P::Delete, P::Rename, P::Execute};

// alice's five standard folders, used to predict the rows a listing adds for folders that have no
// policy.
std::vector<std::string> alice_folders() { return build_kid_dir_paths("alice"); }

// ---- owners and standard folders ----

TEST(KidOwners, OwnerOfAFolderPath) {
  struct Case {
    const char* path;
    std::optional<std::string> owner;
  };
  // Each row pins kid_resource_owner exactly. The owner is the name after /home or is root, and a
  // path naming only the home itself has none. "/home//x" gives an empty owner, and "/root/a/b"
  // has none while "/root/a/b/c" and "/root/a/" do.
  const Case cases[] = {
      {"/root/x", "root"},          {"/root/a/b/c", "root"}, {"/root/a/b", std::nullopt},
      {"/root/a/", "root"},         {"/root/", std::nullopt}, {"/root", std::nullopt},
      {"/home/u/x", "u"},           {"/home/u", std::nullopt}, {"/home/u/", std::nullopt},
      {"/home/u/x/y/", "u"},        {"/home//x", ""},          {"/tmp/x", std::nullopt},
      {"/homeless/u/x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kid_resource_owner(c.path), c.owner) << c.path;
}

TEST(KidOwners, StandardFoldersOfAUser) {
  EXPECT_EQ(build_kid_dir_paths("root"),
            (std::vector<std::string>{"/root/图片", "/root/文档", "/root/桌面", "/root/音乐", "/root/视频"}));
  EXPECT_EQ(build_kid_dir_paths("alice"),
            (std::vector<std::string>{"/home/alice/图片", "/home/alice/文档", "/home/alice/桌面", "/home/alice/音乐",
                                      "/home/alice/视频"}));
  // The user name is compared exactly, so "Root" is not root and its folders go under /home.
  EXPECT_EQ(build_kid_dir_paths("Root").front(), "/home/Root/图片");  // exact comparison
}

// ---- the exports ----

class Kid : public ::testing::Test {
 protected:
  // Each test starts with a global scene, the default scene with an empty kid value and box data,
  // and uid 1000 known as alice. Policy owners and listings rely on that user.
  void SetUp() override {
    s.scenes[std::string(lib::kGlobalSceneFile)] = lib::testing::global_scene(false);
    s.scenes[kScene] = lib::testing::kid_box_scene();
    s.users[1000] = "alice";
  }
  // Tests seed and inspect the kid value through this reference, so it expects the first kidctl
  // variable to hold a Kid value.
  scene::Kid& kid() { return *s.scenes[kScene].modules["kidctl"].variables[0].value.get_if<scene::VariableKind::Kid>(); }
  // The audit records sent, as "<level> <op> | <object>".
  std::vector<std::string> audits() const {
    std::vector<std::string> out;
    for (const auto& a : s.audits) out.push_back(std::to_string(a.level) + " " + a.op + " | " + a.obj);
    return out;
  }
  // The scene written, then its policy text.
  bool saved() const { return s.called("SaveJson " + kScene) && s.called("SavePolicy "); }
  // Nothing written at all.
  bool nothing_saved() const { return !s.called("SaveJson") && !s.called("SavePolicy"); }
  // Clearing recorded calls and audits lets later checks of called(), audits() and nothing_saved()
  // see only the calls that follow.
  void forget() {
    s.events.clear();
    s.audits.clear();
  }
  FakeServices s;
};

// Return codes across these tests are: 0 for success, -1 for a refused argument, -2 for already
// present, -3 for not present, -4 for a refused caller, -100 for a library error, and 1 for plain
// messages. Audits carry level 1 on success and 3 on failure.
TEST_F(Kid, SubjectsAddedRemovedAndListed) {
  const auto viewer = subject_record(2, "viewer", "Viewer", 3);
  EXPECT_EQ(add_kid_subject(s, &viewer), 0);
  EXPECT_EQ(kid().app, std::vector<scene::App>{package("viewer", "Viewer", scene::PackageType::App)});
  EXPECT_TRUE(s.section_marked("kidctl"));
  EXPECT_EQ(audits(), std::vector<std::string>{"1 Add | kidctl subject"});

  // The same package with another readable name is the same subject.
  forget();
  const auto again = subject_record(2, "viewer", "Other", 2);
  // Packages match by name alone, so this is a duplicate. It returns -2, saves nothing, keeps the
  // stored readable name and sends a level-3 audit.
  EXPECT_EQ(add_kid_subject(s, &again), -2);
  EXPECT_EQ(std::get<scene::AppPackage>(kid().app[0].value).readable_name, "Viewer");
  EXPECT_TRUE(nothing_saved());
  EXPECT_EQ(audits(), std::vector<std::string>{"3 Add | kidctl subject"});
  EXPECT_EQ(s.audits[0].msg,
            "failed to add kid app, operation failed");
  const auto path = subject_record(1, "viewer");
  EXPECT_EQ(add_kid_subject(s, &path), 0);  // a path of the same name is another subject

  // The sentinel -7 shows that the call writes the count.
  int count = -7;
  auto* records = get_kid_subject(s, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(records[0].subject_type, 2);
  EXPECT_STREQ(records[0].readable_name, "Viewer");
  EXPECT_EQ(records[0].package_type, 3);
  EXPECT_EQ(records[1].subject_type, 1);
  std::free(records);

  // Removal by name: type 2 removes the package whatever its readable name and type.
  EXPECT_EQ(remove_kid_subject(s, "viewer", 2), 0);
  EXPECT_EQ(kid().app, std::vector<scene::App>{path_app("viewer")});
  // The package is already gone, so a second removal reports -3.
  EXPECT_EQ(remove_kid_subject(s, "viewer", 2), -3);
  EXPECT_EQ(remove_kid_subject(s, "viewer", 1), 0);
  count = -7;
  // An empty subject list gives nullptr with count 0, not an error code.
  EXPECT_EQ(get_kid_subject(s, &count), nullptr);
  EXPECT_EQ(count, 0);
}

// Removing a subject leaves the policies and device entries that name it.
TEST_F(Kid, RemovingASubjectLeavesItsPoliciesAndDevices) {
  kid().app = {package("viewer")};
  kid().policy = {KidPolicy{"viewer", "alice", "/home/alice/x", {}}};
  kid().device = {scene::DeviceBlacklist{"viewer", 1000, scene::DeviceResource::Camera}};
  EXPECT_EQ(remove_kid_subject(s, "viewer", 2), 0);
  EXPECT_TRUE(kid().app.empty());
  EXPECT_EQ(kid().policy.size(), 1u);
  EXPECT_EQ(kid().device.size(), 1u);
}

TEST_F(Kid, RemovingAPolicyOrADeviceEntryListsItsSubject) {
  const auto viewer = subject_record(2, "viewer", "Viewer", 3);
  kid().policy = {KidPolicy{"viewer", "alice", "/home/alice/x", {}}};
  kid().device = {scene::DeviceBlacklist{"viewer", 1000, scene::DeviceResource::Camera}};
  // Removing a policy adds its subject and resource to their lists. The subject is listed with its
  // name as readable name and type App, not the record's "Viewer" and type.
  EXPECT_EQ(remove_kid_policy(s, &viewer, "/home/alice/x"), 0);
  EXPECT_EQ(kid().app, std::vector<scene::App>{package("viewer", "viewer", scene::PackageType::App)});
  EXPECT_EQ(kid().resource, std::vector<std::string>{"/home/alice/x"});
  kid().app.clear();
  // Removing a device entry also lists the subject, this time keeping the record's readable name.
  // The app list was cleared first so that this addition is visible on its own.
  EXPECT_EQ(remove_device_blacklist(s, &viewer, 1, 1000), 0);
  EXPECT_EQ(kid().app, std::vector<scene::App>{package("viewer", "Viewer", scene::PackageType::App)});
}

// Each argument failure returns before the scene is loaded and sends no audit. Names and resources
// that are not UTF-8 return 1 rather than -1.
TEST_F(Kid, ArgumentFailuresSendNoAuditRecord) {
  const auto refused = subject_record(1, "/usr/bin/my viewer");
  const auto fine = subject_record(2, "viewer", "", 3);
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  const Case cases[] = {
      {"NULL subject", [&] { return add_kid_subject(s, nullptr); }, -1},
      {"refused subject", [&] { return add_kid_subject(s, &refused); }, -1},
      {"NULL name", [&] { return remove_kid_subject(s, nullptr, 1); }, -1},
      {"subject type 3", [&] { return remove_kid_subject(s, "viewer", 3); }, -1},
      {"name not UTF-8", [&] { return remove_kid_subject(s, "v\xff", 1); }, 1},
      {"NULL resource", [&] { return add_kid_resource(s, nullptr); }, -1},
      {"resource not UTF-8", [&] { return remove_kid_resource(s, "/home/a/\xc3"); }, 1},
      {"NULL policy subject", [&] { return add_kid_policy(s, nullptr, "/home/alice/x", 1); }, -1},
      {"NULL policy resource", [&] { return remove_kid_policy(s, &fine, nullptr); }, -1},
      {"policy resource not UTF-8", [&] { return add_kid_policy(s, &fine, "/home/\xff", 1); }, 1},
      {"NULL device subject", [&] { return add_device_blacklist(s, nullptr, 1, 1000); }, -1},
  };
  for (const auto& c : cases) {
    forget();
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_TRUE(s.audits.empty()) << c.what;
    EXPECT_FALSE(s.called("LoadJson " + kScene)) << c.what;
  }
}

TEST_F(Kid, RefusedHostAndRefusedSceneFile) {
  // This program name together with LD_PRELOAD in the environment makes the caller check refuse a
  // write with -4. A getter then returns nullptr and leaves the count as it was.
  s.program = std::string("/usr/bin/pexar-monitor");
  s.env_names = {"LD_PRELOAD"};
  const auto viewer = subject_record(2, "viewer");
  EXPECT_EQ(add_kid_subject(s, &viewer), -4);
  int count = 5;
  EXPECT_EQ(get_kid_policy(s, &count), nullptr);
  EXPECT_EQ(count, 5);  // untouched
  EXPECT_TRUE(s.logged("permission denied by caller env"));

  // While the sm state is on, kid mode cannot be changed; reading goes on.
  FakeServices sm;
  sm.scenes = s.scenes;
  sm.sm_enabled = true;
  EXPECT_EQ(add_kid_resource(sm, "/home/alice/x"), -4);
  EXPECT_TRUE(sm.audits.empty());
  count = 5;
  EXPECT_EQ(get_kid_resource(sm, &count), nullptr);
  EXPECT_EQ(count, 0);

  // A caller policy that cannot be loaded: its code goes to the count.
  FakeServices broken;
  broken.scenes = s.scenes;
  // With callers reset, the caller policy cannot be loaded and the getter writes -100 to the
  // count.
  broken.callers.reset();
  count = 5;
  EXPECT_EQ(get_kid_subject(broken, &count), nullptr);
  EXPECT_EQ(count, -100);
  // With no count pointer the getter only returns nullptr.
  EXPECT_EQ(get_kid_subject(s, nullptr), nullptr);  // nowhere to write
}

TEST_F(Kid, KidValueMustBeTheFirstVariableOfKidctl) {
  const auto viewer = subject_record(2, "viewer");
  auto& module = s.scenes[kScene].modules["kidctl"];
  // The kid value is found only as the first kidctl variable. A path list placed before it makes
  // add return -100 with a library error audit, and makes getters write -100.
  module.variables.insert(module.variables.begin(),
                          lib::testing::text_list("folders", scene::VariableKind::Path, {}));
  EXPECT_EQ(add_kid_subject(s, &viewer), -100);
  EXPECT_EQ(s.audits.back().msg, "Error: failed to match kid variable, operation failed");
  int count = 0;
  EXPECT_EQ(get_kid_subject(s, &count), nullptr);
  EXPECT_EQ(count, -100);
  EXPECT_TRUE(s.logged("failed to get all kid apps: Error: failed to match kid variable"));

  // Without a kidctl module, add returns 1 with a plain audit message and saves nothing. A getter
  // still writes -100.
  s.scenes[kScene].modules.erase("kidctl");
  EXPECT_EQ(add_kid_subject(s, &viewer), 1);  // a plain message, not a library error kind
  EXPECT_EQ(s.audits.back().msg, "module not found, operation failed");
  EXPECT_TRUE(nothing_saved());
  count = 0;
  EXPECT_EQ(get_kid_subject(s, &count), nullptr);
  EXPECT_EQ(count, -100) << "a getter writes -100 all the same";
}

TEST_F(Kid, ResourcesAddedAsGivenAndCheckedForAnOwner) {
  struct Case {
    const char* path;
    int code;
  };
  // Resources are kept as the exact text given, so the forms with and without a trailing slash are
  // two entries and a repeat gives -2. Every call sends exactly one audit, and a path without an
  // owner fails with -100 before the scene is loaded.
  const Case cases[] = {
      {"/home/alice/图片/", 0}, {"/home/alice/图片", 0},  // compared by exact text
      {"/home/alice/图片", -2}, {"/root/图片", 0},      {"/root/a/b/c", 0},
      {"/home/alice//My Music", 0},  // owner after "//" is folded; blanks are not checked here
      {"/home/alice", -100},    {"/home/alice/", -100}, {"/tmp/x", -100}, {"/root/a/b", -100},
      {"/home/alice//", -100},  // the owner is looked for after "//" is folded and the trailing '/' cut
  };
  for (const auto& c : cases) {
    forget();
    EXPECT_EQ(add_kid_resource(s, c.path), c.code) << c.path;
    EXPECT_EQ(s.audits.size(), 1u) << c.path;
    if (c.code == -100) {
      EXPECT_EQ(s.audits[0].msg, "Error: invalid resource format, operation failed");
      EXPECT_FALSE(s.called("LoadJson " + kScene)) << "the owner is checked before the scene is loaded";
    }
  }
  // Only the accepted resources are stored, in the order they were added.
  EXPECT_EQ(kid().resource, (std::vector<std::string>{"/home/alice/图片/", "/home/alice/图片", "/root/图片",
                                                      "/root/a/b/c", "/home/alice//My Music"}));
  int count = 0;
  char** list = get_kid_resource(s, &count);
  ASSERT_EQ(count, 5);
  EXPECT_STREQ(list[4], "/home/alice//My Music");
  // String lists are released with free_str_list, given the same count.
  lib::free_str_list(list, count);
}

// A folder of n bytes below alice's home, made of three-byte characters (so it
// has about a third as many characters as bytes) and one-byte filler.
std::string folder_of_bytes(std::size_t n) {
  // "/home/alice/" is 12 bytes. Adding three-byte characters while they fit and then padding with
  // 'a' gives exactly n bytes: 4095 is 12 + 3 × 1361 with no padding, and 4096 leaves one 'a'.
  std::string path = "/home/alice/";
  while (path.size() + 3 <= n) path += "图";
  path.append(n - path.size(), 'a');
  return path;
}

// A record's folder field holds 4,095 bytes and a NUL: a longer folder is
// refused by both adding exports before anything is loaded, saved or audited.
TEST_F(Kid, FoldersLongerThanARecordCarriesAreRefused) {
  const auto viewer = subject_record(2, "viewer");
  struct Case {
    std::size_t bytes;
    int code;
  };
  // 4095 bytes fit the record field and are accepted; 4096 and 5006 are refused with -1.
  for (const Case c : {Case{4095, 0}, Case{4096, -1}, Case{5006, -1}}) {
    const std::string folder = folder_of_bytes(c.bytes);
    ASSERT_EQ(folder.size(), c.bytes);
    // Counted in characters, every one of these would pass.
    ASSERT_LT(std::count_if(folder.begin(), folder.end(), [](char b) { return (b & 0xC0) != 0x80; }), 4095);
    struct Export {
      const char* name;
      std::function<int()> call;
      std::string line;
    };
    const Export exports[] = {
        {"resource", [&] { return add_kid_resource(s, folder.c_str()); }, "failed to add kid resource: "},
        {"policy", [&] { return add_kid_policy(s, &viewer, folder.c_str(), 0x11); }, "failed to add kid policy: "},
    };
    for (const Export& e : exports) {
      // Resetting the kid value and clearing events lets each export be judged from an empty value
      // with no earlier calls.
      kid() = scene::Kid{};
      forget();
      EXPECT_EQ(e.call(), c.code) << e.name << " " << c.bytes;
      if (c.code == 0) {
        EXPECT_EQ(kid().resource, std::vector<std::string>{folder}) << e.name;
        EXPECT_TRUE(saved()) << e.name;
        EXPECT_EQ(s.audits.size(), 1u) << e.name;
        continue;
      }
      EXPECT_EQ(kid(), scene::Kid{}) << e.name << " " << c.bytes;
      EXPECT_TRUE(nothing_saved()) << e.name << " " << c.bytes;
      EXPECT_FALSE(s.called("LoadJson " + kScene)) << e.name << " " << c.bytes;
      EXPECT_TRUE(s.audits.empty()) << e.name << " " << c.bytes;
      // The refusal is logged with the folder's byte count and the 4095-byte limit.
      EXPECT_TRUE(s.logged(e.line + "invalid parameter kid folder is " + std::to_string(c.bytes) +
                           " bytes long, longer than 4095 bytes"))
          << ::testing::PrintToString(s.syslog());
    }
  }
  // A stored folder of any length can still be removed.
  const std::string long_folder = folder_of_bytes(5006);
  kid().resource = {long_folder};
  kid().policy = {KidPolicy{"viewer", "alice", long_folder, {}}};
  EXPECT_EQ(remove_kid_policy(s, &viewer, long_folder.c_str()), 0);
  EXPECT_EQ(remove_kid_resource(s, long_folder.c_str()), 0);
  EXPECT_TRUE(kid().resource.empty());
}

TEST_F(Kid, RemovingResources) {
  // Two of the three policies are on "/home/alice/x", one of them owned by carol, so removal by
  // text takes both.
  kid().resource = {"/home/alice/x", "/home/bob/y"};
  kid().policy = {KidPolicy{"a", "alice", "/home/alice/x", {}}, KidPolicy{"b", "bob", "/home/bob/y", {}},
                  KidPolicy{"c", "carol", "/home/alice/x", {P::Read}}};
  // A listed resource takes every policy on exactly that text with it.
  EXPECT_EQ(remove_kid_resource(s, "/home/alice/x"), 0);
  EXPECT_EQ(kid().resource, std::vector<std::string>{"/home/bob/y"});
  EXPECT_EQ(kid().policy, (std::vector<KidPolicy>{{"b", "bob", "/home/bob/y", {}}}));

  // An unlisted standard folder of its owner is removed without a change, and saved.
  forget();
  // An unlisted standard folder, even with a trailing slash, is removed as a success. Nothing
  // changes, but the scene is still saved.
  EXPECT_EQ(remove_kid_resource(s, "/home/alice/音乐/"), 0);
  EXPECT_TRUE(saved());
  EXPECT_EQ(remove_kid_resource(s, "/home//alice/视频"), 0);  // alice's, once "//" is folded
  EXPECT_EQ(kid().resource, std::vector<std::string>{"/home/bob/y"});

  forget();
  // An unlisted folder that is not standard gives -3 with a failure audit and a log naming the
  // value, and nothing is saved.
  EXPECT_EQ(remove_kid_resource(s, "/home/alice/Games"), -3);
  EXPECT_EQ(s.audits[0].msg, "failed to remove kid resource, operation failed");
  EXPECT_TRUE(s.logged("failed to remove kid resource: value \"/home/alice/Games\" not exists in kid_resource"));
  EXPECT_TRUE(nothing_saved());
}

TEST_F(Kid, ResourceHoldingANulCannotBeHandedOut) {
  // The second resource is 14 bytes with a NUL at index 12. It cannot become a C string, so the
  // getter writes -100 and returns nullptr.
  kid().resource = {"/home/alice/x", std::string("/home/alice/\0y", 14)};
  int count = 0;
  EXPECT_EQ(get_kid_resource(s, &count), nullptr);
  EXPECT_EQ(count, -100);
}

TEST_F(Kid, PoliciesStoredWithTheFolderOwner) {
  const auto viewer = subject_record(2, "viewer", "Viewer", 3);
  // The owner comes from the folder path, here alice, and mask 0x11 decodes to Read and Write.
  EXPECT_EQ(add_kid_policy(s, &viewer, "/home/alice/图片", 0x11), 0);
  EXPECT_EQ(kid().policy, (std::vector<KidPolicy>{{"viewer", "alice", "/home/alice/图片", {P::Read, P::Write}}}));
  // The subject and the resource are listed with it.
  EXPECT_EQ(kid().app, std::vector<scene::App>{package("viewer", "Viewer")});
  EXPECT_EQ(kid().resource, std::vector<std::string>{"/home/alice/图片"});
  EXPECT_EQ(audits(), std::vector<std::string>{"1 Add | kidctl policy"});

  // Added again: replaced and moved to the end.
  EXPECT_EQ(add_kid_policy(s, &viewer, "/root/a/b/c", 0x10000), 0);
  EXPECT_EQ(add_kid_policy(s, &viewer, "/home/alice/图片", 0x1), 0);
  ASSERT_EQ(kid().policy.size(), 2u);
  EXPECT_EQ(kid().policy[1], (KidPolicy{"viewer", "alice", "/home/alice/图片", {P::Read}}));
  EXPECT_EQ(kid().policy[0].user, "root");

  // Removed: subject and resource stay.
  EXPECT_EQ(remove_kid_policy(s, &viewer, "/home/alice/图片"), 0);
  EXPECT_EQ(kid().policy.size(), 1u);
  EXPECT_EQ(kid().app.size(), 1u);
  EXPECT_EQ(kid().resource.size(), 2u);

  forget();
  // A second removal finds nothing and gives -3, and the log prints the policy that was looked
  // for.
  EXPECT_EQ(remove_kid_policy(s, &viewer, "/home/alice/图片"), -3);
  EXPECT_TRUE(s.logged("failed to remove kid policy: value Policy { subject: \"viewer\", user: \"alice\", object: "
                       "\"/home/alice/图片\", permission: [] } not exists in kid_policy"));
}

TEST_F(Kid, PolicyResourcesAreCheckedBeforeTheSceneIsLoaded) {
  const auto viewer = subject_record(2, "viewer");
  struct Case {
    const char* resource;
    int code;
    const char* audit;
  };
  // Each bad resource gives the same code for add and remove, with one audit per call and no scene
  // load. A path without an owner gives -100; traversal, a blank or an empty path gives -1.
  const Case cases[] = {
      {"/tmp/a", -100, "Error: invalid resource format, operation failed"},
      {"/home/alice/../bob/x", -1, "invalid parameter resource path contains traversal sequence, operation failed"},
      {"/home/alice/My Music", -1, "invalid parameter resource path contains forbidden characters, operation failed"},
      {"", -1, "invalid parameter resource path is empty, operation failed"},
  };
  for (const auto& c : cases) {
    forget();
    EXPECT_EQ(add_kid_policy(s, &viewer, c.resource, 1), c.code) << c.resource;
    EXPECT_EQ(remove_kid_policy(s, &viewer, c.resource), c.code) << c.resource;
    ASSERT_EQ(s.audits.size(), 2u);
    EXPECT_EQ(s.audits[0].msg, c.audit);
    EXPECT_FALSE(s.called("LoadJson " + kScene));
  }
}

TEST_F(Kid, PolicySubjectRecords) {
  // Add converts and checks the record; remove reads the name as it stands.
  const auto refused = subject_record(1, "/usr/bin/my viewer");
  // Add runs the path check, so a path containing a blank is refused. Remove takes the name as it
  // stands and finds the stored policy.
  EXPECT_EQ(add_kid_policy(s, &refused, "/home/alice/x", 1), -1);
  EXPECT_TRUE(s.logged("failed to add kid policy: subject and subject_type mismatch"));
  kid().policy = {KidPolicy{"/usr/bin/my viewer", "alice", "/home/alice/x", {}}};
  EXPECT_EQ(remove_kid_policy(s, &refused, "/home/alice/x"), 0);
  // A program path is a subject of its own kind.
  const auto path = subject_record(1, "/usr/bin/viewer");
  EXPECT_EQ(add_kid_policy(s, &path, "/home/alice/x", 1), 0);
  EXPECT_EQ(kid().policy.back(), (KidPolicy{"/usr/bin/viewer", "alice", "/home/alice/x", {scene::KidPermission::Read}}));
  EXPECT_EQ(kid().app.back(), path_app("/usr/bin/viewer"));

  // Remove still requires a NUL within the name field, valid UTF-8 and subject_type 1 or 2. Each
  // failure gives -1 and its own log line.
  auto no_nul = subject_record(1, "");
  std::memset(no_nul.name, 'a', sizeof no_nul.name);
  EXPECT_EQ(remove_kid_policy(s, &no_nul, "/home/alice/x"), -1);
  EXPECT_TRUE(s.logged("invalid kid policy subject name: Invalid C string format"));
  const auto bad = subject_record(2, "v\xff");
  EXPECT_EQ(remove_kid_policy(s, &bad, "/home/alice/x"), -1);
  EXPECT_TRUE(s.logged("invalid kid policy subject name: UTF-8 conversion failed: invalid utf-8 sequence of 1 bytes "
                       "from index 1"));
  const auto odd = subject_record(4, "viewer");
  EXPECT_EQ(remove_kid_policy(s, &odd, "/home/alice/x"), -1);
  EXPECT_TRUE(s.logged("failed to remove kid policy: subject and subject_type mismatch: subject=viewer, subject_type=4"));
}

TEST_F(Kid, ListingForTheCallingUser) {
  // uid 1000 maps to alice. The listing pairs every subject with every listed resource and with
  // alice's unlisted standard folders.
  s.uid = 1000;
  kid().app = {package("A"), package("B")};
  kid().resource = {"/home/alice/图片", "/home/bob/x"};
  kid().policy = {KidPolicy{"A", "alice", "/home/alice/图片", {P::Execute, P::Read, P::Read}},
                  KidPolicy{"B", "alice", "/home/alice/图片", {P::Write}},
                  KidPolicy{"A", "bob", "/home/bob/x", {P::Write}}};  // bob's, not the caller's
  int count = 0;
  KidPolicyRecord* records = get_kid_policy(s, &count);
  // There are 2 subjects × 6 folders = 12 rows. The 6 folders are the two listed resources plus
  // folders[1] to folders[4], since folders[0] is already listed.
  ASSERT_EQ(count, 12);
  struct Row {
    const char* subject;
    const char* object;
    unsigned mask;
  };
  const auto folders = alice_folders();
  // Masks come only from alice's policies. bob's policy is ignored, so "/home/bob/x" gets 0, and
  // unlisted standard folders get 0x11111. A's {Execute, Read, Read} collapses to 0x10001.
  const Row rows[] = {
      {"A", "/home/alice/图片", 0x10001}, {"A", "/home/bob/x", 0}, {"A", folders[1].c_str(), 0x11111},
      {"A", folders[2].c_str(), 0x11111}, {"A", folders[3].c_str(), 0x11111}, {"A", folders[4].c_str(), 0x11111},
      {"B", "/home/alice/图片", 0x10},    {"B", "/home/bob/x", 0}, {"B", folders[1].c_str(), 0x11111},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_STREQ(records[i].subject, rows[i].subject) << i;
    EXPECT_STREQ(records[i].object, rows[i].object) << i;
    EXPECT_EQ(records[i].permission, rows[i].mask) << i;
    EXPECT_EQ(records[i].subject_type, 2);
  }
  std::free(records);

  // A resource that is a standard folder without a policy is listed once, in place.
  kid().resource = {"/home/bob/x", "/home/alice/音乐"};
  kid().policy.clear();
  const auto b = subject_record(2, "B");
  records = get_kid_policy_by_subject(s, &b, &count);
  ASSERT_EQ(count, 6);
  EXPECT_STREQ(records[1].object, "/home/alice/音乐");
  EXPECT_EQ(records[1].permission, 0x11111u);
  EXPECT_STREQ(records[2].object, folders[0].c_str());
  std::free(records);

  // The canonical order of a listing's permissions.
  kid().policy = {KidPolicy{"B", "alice", "/home/bob/x", {P::Execute, P::Rename, P::Delete, P::Write, P::Read}}};
  auto listed = get_kid_policies(s, kScene, package("B"), "alice");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].permission, kAll);
}

TEST_F(Kid, ListingEdges) {
  // root's standard folders.
  kid().app = {path_app("viewer")};
  kid().resource = {"/root/图片"};
  kid().policy = {KidPolicy{"viewer", "root", "/root/图片", {P::Read}}};
  int count = 0;
  KidPolicyRecord* records = get_kid_policy(s, &count);
  // The listing holds the listed root folder with its Read policy, then root's four other standard
  // folders in build order.
  ASSERT_EQ(count, 5);
  EXPECT_STREQ(records[0].object, "/root/图片");
  EXPECT_EQ(records[0].permission, 0x1u);
  EXPECT_STREQ(records[4].object, "/root/视频");
  std::free(records);

  // No subjects: an empty listing; by subject still lists the folders.
  kid().app.clear();
  count = 9;
  EXPECT_EQ(get_kid_policy(s, &count), nullptr);
  EXPECT_EQ(count, 0);
  const auto v = subject_record(2, "viewer");
  records = get_kid_policy_by_subject(s, &v, &count);
  EXPECT_EQ(count, 5);
  std::free(records);

  // A user without an entry in the user database: nothing, count untouched.
  s.uid = 4242;
  count = 9;
  EXPECT_EQ(get_kid_policy(s, &count), nullptr);
  EXPECT_EQ(count, 9);
  EXPECT_TRUE(s.logged("failed to get caller username: null pwd struct ptr"));
  EXPECT_TRUE(s.logged("failed to get kid policy: username not found"));
  EXPECT_TRUE(s.called("user_name 4242"));

  // A refused or missing subject record.
  s.uid = 0;
  // The package name "a.b" is refused and the count becomes -100. A NULL subject writes -1.
  const auto refused = subject_record(2, "a.b");
  EXPECT_EQ(get_kid_policy_by_subject(s, &refused, &count), nullptr);
  EXPECT_EQ(count, -100);
  EXPECT_TRUE(s.logged("failed to get kid policy: invalid app"));
  count = 9;
  EXPECT_EQ(get_kid_policy_by_subject(s, nullptr, &count), nullptr);
  EXPECT_EQ(count, -1);

  // A scene that cannot be loaded.
  s.scenes.erase(kScene);
  // With no scene file to load, the getter writes -100 and logs the loading step.
  EXPECT_EQ(get_kid_policy(s, &count), nullptr);
  EXPECT_EQ(count, -100);
  EXPECT_TRUE(s.logged("failed to get kid policy: when loading policy"));
}

TEST_F(Kid, DeviceBlacklist) {
  const auto viewer = subject_record(2, "viewer");
  // Device type 1 is Camera and 2 is Microphone. Entries are keyed by subject, uid and device, and
  // a repeated add moves the entry to the end.
  EXPECT_EQ(add_device_blacklist(s, &viewer, 1, 1001), 0);
  EXPECT_EQ(add_device_blacklist(s, &viewer, 2, 1001), 0);
  EXPECT_EQ(add_device_blacklist(s, &viewer, 1, 1001), 0);  // again: moved to the end
  using scene::DeviceResource;
  EXPECT_EQ(kid().device, (std::vector<scene::DeviceBlacklist>{{"viewer", 1001, DeviceResource::Microphone},
                                                               {"viewer", 1001, DeviceResource::Camera}}));
  // The subject is listed from the record: its readable name stays empty and package_type 0 reads
  // as System.
  const scene::App stored{scene::AppPackage{"viewer", "", scene::PackageType::System}};
  EXPECT_EQ(kid().app, std::vector<scene::App>{stored});

  forget();
  // The wrong uid is not found, so the call gives -3 with a level-3 audit and a log line.
  EXPECT_EQ(remove_device_blacklist(s, &viewer, 1, 1002), -3);
  EXPECT_TRUE(s.logged("failed to remove device policy: value DeviceBlacklist { subject: \"viewer\", uid: 1002, "
                       "object: Camera } not exists in device policy"));
  EXPECT_EQ(audits(), std::vector<std::string>{"3 Remove | kidctl device black list"});
  EXPECT_EQ(remove_device_blacklist(s, &viewer, 1, 1001), 0);
  EXPECT_EQ(kid().app.size(), 1u);  // the subject stays

  // Refused arguments change nothing and send no record.
  forget();
  const auto slash = subject_record(2, "/usr/bin/viewer");
  // Device types 0 and 3 and a package name containing '/' are each refused with -1, with no audit
  // and no save.
  EXPECT_EQ(add_device_blacklist(s, &viewer, 0, 1001), -1);
  EXPECT_EQ(remove_device_blacklist(s, &viewer, 3, 1001), -1);
  EXPECT_EQ(add_device_blacklist(s, &slash, 1, 1001), -1);
  EXPECT_TRUE(s.logged("failed to add device blacklist: invalid resource type"));
  EXPECT_TRUE(s.logged("failed to remove device blacklist: invalid resource type"));
  EXPECT_TRUE(s.logged("failed to add device blacklist: invalid app"));
  EXPECT_TRUE(s.audits.empty());
  EXPECT_TRUE(nothing_saved());

  // A path subject with uid 0 is appended directly to show that the listing writes subject type 1
  // and Camera as object 1.
  kid().device.push_back({"/usr/bin/v", 0, scene::DeviceResource::Camera});
  int count = 0;
  auto* records = get_device_blacklist(s, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(records[0].subject_type, 2);
  EXPECT_EQ(records[0].object, 2);
  EXPECT_EQ(records[0].uid, 1001u);
  EXPECT_EQ(records[1].subject_type, 1);
  EXPECT_EQ(records[1].object, 1);
  std::free(records);

  s.scenes.erase(kScene);
  EXPECT_EQ(get_device_blacklist(s, &count), nullptr);
  EXPECT_EQ(count, -100);
  EXPECT_TRUE(s.logged("failed to get kid device blacklist: when loading policy"));
}

TEST_F(Kid, FailedSaveIsReportedWithItsContext) {
  s.reply("SavePolicy", std::int32_t{1});  // "io error"
  // A failed SavePolicy turns a valid add into -100, with an audit naming the saving step.
  EXPECT_EQ(add_kid_resource(s, "/home/alice/x"), -100);
  EXPECT_EQ(s.audits.back().msg, "when saving kid policy, operation failed");
}

}  // namespace
}  // namespace pexar::kidctl
