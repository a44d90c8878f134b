// SaveAddon and UpdateExectlStrategyState against the sandbox's framework tree,
// the device-control stand-in and /etc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <pexar/sandbox/testkit.hpp>

#include <pexar/daemon/devctl_calls.hpp>

#include "direct_call.hpp"
#include <pexar/scene/addon_record.hpp>

namespace pexar::daemon::testing {
namespace {

namespace stdfs = std::filesystem;

// Root under which SaveAddon accepts targets; tests join names onto it, and the trailing slash
// matters, since the same text without it is among the refused paths below.
const std::string kZorv = "/sys/kernel/security/zorv/";
const std::string kDeliver = "/sys/kernel/security/zorv/pexar_devctl/policy_deliver";
// Values of SaveAddon's second argument; 3 lies outside them and is refused.
constexpr std::uint32_t kAdd = 0, kRemove = 1, kUpdate = 2;

// The record is built from 0x1234, 0x5678 and serial "SN 1"; kUsbArgs is the line the
// device-control library journals for it, with those numbers in decimal as pid=4660 and vid=22136
// and the space escaped as \s.
bus::Bytes usb_record(std::int32_t action = 1, std::int32_t perm = 0) {
  auto r = scene::new_pvid_addon_record(action, perm, 0x1234, 0x5678, "SN 1");
  return bus::Bytes(r.bytes.begin(), r.bytes.end());
}
const std::string kUsbArgs =
    "action=1 sub=0 kind=1 perm=0 reserved=0000000000000000 pid=4660 vid=22136 name=SN\\s1 tail=zero";

class SaveAddonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with an empty delivery file, so a later empty read proves that nothing was
    // delivered.
    sb::write_file(kDeliver, "");
    reset_standins();
  }
  // Returns only the numeric reply code of one SaveAddon call, with path, action and record as its
  // arguments.
  static std::int32_t save(const std::string& path, std::uint32_t action, const bus::Bytes& data) {
    return code_of(call("SaveAddon", {path, action, data}));
  }
};

// Add and Update both journal the same two library calls, add then update, and the delivery file
// then holds exactly the record's bytes.
TEST_F(SaveAddonTest, ActionsCallTheLibraryAndDeliverTheRecord) {
  EXPECT_EQ(save(kDeliver, kAdd, usb_record()), 0);
  EXPECT_EQ(calls_of("libzorv_devctl"),
            (std::vector<std::string>{"devctl_add_perm " + kUsbArgs, "devctl_update_perm " + kUsbArgs}));
  auto delivered = sb::read_file(kDeliver);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(bus::Bytes(delivered->begin(), delivered->end()), usb_record());

  // Clearing the journal limits the next check to this call's lines.
  sb::clear_journal();
  EXPECT_EQ(save(kDeliver, kUpdate, usb_record()), 0);
  EXPECT_EQ(calls_of("libzorv_devctl"),
            (std::vector<std::string>{"devctl_add_perm " + kUsbArgs, "devctl_update_perm " + kUsbArgs}));

  // Remove goes by the argument, whatever the record's own action field says.
  sb::clear_journal();
  EXPECT_EQ(save(kDeliver, kRemove, usb_record(1)), 0);
  EXPECT_EQ(calls_of("libzorv_devctl"), std::vector<std::string>{"devctl_remove_perm " + kUsbArgs});
}

TEST_F(SaveAddonTest, EitherFailingCallRefusesTheRecord) {
  struct Case {
    std::uint32_t action;
    std::vector<int> add, update, remove;
    // How many library functions the action calls: add and update for Add or Update, remove alone
    // for Remove.
    std::size_t calls;
  };
  // The first case shows that the update call is still made after the add call fails, because two
  // calls are journalled; every case with a negative result replies 4, even when the two results
  // sum to 0.
  const std::vector<Case> cases = {
      {kAdd, {-1}, {0}, {0}, 2},
      {kAdd, {0}, {-2}, {0}, 2},
      {kUpdate, {1}, {-1}, {0}, 2},  // results that add up to 0 are still two failures
      {kAdd, {-5}, {5}, {0}, 2},
      {kRemove, {0}, {0}, {-2}, 1},
  };
  for (const auto& c : cases) {
    // Resetting before scripting keeps results scripted in an earlier case from carrying over.
    reset_standins();
    sb::script_result("devctl_add_perm", c.add);
    sb::script_result("devctl_update_perm", c.update);
    sb::script_result("devctl_remove_perm", c.remove);
    EXPECT_EQ(save(kDeliver, c.action, usb_record()), 4) << c.action;
    EXPECT_EQ(calls_of("libzorv_devctl").size(), c.calls) << c.action;
    EXPECT_EQ(sb::read_file(kDeliver), "") << "target untouched";
  }
}

TEST_F(SaveAddonTest, RefusedPathsAndRecordsCallNothing) {
  // Each path is refused with 4: the root without its slash, a .. component anywhere, a sibling
  // directory sharing the prefix, a file outside the root and a relative path.
  const std::vector<std::string> paths = {
      "/sys/kernel/security/zorv",  // 25 bytes, no closing slash
      "/sys/kernel/security/zorv/../zorv/pexar_devctl/policy_deliver",
      "/sys/kernel/security/zorv/pexar_devctl/..",
      "/sys/kernel/security/zorvx/policy_deliver",
      "/etc/pexar-scene/config.json",
      "pexar_devctl/policy_deliver",
  };
  for (const auto& p : paths) EXPECT_EQ(save(p, kAdd, usb_record()), 4) << p;

  std::vector<bus::Bytes> records;
  for (std::size_t size : {0, 287, 289}) {
    auto b = usb_record();
    b.resize(size);
    records.push_back(b);
  }
  // Each pair overwrites one byte of a valid record to give a value the parser must refuse;
  // offsets 4 and 8 hold sub and kind, as the loop below shows.
  for (auto [offset, value] : std::vector<std::pair<std::size_t, std::uint8_t>>{
           {0, 0}, {0, 3}, {8, 0}, {8, 3}, {12, 1}, {12, 4}, {4, 1}, {16, 1}, {19, 0x80}}) {
    auto b = usb_record();
    b[offset] = value;
    records.push_back(b);
  }
  // With perm -1, kind 2 paired with sub 0 or with sub 3 is refused.
  for (auto [sub, kind] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 2}, {3, 2}}) {
    auto b = usb_record(1, -1);
    b[4] = sub;
    b[8] = kind;
    records.push_back(b);
  }
  // An action outside Add, Remove, Update.
  EXPECT_EQ(save(kDeliver, 3, usb_record()), 4);
  // The index is printed so that a failing record can be found in the list.
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(save(kDeliver, kAdd, records[i]), 4) << i;
  // Validation comes before any device-control call and before the write, so across all these
  // refusals the journal stays empty and nothing is delivered.
  EXPECT_TRUE(calls_of("libzorv_devctl").empty());
  EXPECT_EQ(sb::read_file(kDeliver), "");
}

TEST_F(SaveAddonTest, TargetIsNeverCreatedNorReachedThroughALink) {
  stdfs::create_directories(kZorv + "real");
  sb::write_file(kZorv + "real/file", "keep");
  ::symlink((kZorv + "real/file").c_str(), (kZorv + "link").c_str());
  ::symlink((kZorv + "real").c_str(), (kZorv + "dirlink").c_str());
  // Every target fails only at the write: the record passes, the library calls are made, and the
  // reply is 1, not the 4 of a refused argument.
  const std::vector<std::string> targets = {
      kZorv + "pexar_devctl/missing",  // not created
      kZorv + "link",                  // a link in the last component
      kZorv + "dirlink/file",          // a link on the way
      kZorv,                           // a directory
  };
  for (const auto& t : targets) {
    // Cleared for each target so that the count of 2 belongs to this round.
    sb::clear_journal();
    EXPECT_EQ(save(t, kAdd, usb_record()), 1) << t;
    EXPECT_EQ(calls_of("libzorv_devctl").size(), 2u) << "the record was applied first: " << t;
  }
  // The write neither created the missing file nor changed the file behind the links.
  EXPECT_FALSE(stdfs::exists(kZorv + "pexar_devctl/missing"));
  EXPECT_EQ(sb::read_file(kZorv + "real/file"), "keep");
}

// A target that takes no data (a full device) fails the write: the reply is 1 and
// the cause is logged.
TEST_F(SaveAddonTest, AWriteTheTargetRefusesIsAnIoError) {
  const std::string full = kZorv + "full";
  sb::write_file(full, "");
  // A bind mount of /dev/full makes every write to this path fail with ENOSPC, error 28, which is
  // the cause in the expected log line.
  ASSERT_EQ(::mount("/dev/full", full.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  pexar::sandbox::SyslogCatcher log;
  const std::int32_t reply = save(full, kAdd, usb_record());
  ::umount2(full.c_str(), MNT_DETACH);
  EXPECT_EQ(reply, 1);
  EXPECT_EQ(calls_of("libzorv_devctl").size(), 2u) << "the record was applied first";
  bool logged = false;
  for (const auto& l : log.lines())
    logged = logged || l.message == "failed to write addon data: No space left on device (os error 28)";
  EXPECT_TRUE(logged);
}

// A device-control call that never returns (the stand-in reading its scripted
// result from a pipe nobody writes) fails after its wait; until it returns, the
// function is not called again and SaveAddon refuses the record at once.
TEST_F(SaveAddonTest, ADeviceControlCallThatNeverReturnsFailsAfterItsWait) {
  // From here on, remove_perm's result does not arrive until release_result.
  block_result("devctl_remove_perm");
  auto record = scene::parse_addon_record(usb_record());
  ASSERT_TRUE(record);
  const auto wait = std::chrono::milliseconds(50);
  // Both calls come back after the 50 ms wait with kPlatformCallDidNotReturn; only the first is
  // actually made, as the single journal line below shows.
  EXPECT_EQ(call_devctl("test", DevctlCall::Remove, *record, wait), kPlatformCallDidNotReturn);
  EXPECT_EQ(call_devctl("test", DevctlCall::Remove, *record, wait), kPlatformCallDidNotReturn);
  // SaveAddon meets the same pending call and refuses the record with 4 before writing anything.
  EXPECT_EQ(save(kDeliver, kRemove, usb_record()), 4);
  // The call left behind writes its journal line on its own thread, which may
  // not have begun within the wait; the later ones were refused without a thread.
  sb::await_journal("libzorv_devctl devctl_remove_perm");
  EXPECT_EQ(calls_of("libzorv_devctl"), std::vector<std::string>{"devctl_remove_perm " + kUsbArgs});
  EXPECT_EQ(sb::read_file(kDeliver), "") << "target untouched";

  release_result("devctl_remove_perm", "0\n");  // the call returns
  // Retried every millisecond, up to 20000 times, because the left-behind call finishes on its own
  // thread some time after its result is released.
  int again = kPlatformCallDidNotReturn;
  for (int i = 0; i < 20000 && again == kPlatformCallDidNotReturn; ++i) {
    again = call_devctl("test", DevctlCall::Remove, *record);
    if (again == kPlatformCallDidNotReturn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(again, -ENOENT) << "the call is made again: the device had no permission to remove";
}

// UpdateExectlStrategyState writes only the exact path /etc/vdexectl/.control and never creates
// its directory.
TEST(StrategyStateTest, OnlyTheStateFileIsWritten) {
  const std::string kState = "/etc/vdexectl/.control";
  ASSERT_EQ(code_of(call("UpdateExectlStrategyState", {kState, std::string("x")})), 1)
      << "no /etc/vdexectl: nothing created";
  EXPECT_FALSE(stdfs::exists("/etc/vdexectl"));

  stdfs::create_directories("/etc/vdexectl");
  // Each spelling differs in text from the state path, though some name the same file, and each is
  // refused with 4, as is the empty path.
  for (const std::string bad : {"/etc/vdexectl/.control/", "/etc/vdexectl/./.control", "/etc/vdexectl//.control",
                                "/etc/vdexectl/.controlx", "/etc/vdexectl/../vdexectl/.control", ""}) {
    EXPECT_EQ(code_of(call("UpdateExectlStrategyState", {bad, std::string("x")})), 4) << bad;
  }
  EXPECT_FALSE(stdfs::exists(kState));
  // Contents are written verbatim, including an empty string, which leaves an empty file.
  EXPECT_EQ(code_of(call("UpdateExectlStrategyState", {kState, std::string("1 2 3")})), 0);
  EXPECT_EQ(sb::read_file(kState), "1 2 3");
  EXPECT_EQ(code_of(call("UpdateExectlStrategyState", {kState, std::string()})), 0);
  EXPECT_EQ(sb::read_file(kState), "");
  // A link at the state file is replaced, never written through.
  sb::write_file("/etc/vdexectl/other", "keep");
  ::unlink(kState.c_str());
  ::symlink("/etc/vdexectl/other", kState.c_str());
  // The call replies 1, and the file the link points to keeps its content.
  EXPECT_EQ(code_of(call("UpdateExectlStrategyState", {kState, std::string("new")})), 1);
  EXPECT_EQ(sb::read_file("/etc/vdexectl/other"), "keep");
}

}  // namespace
}  // namespace pexar::daemon::testing
