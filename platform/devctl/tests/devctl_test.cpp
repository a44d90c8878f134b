#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "standin/standin.hpp"
#include "zorv/devctl.h"

namespace fs = std::filesystem;

namespace {

class DevctlStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and remove_all clears what a run with
    // the same id left, so each test starts without a state file.
    dir_ = fs::temp_directory_path() / ("devctl-standin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("ZORV_STANDIN_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const std::string& rel) {
    return standin::read_file((dir_ / rel).string()).value_or("<missing>");
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(standin::write_file((dir_ / rel).string(), text));
  }

  static devctl_addon_record usb(int32_t perm, uint32_t pid, uint32_t vid, const char* serial) {
    // Zero-initialising leaves sub_kind 0, as valid() requires for USB, and the reserved bytes and
    // the name padding zero; copying at most 255 bytes keeps the last byte NUL, so the journal
    // shows tail=zero.
    devctl_addon_record r{};
    r.action = DEVCTL_ACTION_ADD;
    r.kind = DEVCTL_KIND_USB;
    r.perm = perm;
    r.pid = pid;
    r.vid = vid;
    std::strncpy(r.name, serial, sizeof r.name - 1);
    return r;
  }
  static devctl_addon_record netcard(int32_t type, const char* name) {
    devctl_addon_record r{};
    r.action = DEVCTL_ACTION_ADD;
    r.sub_kind = type;
    r.kind = DEVCTL_KIND_NETCARD;
    r.perm = DEVCTL_PERM_DISALLOW;
    std::strncpy(r.name, name, sizeof r.name - 1);
    return r;
  }

  fs::path dir_;
};

TEST_F(DevctlStandin, PermissionsAreAddedUpdatedAndRemovedPerDevice) {
  auto disk = usb(DEVCTL_PERM_ALLOW, 0x1234, 0xabcd, "SER 1");
  auto eth = netcard(DEVCTL_NETCARD_WIRED, "eth0");
  ASSERT_EQ(devctl_add_perm(&disk), 0);
  ASSERT_EQ(devctl_add_perm(&eth), 0);
  disk.perm = DEVCTL_PERM_READONLY;
  ASSERT_EQ(devctl_update_perm(&disk), 0);
  // 0x1234 and 0xabcd appear as 4660 and 43981, the space is escaped as \s, and the update changed
  // the USB line in place, ahead of the card added after it.
  EXPECT_EQ(read("state/devctl_perms"),
            "kind=1 sub=0 pid=4660 vid=43981 name=SER\\s1 perm=5\n"
            "kind=2 sub=2 pid=0 vid=0 name=eth0 perm=-1\n");

  disk.perm = DEVCTL_PERM_DISALLOW;  // the same device, whatever the permission
  disk.action = DEVCTL_ACTION_ADD;   // and whatever the record's own action
  ASSERT_EQ(devctl_remove_perm(&disk), 0);
  EXPECT_EQ(devctl_remove_perm(&disk), -ENOENT);
  EXPECT_EQ(devctl_update_perm(&disk), -ENOENT);
  // The device key includes the sub kind, so sub 1 does not match the stored sub 2 line for eth0.
  auto wifi = netcard(DEVCTL_NETCARD_WIRELESS, "eth0");  // another device than the wired eth0
  EXPECT_EQ(devctl_remove_perm(&wifi), -ENOENT);
  EXPECT_EQ(read("state/devctl_perms"), "kind=2 sub=2 pid=0 vid=0 name=eth0 perm=-1\n");

  EXPECT_EQ(read("journal").substr(0, read("journal").find('\n') + 1),
            "libzorv_devctl devctl_add_perm action=1 sub=0 kind=1 perm=0 reserved=0000000000000000 "
            "pid=4660 vid=43981 name=SER\\s1 tail=zero\n");
}

TEST_F(DevctlStandin, InvalidRecordsAreRefusedAndJournaledAsReceived) {
  struct Case {
    const char* what;
    void (*spoil)(devctl_addon_record&);
  } cases[] = {
      {"action 0", [](devctl_addon_record& r) { r.action = 0; }},
      {"action 3", [](devctl_addon_record& r) { r.action = 3; }},
      {"kind 3", [](devctl_addon_record& r) { r.kind = 3; }},
      {"perm 1", [](devctl_addon_record& r) { r.perm = 1; }},
      {"usb with sub kind 1", [](devctl_addon_record& r) { r.sub_kind = 1; }},
      {"netcard with sub kind 0", [](devctl_addon_record& r) { r.kind = 2; }},
  };
  for (const auto& c : cases) {
    // Each case spoils one field of a valid record; the netcard case changes only kind, so the USB
    // sub kind 0 remains.
    auto r = usb(DEVCTL_PERM_ALLOW, 1, 2, "");
    c.spoil(r);
    EXPECT_EQ(devctl_add_perm(&r), -EINVAL) << c.what;
  }
  EXPECT_EQ(devctl_add_perm(nullptr), -EINVAL);
  // Validation comes before the state is read, so none of the refused calls created the file.
  EXPECT_FALSE(fs::exists(dir_ / "state/devctl_perms"));

  auto r = usb(DEVCTL_PERM_ALLOW, 1, 2, "");
  r.reserved[5] = 0x7f;
  std::memset(r.name, 'x', sizeof r.name);
  EXPECT_EQ(devctl_add_perm(&r), 0);  // reserved bytes are not checked, only journaled
  r.name[10] = '\0';
  // With a NUL at index 10 the name is ten x's, a different device from the 256-byte name added
  // above, and the x's after the NUL make the journal report tail=dirty.
  EXPECT_EQ(devctl_update_perm(&r), -ENOENT);
  std::string journal = read("journal");
  EXPECT_NE(journal.find("devctl_add_perm (null)\n"), std::string::npos);
  EXPECT_NE(journal.find("reserved=00000000007f0000 pid=1 vid=2 name=" + std::string(256, 'x') +
                         " tail=unterminated\n"),
            std::string::npos);
  EXPECT_NE(journal.find("name=xxxxxxxxxx tail=dirty\n"), std::string::npos);
}

TEST_F(DevctlStandin, ScriptedResultsAndBrokenStateChangeNothing) {
  auto disk = usb(DEVCTL_PERM_ALLOW, 1, 2, "");
  // Successive calls use successive lines: the first call returns 1 without creating state, and 0
  // lets the second call proceed.
  write("results/devctl_add_perm", "1\n0\n");
  EXPECT_EQ(devctl_add_perm(&disk), 1);
  EXPECT_FALSE(fs::exists(dir_ / "state/devctl_perms"));
  EXPECT_EQ(devctl_add_perm(&disk), 0);
  EXPECT_EQ(read("state/devctl_perms"), "kind=1 sub=0 pid=1 vid=2 name= perm=0\n");

  // from_chars rejects "x", so the file cannot be parsed; the call fails with -EIO and leaves the
  // file as it is.
  write("state/devctl_perms", "kind=1 sub=0 perm=x\n");
  EXPECT_EQ(devctl_remove_perm(&disk), -EIO);
  EXPECT_EQ(read("state/devctl_perms"), "kind=1 sub=0 perm=x\n");
}

}  // namespace
