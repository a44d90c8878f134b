// Kid mode and user boxes end to end: a C program that links the built library
// calls the exports against the real daemon on a private system bus in the
// sandbox; the scene file and the regenerated policy are checked after the calls.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

namespace {

namespace sb = pexar::sandbox;

// The directory holding the sample scene, global and caller files that SetUp copies into the
// sandbox.
const std::string kData = PEXAR_EXPORTS_TEST_DATA;
// The program that makes one export call per run; SetUp also writes this path into the caller
// file's program list.
const std::string kCall = PEXAR_KID_BOX_CALL;

// These are the files checked after the calls: the scene, the policy regenerated from it, and the
// audit log.
const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kPolicy = "/etc/zorv/policy/wyb-defender.json.policy";
const std::string kAuditLog = "/run/zorv-standin/state/audit.log";

// An unreadable file reads as "<missing>". A has() check on it then fails with that text in the
// message instead of throwing.
std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KidBoxOnBus : public pexar::bustest::DaemonOnBusTest {
 protected:
  void SetUp() override {
    // The scene, global and caller files are written before the base fixture's SetUp runs, so they
    // exist when it starts.
    sb::write_file("/etc/pexar-scene/scene/pexar-global.json", file(kData + "/pexar-global.json"));
    sb::write_file(kScene, file(kData + "/kid-box-scene.json"));
    std::string callers = file(kData + "/policy_caller.json");
    // The 14 characters are exactly `"programs": []`. If the sample file lacks that text, find
    // gives npos and replace throws std::out_of_range.
    callers.replace(callers.find("\"programs\": []"), 14, "\"programs\": [\"" + kCall + "\"]");
    sb::write_file("/etc/pexar-scene/policy_caller.json", callers);
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    DaemonOnBusTest::SetUp();
    // The account of uid 1000: the host's, else the sandbox's own.
    user_ = sb::run({"/usr/bin/id", "-nu", "1000"}).out;
    while (!user_.empty() && user_.back() == '\n') user_.pop_back();
    // An ASSERT here ends the test before its body runs when uid 1000 has no account name.
    ASSERT_FALSE(user_.empty());
  }
  void TearDown() override {
    // On failure the captured syslog, scene, policy and daemon output are attached. The daemon
    // part is empty when no daemon is running.
    if (HasFailure()) {
      std::string lines;
      for (const auto& l : syslog_.lines()) lines += "  " + l.raw + "\n";
      ADD_FAILURE() << "syslog:\n" << lines << "scene:\n" << file(kScene) << "\npolicy:\n" << file(kPolicy)
                    << "\ndaemon:\n" << (daemon_ ? daemon_->output() : std::string());
    }
    DaemonOnBusTest::TearDown();
  }

  // Runs one export; answers everything it printed (the result first).
  std::string call(const std::vector<std::string>& args, const sb::RunOptions& options = {}) {
    // argv[0] is the calling program itself, followed by the export name and its arguments.
    std::vector<std::string> argv{kCall};
    argv.insert(argv.end(), args.begin(), args.end());
    last_ = sb::run(argv, options);
    // Status 0 only means the call was made; the program exits with 64 for a bad command line.
    EXPECT_EQ(last_.status, 0) << last_.err;
    return last_.out;
  }
  // std::stoi reads the leading result line and stops at the newline. It throws if the output does
  // not start with a number.
  int code(const std::vector<std::string>& args) { return std::stoi(call(args)); }

  sb::SyslogCatcher syslog_;
  sb::RunResult last_;
  std::string user_;
};

TEST_F(KidBoxOnBus, KidModeEndToEnd) {
  // The subject record's four arguments are subject type 2, name, readable name and package type
  // 3.
  const std::vector<std::string> viewer{"2", "viewer", "Viewer", "3"};
  // Builds the export name, then the viewer record, then the remaining arguments.
  auto with = [&](std::string f, std::vector<std::string> tail) {
    std::vector<std::string> args{std::move(f)};
    args.insert(args.end(), viewer.begin(), viewer.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const std::string folder = "/home/" + user_ + "/图片";
  // Runs the program as uid 1000; the listings below depend on the calling user.
  sb::RunOptions as_user;
  as_user.uid = 1000;

  // Subjects and resources.
  EXPECT_EQ(code(with("add_kid_subject", {})), 0);
  EXPECT_TRUE(has(file(kScene), "\"readable_name\": \"Viewer\",")) << file(kScene);
  EXPECT_TRUE(has(file(kScene), "\"package_type\": \"app\"")) << file(kScene);
  // Adding the same subject a second time answers -2.
  EXPECT_EQ(code(with("add_kid_subject", {})), -2);
  EXPECT_EQ(call({"get_kid_subject"}), "1\n2|viewer|Viewer|3\n");
  EXPECT_EQ(code({"add_kid_resource", folder}), 0);
  // The home directory itself is refused with -100, while paths below it and under /root are
  // accepted.
  EXPECT_EQ(code({"add_kid_resource", "/home/" + user_}), -100);
  EXPECT_EQ(code({"add_kid_resource", "/root/a/b/c"}), 0);
  EXPECT_EQ(call({"get_kid_resource"}), "2\n" + folder + "\n/root/a/b/c\n");

  // A policy: stored with the folder's owner, turned into rules.
  EXPECT_EQ(code(with("add_kid_policy", {folder, "0x11"})), 0);
  EXPECT_TRUE(has(file(kScene), "\"user\": \"" + user_ + "\""));
  EXPECT_TRUE(has(file(kPolicy), "disallow \"" + user_ + "\" \"viewer\" \"" + folder +
                                     "/*\" dir {unlink,rename,exec} if ($kidctl)")) << file(kPolicy);
  EXPECT_TRUE(has(file(kPolicy), "disallow \"" + user_ + "\" \"viewer\" \"" + folder +
                                     "/*\" file {unlink,rename,exec} if ($kidctl)"));
  // A path outside the home gives -100, and a name with a blank gives -1.
  EXPECT_EQ(code(with("add_kid_policy", {"/tmp/x", "1"})), -100);
  EXPECT_EQ(code(with("add_kid_policy", {"/home/" + user_ + "/a b", "1"})), -1);

  // Listings for the calling user: the resources, then the standard folders not listed.
  const std::string home = "/home/" + user_ + "/";
  // Six entries for uid 1000: the two resources, then the four standard folders not already
  // listed. 图片 is absent here because it is a resource. The mask prints via %#x, so 0 shows as
  // "0".
  const std::string listing = "6\n2|viewer|" + folder + "|0x11\n2|viewer|/root/a/b/c|0\n2|viewer|" + home +
                              "文档|0x11111\n2|viewer|" + home + "桌面|0x11111\n2|viewer|" + home +
                              "音乐|0x11111\n2|viewer|" + home + "视频|0x11111\n";
  EXPECT_EQ(call({"get_kid_policy"}, as_user), listing);
  EXPECT_EQ(call(with("get_kid_policy_by_subject", {}), as_user), listing);
  // For root the same folder's mask reads 0, and root's own 图片 is added, for seven entries. Only
  // this prefix is checked.
  const std::string for_root = call({"get_kid_policy"});
  EXPECT_TRUE(has(for_root, "7\n2|viewer|" + folder + "|0\n2|viewer|/root/a/b/c|0\n2|viewer|/root/图片|0x11111\n"))
      << for_root;

  // The device blacklist.
  EXPECT_EQ(code(with("kid_add_device_blacklist", {"1", "1000"})), 0);
  // Object 3 is refused with -1, and only object 1 reaches the camera rule below.
  EXPECT_EQ(code(with("kid_add_device_blacklist", {"3", "1000"})), -1);
  EXPECT_EQ(call({"kid_get_device_blacklist"}), "1\n2|viewer|1|1000|0\n");
  EXPECT_TRUE(has(file(kPolicy), "disallow 1000 \"viewer\" package * camera {use, write} if ($kidctl)"));
  // Removing an entry that was never added answers -3.
  EXPECT_EQ(code(with("kid_remove_device_blacklist", {"2", "1000"})), -3);
  EXPECT_EQ(code(with("kid_remove_device_blacklist", {"1", "1000"})), 0);
  EXPECT_FALSE(has(file(kPolicy), "camera"));

  // Removal: the policy, then the resource, then the subject.
  EXPECT_EQ(code(with("remove_kid_policy", {folder})), 0);
  EXPECT_FALSE(has(file(kPolicy), "{unlink,rename,exec}"));
  EXPECT_EQ(code(with("remove_kid_policy", {folder})), -3);
  EXPECT_EQ(code({"remove_kid_resource", folder}), 0);
  // A standard folder that is not listed still removes with 0, whereas an unknown name gives -3.
  EXPECT_EQ(code({"remove_kid_resource", home + "音乐"}), 0);  // a standard folder, not listed
  EXPECT_EQ(code({"remove_kid_resource", home + "Games"}), -3);
  EXPECT_EQ(code({"remove_kid_subject", "viewer", "2"}), 0);
  // The right name with a different subject type (3) is refused with -1.
  EXPECT_EQ(code({"remove_kid_subject", "viewer", "3"}), -1);
  EXPECT_EQ(call({"get_kid_subject"}), "0\n");
  EXPECT_EQ(call({"get_kid_resource"}), "1\n/root/a/b/c\n");

  // Every change was audited, with its object.
  const std::string audit = file(kAuditLog);
  // Each audit record is level, operation and object separated by tabs, with spaces in the object
  // written as "\s". Level 3 marks the refused calls, such as the duplicate subject and the
  // unknown device entry.
  for (const std::string record : {"1\tAdd\tkidctl\\ssubject", "3\tAdd\tkidctl\\ssubject", "1\tAdd\tkidctl\\sresource",
                                   "1\tAdd\tkidctl\\spolicy", "1\tAdd\tkidctl\\sdevice\\sblack\\slist",
                                   "3\tRemove\tkidctl\\sdevice\\sblack\\slist", "1\tRemove\tkidctl\\spolicy",
                                   "1\tRemove\tkidctl\\sresource", "1\tRemove\tkidctl\\ssubject"})
    EXPECT_TRUE(has(audit, record)) << record << "\n" << audit;
}

TEST_F(KidBoxOnBus, BoxesAndUserProtectionEndToEnd) {
  // Before any set, the attribute reads 1; setting it to 1 answers -2, setting it to 0 succeeds.
  EXPECT_EQ(code({"box_get_attr", "alice", "work"}), 1);
  EXPECT_EQ(code({"box_set_attr", "alice", "work", "1"}), -2);
  EXPECT_EQ(code({"box_set_attr", "alice", "work", "0"}), 0);
  EXPECT_EQ(code({"box_get_attr", "alice", "work"}), 0);
  EXPECT_TRUE(has(file(kPolicy), "strlist ostrel = \"")) << file(kPolicy);
  EXPECT_TRUE(has(file(kPolicy), "disallow * * \"/home/alice/.box/work/.data\" dir {show} if ($boxctl)"));
  EXPECT_EQ(code({"box_set_attr", "root", "b", "1"}), 0);
  EXPECT_TRUE(has(file(kPolicy), "disallow * * \"/root/.box/b/*\" dir {read, write, rename, rmdir, unlink} if ($boxctl)"));
  EXPECT_TRUE(has(file(kScene), "\"username\": \"root\",")) << file(kScene);
  // A user name containing ".." and an attribute value of 2 are both refused with -1.
  EXPECT_EQ(code({"box_set_attr", "a..b", "x", "1"}), -1);
  EXPECT_EQ(code({"box_set_attr", "alice", "x", "2"}), -1);
  EXPECT_EQ(code({"box_remove_box", "root", "b"}), 0);
  EXPECT_FALSE(has(file(kPolicy), "/root/.box/b"));
  // After removal a second remove gives -3, and the getter then answers -4.
  EXPECT_EQ(code({"box_remove_box", "root", "b"}), -3);
  EXPECT_EQ(code({"box_get_attr", "root", "b"}), -4);

  EXPECT_EQ(code({"box_add_user_protect", "carol"}), 0);
  // Adding protection twice, and removing it twice, each answer 0.
  EXPECT_EQ(code({"box_add_user_protect", "carol"}), 0);
  EXPECT_TRUE(has(file(kPolicy), "disallow * * \"/home/carol/.box\" dir {read, write, unlink, rmdir, rename} if ($boxctl)"));
  EXPECT_EQ(code({"box_is_user_protected", "carol"}), 1);
  EXPECT_EQ(code({"box_is_user_protected", "dave"}), 0);
  EXPECT_EQ(code({"box_add_user_protect", "a/b"}), -1);
  EXPECT_EQ(code({"box_remove_user_protect", "carol"}), 0);
  EXPECT_EQ(code({"box_remove_user_protect", "carol"}), 0);
  EXPECT_EQ(code({"box_is_user_protected", "carol"}), 0);
  EXPECT_FALSE(has(file(kPolicy), "/home/carol/.box"));

  const std::string audit = file(kAuditLog);
  // Reads are audited as well, as the Get record with "operation success" shows.
  for (const std::string record : {"3\tAdd\tboxctl", "1\tAdd\tboxctl", "1\tRemove\tboxctl", "3\tRemove\tboxctl",
                                   "1\tGet\tboxctl\toperation\\ssuccess"})
    EXPECT_TRUE(has(audit, record)) << record << "\n" << audit;

  // Without the scene file.
  ASSERT_EQ(::unlink(kScene.c_str()), 0);
  EXPECT_EQ(code({"box_get_attr", "alice", "work"}), -3);
  EXPECT_TRUE(has(file(kAuditLog), "3\tGet\tboxctl\tbox\\slist\\sfailed"));
  EXPECT_EQ(code({"box_set_attr", "alice", "work", "1"}), -100);
  EXPECT_EQ(code({"box_add_user_protect", "carol"}), -100);
  EXPECT_EQ(code({"box_is_user_protected", "carol"}), -100);
}

}  // namespace
