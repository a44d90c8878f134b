// The device-control exports on stand-in services: argument refusals, the add-on
// records they send, what the getters hand out and what the predicates answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <pexar/devctl/batches.hpp>
#include <pexar/devctl/exports.hpp>
#include <pexar/scene/addon_record.hpp>

#include "devctl_scenes.hpp"

namespace pexar::lib::devctl {
namespace {

using scene::Pvid;
using testing::FakeServices;
using testing::kDevctlScene;
using testing::netcard_item;
using testing::pvid_item;

constexpr const char* kTarget = "/sys/kernel/security/zorv/pexar_devctl/policy_deliver";

// The bytes of a record before its text field, in hex, and the text field up to
// its first NUL (after which every byte must be zero).
std::string head_hex(const std::vector<std::uint8_t>& bytes) {
  // Reads bytes[0..31] with no size check, so each caller first asserts the record is 288 bytes; a
  // space follows every fourth byte but the last, so 32 bytes give eight groups of eight hex
  // digits (71 characters), e.g. bytes 01 00 00 00 give "01000000".
  std::string out;
  // Two hex digits plus the terminating NUL that snprintf writes.
  char b[3];
  for (std::size_t i = 0; i < 32; ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += b;
    if (i % 4 == 3 && i != 31) out += ' ';
  }
  return out;
}
std::string text_field(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // The text field starts right after the 32 head bytes; if byte 32 is already NUL the result is
  // the empty string.
  std::size_t i = 32;
  for (; i < bytes.size() && bytes[i] != 0; ++i) text += static_cast<char>(bytes[i]);
  // Any nonzero byte after the first NUL yields a sentinel that no expected serial or name equals,
  // so a record with leftover bytes fails the comparison instead of passing on its prefix.
  for (; i < bytes.size(); ++i)
    if (bytes[i] != 0) return "<dirty tail>";
  return text;
}

// Holds an array returned by a getter so that std::free releases it when the test scope ends, even
// when an ASSERT returns early.
template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
  return {p, &std::free};
}

// One SaveAddon request as the daemon received it.
struct SentAddon {
  // Compared against kTarget in every record check.
  std::string target;
  std::uint32_t action;  // bus::AddonAction
  // An owned copy of the record, so it can still be inspected after the call that lent the bytes
  // has returned.
  bus::Bytes bytes;
};

// SetUp installs the devctl scene and then a SaveAddon handler that appends each request to addons
// and answers int32 0, which the exports treat as a delivered record; a test that later installs
// its own SaveAddon answer stops that collection.
class DevctlExports : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_devctl_scene(s);
    // The daemon arguments arrive as target path, action number and record bytes, in that order.
    s.on("SaveAddon", [this](const bus::Values& args) -> Result<bus::Value> {
      const bus::ByteView record = bus::bytes_of(args[2]).value();  // lent for the call only: copied
      addons.push_back({std::get<std::string>(args[0]), std::get<std::uint32_t>(args[1]),
                        bus::Bytes(record.begin(), record.end())});
      return bus::Value(std::int32_t{0});
    });
  }
  // Records in the order they were sent; tests clear it between steps so each check sees only the
  // records of one call.
  std::vector<SentAddon> addons;
  // A reference into the scene held by s: edits here set up what the exports will read, and reads
  // here show what they stored.
  scene::Module& devctl() { return s.scenes[kDevctlScene].modules["devctl"]; }
  std::vector<Pvid>& pvids(scene::Perm perm) {
    // Dereferences the lookup and the kind check without testing them, so the list for perm must
    // exist with the Pvid kind; after a test erases the pvid_ variables it must not call this
    // again.
    return *devctl().find_variable(scene::pvid_list_variable_name(perm))->value.get_if<scene::VariableKind::Pvid>();
  }
  std::vector<scene::Netcard>& cards() {
    // Same unchecked dereference as pvids: netcard_disable_list must exist and hold the Netcard
    // kind.
    return *devctl().find_variable(scene::kNetcardDisableList)->value.get_if<scene::VariableKind::Netcard>();
  }
  void set_type_list(const std::string& name, scene::DeviceClass value) {
    // Replaces the whole value of the named variable, so any entries it held before are gone.
    devctl().find_variable(name)->value = scene::VariableTypes::make<scene::VariableKind::DeviceClass>(std::move(value));
  }
  FakeServices s;
};

// ---- argument refusals ----

TEST_F(DevctlExports, NullArraysAndCountsAreRefusedBeforeAnythingIsRead) {
  const DevctlTypeItem type{3, 8, 1};
  const DevctlPvidItem pvid = pvid_item(8, 1, 2, "", 1);
  const DevctlNetcardItem card = netcard_item("eth0", 2);
  // A null array is refused for every count, zero, negative or positive, before any daemon call,
  // as checked just after the loop.
  for (int count : {0, -1, 1}) {
    EXPECT_EQ(add_by_type(s, nullptr, count), -1);
    EXPECT_EQ(remove_by_type(s, nullptr, count), -1);
    EXPECT_EQ(add_by_pvid(s, nullptr, count), -1);
    EXPECT_EQ(remove_by_pvid(s, nullptr, count), -1);
    EXPECT_EQ(add_by_netcard_name(s, nullptr, count), -1);
    EXPECT_EQ(remove_by_netcard_name(s, nullptr, count), -1);
  }
  EXPECT_TRUE(s.daemon_calls().empty());
  // With a real item but a count of zero or below each export still refuses; add_by_type is left
  // out here because it alone writes an audit record for a bad count.
  for (int count : {0, -5}) {
    EXPECT_EQ(remove_by_type(s, &type, count), -1);
    EXPECT_EQ(add_by_pvid(s, &pvid, count), -1);
    EXPECT_EQ(remove_by_pvid(s, &pvid, count), -1);
    EXPECT_EQ(add_by_netcard_name(s, &card, count), -1);
    EXPECT_EQ(remove_by_netcard_name(s, &card, count), -1);
  }
  EXPECT_TRUE(s.daemon_calls().empty());
  // Only adding sub types reports a bad count to the audit log.
  EXPECT_EQ(add_by_type(s, &type, 0), -1);
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].level, 3);
  EXPECT_EQ(s.audits[0].op, "Add");
  EXPECT_EQ(s.audits[0].obj, "devctl");
  EXPECT_EQ(s.audits[0].msg, "invalid param");
  // The audit record reaches the daemon as a call of its own, so this single refusal leaves
  // exactly one daemon call.
  EXPECT_EQ(s.daemon_calls().size(), 1u);

  // Getters with a null count pointer return NULL, and is_netcard_disabled with a null name
  // answers -1; none of them adds a daemon call.
  EXPECT_EQ(get_all_types(s, nullptr), nullptr);
  EXPECT_EQ(get_by_type(s, 1, nullptr), nullptr);
  EXPECT_EQ(get_all_pvid(s, nullptr), nullptr);
  EXPECT_EQ(get_netcard(s, nullptr), nullptr);
  EXPECT_EQ(read_sys_device_info(s, nullptr), nullptr);
  EXPECT_EQ(is_netcard_disabled(s, 1, nullptr), -1);
  EXPECT_EQ(s.daemon_calls().size(), 1u);
}

TEST_F(DevctlExports, ARefusedHostGetsMinusFourOrNullWithItsCountUntouched) {
  // With this program path and LD_PRELOAD among the environment names, every export below refuses
  // the caller.
  s.program = std::string("/usr/bin/pexar-monitor");
  s.env_names.push_back("LD_PRELOAD");
  const DevctlTypeItem type{3, 8, 1};
  int count = 77;
  EXPECT_EQ(add_by_type(s, &type, 1), -4);
  EXPECT_EQ(is_type_disabled(s, 3, 8), -4);
  EXPECT_EQ(get_usb_group_perm(s), -4);
  EXPECT_EQ(get_all_types(s, &count), nullptr);
  EXPECT_EQ(read_sys_device_info(s, &count), nullptr);
  // Still 77: a refused caller gets no count written, not even 0.
  EXPECT_EQ(count, 77);
  EXPECT_TRUE(s.daemon_calls().empty());
  EXPECT_TRUE(s.logged("permission denied by caller env"));
}

// ---- devices by id and their add-on records ----

TEST_F(DevctlExports, AddOnRecordsCarryTheActionPermissionIdsAndSerial) {
  // Each step is one add or remove of the same device; the rows run in order and build on each
  // other, since a later row finds the device an earlier one listed.
  struct Step {
    const char* what;
    bool remove;
    DevctlPvidItem item;
    int result;
    unsigned action;  // bus::AddonAction
    const char* head;
    const char* text;
  };
  // result is what the export returns, action is the number sent with the record, head and text
  // are the expected head_hex and text_field outputs of the 288-byte record.
  const Step steps[] = {
      {"add enabled", false, pvid_item(8, 0x1234, 0x5678, "SN1", 1), 1, 0,
       "01000000 00000000 01000000 00000000 00000000 00000000 34120000 78560000", "SN1"},
      {"moved to disabled", false, pvid_item(8, 0x1234, 0x5678, "SN1", 2, "renamed"), 1, 2,
       "01000000 00000000 01000000 ffffffff 00000000 00000000 34120000 78560000", "SN1"},
      {"moved to readonly", false, pvid_item(8, 0x1234, 0x5678, "SN1", 5), 1, 2,
       "01000000 00000000 01000000 05000000 00000000 00000000 34120000 78560000", "SN1"},
      {"removed as readonly", true, pvid_item(8, 0x1234, 0x5678, "SN1", 5), 0, 1,
       "02000000 00000000 01000000 05000000 00000000 00000000 34120000 78560000", "SN1"},
      {"read_exec falls back to disallow", false, pvid_item(-1, 0xffffffff, 0, "", 7), 1, 0,
       "01000000 00000000 01000000 ffffffff 00000000 00000000 ffffffff 00000000", ""},
  };
  for (const Step& step : steps) {
    // Cleared so the size check below counts only this step's record.
    addons.clear();
    const int got = step.remove ? remove_by_pvid(s, &step.item, 1) : add_by_pvid(s, &step.item, 1);
    EXPECT_EQ(got, step.result) << step.what;
    ASSERT_EQ(addons.size(), 1u) << step.what;
    EXPECT_EQ(addons[0].target, kTarget);
    EXPECT_EQ(addons[0].action, step.action) << step.what;
    // 32 head bytes plus a 256-byte text field.
    ASSERT_EQ(addons[0].bytes.size(), 288u);
    EXPECT_EQ(head_hex(addons[0].bytes), step.head) << step.what;
    EXPECT_EQ(text_field(addons[0].bytes), step.text) << step.what;
  }
  // Across all five steps exactly one level-3 line appears, from the permission 7 row.
  EXPECT_EQ(s.syslog(3), std::vector<std::string>{
                             "reached unreachable perm conversion from devctl::Perm to devctl::addon::Permission, "
                             "fallback to disallow"});
  // The read_exec device sits in its own list, which no getter hands out.
  EXPECT_EQ(pvids(scene::Perm::ReadExec).size(), 1u);
}

TEST_F(DevctlExports, RecordPermissionOfEveryListPermission) {
  struct Case {
    scene::Perm perm;
    std::int32_t code;
    bool warned;
  };
  // Enable, Disable and Readonly map without a warning; the three remaining permissions all map to
  // -1 and each logs one level-3 line.
  for (const Case& c : {Case{scene::Perm::Enable, 0, false}, Case{scene::Perm::Disable, -1, false},
                        Case{scene::Perm::Readonly, 5, false}, Case{scene::Perm::ReadWrite, -1, true},
                        Case{scene::Perm::ReadExec, -1, true}, Case{scene::Perm::ReadWriteExec, -1, true}}) {
    // A new services object per case keeps the syslog count from carrying over between
    // permissions.
    FakeServices fresh;
    EXPECT_EQ(addon_permission(fresh, c.perm), c.code) << static_cast<int>(c.perm);
    EXPECT_EQ(fresh.syslog(3).size(), c.warned ? 1u : 0u) << static_cast<int>(c.perm);
  }
}

TEST_F(DevctlExports, NetworkCardRecords) {
  const DevctlNetcardItem wlan = netcard_item("wlan0", 1);
  // Card exports answer 0 on success, where device exports answer a count of changed devices.
  ASSERT_EQ(add_by_netcard_name(s, &wlan, 1), 0);
  ASSERT_EQ(remove_by_netcard_name(s, &wlan, 1), 0);
  ASSERT_EQ(addons.size(), 2u);
  EXPECT_EQ(addons[0].action, 0u);
  EXPECT_EQ(head_hex(addons[0].bytes), "01000000 01000000 02000000 ffffffff 00000000 00000000 00000000 00000000");
  EXPECT_EQ(addons[1].action, 1u);
  EXPECT_EQ(head_hex(addons[1].bytes), "02000000 01000000 02000000 ffffffff 00000000 00000000 00000000 00000000");
  EXPECT_EQ(text_field(addons[1].bytes), "wlan0");
  // Each card is saved before its record is sent.
  const auto calls = s.daemon_calls();
  // Returns the index of the first call starting with prefix, or calls.size() when none does; e.g.
  // SavePolicy at 2 and SaveAddon at 5 gives 2 < 5, while a call that never happened sorts last.
  auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].rfind(prefix, 0) == 0) return i;
    return calls.size();
  };
  // Cards save the scene before sending the record, the reverse of the device order checked in the
  // next test.
  EXPECT_LT(at("SavePolicy"), at("SaveAddon"));
}

TEST_F(DevctlExports, DeviceRecordIsSentBeforeTheSceneIsSaved) {
  const DevctlPvidItem item = pvid_item(8, 1, 2, "", 1);
  ASSERT_EQ(add_by_pvid(s, &item, 1), 1);
  std::vector<std::string> order;
  for (const auto& call : s.daemon_calls())
    if (call.rfind("Save", 0) == 0) order.push_back(call.substr(0, call.find(' ')));
  EXPECT_EQ(order, (std::vector<std::string>{"SaveAddon", "SaveJson", "SavePolicy"}));
  EXPECT_EQ(s.audits.back().msg, "operation success");
  EXPECT_EQ(s.audits.back().obj, "devctl pvid");
}

TEST_F(DevctlExports, BatchesOfDevicesCountTheDevicesThatChangedTheirList) {
  const DevctlPvidItem two[] = {pvid_item(8, 1, 2, "A", 1), pvid_item(8, 3, 4, "", 2)};
  // Both devices are new, so both change their list and the answer is 2.
  EXPECT_EQ(add_by_pvid(s, two, 2), 2);
  addons.clear();
  s.events.clear();
  // Both listed already: passed over, yet both records are sent and the scene saved.
  EXPECT_EQ(add_by_pvid(s, two, 2), 0);
  EXPECT_EQ(addons.size(), 2u);
  EXPECT_TRUE(s.called("SavePolicy"));
  const DevctlPvidItem three[] = {pvid_item(8, 1, 2, "A", 1), pvid_item(8, 5, 6, "", 1), pvid_item(8, 7, 8, "", 5)};
  // The first device is already listed; the other two are new, so 2.
  EXPECT_EQ(add_by_pvid(s, three, 3), 2);

  // A single device already listed fails, sends nothing and saves nothing.
  addons.clear();
  s.events.clear();
  // A batch of one behaves differently: an already listed device makes the call fail with -2 and a
  // level-3 audit.
  EXPECT_EQ(add_by_pvid(s, &two[0], 1), -2);
  EXPECT_TRUE(addons.empty());
  EXPECT_FALSE(s.called("SavePolicy"));
  EXPECT_EQ(s.audits.back().level, 3);

  // Removing: one unlisted device is -3; two are passed over and answer 0.
  const DevctlPvidItem unlisted[] = {pvid_item(8, 90, 91, "", 1), pvid_item(8, 92, 93, "", 1)};
  // The same asymmetry on removal: one unlisted device gives -3, while a batch of unlisted devices
  // answers 0.
  EXPECT_EQ(remove_by_pvid(s, unlisted, 1), -3);
  EXPECT_EQ(remove_by_pvid(s, unlisted, 2), 0);
}

TEST_F(DevctlExports, DeviceItemsWithBadFieldsFailBeforeTheirRecord) {
  DevctlPvidItem no_nul = pvid_item(8, 1, 2, "", 1);
  std::memset(no_nul.serial, 'x', sizeof no_nul.serial);
  // A serial field with no NUL is logged as an invalid C string, yet the call still answers 1.
  EXPECT_EQ(add_by_pvid(s, &no_nul, 1), 1);
  EXPECT_TRUE(s.logged("Invalid C string format"));
  DevctlPvidItem bad_utf8 = pvid_item(8, 1, 2, "", 1, "\xff");
  EXPECT_EQ(add_by_pvid(s, &bad_utf8, 1), 1);
  DevctlPvidItem bad_perm = pvid_item(8, 1, 2, "", 3);
  // Permission 3 is refused with -1 and logged with the value it met.
  EXPECT_EQ(add_by_pvid(s, &bad_perm, 1), -1);
  EXPECT_TRUE(s.logged("when parsing pvid perm 3: invalid parameter perm"));
  // None of the three calls above has sent a record.
  EXPECT_TRUE(addons.empty());
  // A serial field whose first byte is NUL is no serial, whatever follows.
  DevctlPvidItem hidden = pvid_item(8, 1, 2, "", 1);
  std::memset(hidden.serial + 1, 'x', sizeof hidden.serial - 1);
  EXPECT_EQ(add_by_pvid(s, &hidden, 1), 1);
  // The list holds only this device, so none of the three earlier calls left an entry.
  ASSERT_EQ(pvids(scene::Perm::Enable).size(), 1u);
  EXPECT_EQ(pvids(scene::Perm::Enable)[0].serial, std::nullopt);
  // 255 bytes and a NUL fit; the record keeps 255 bytes of a serial.
  DevctlPvidItem longest = pvid_item(8, 1, 2, std::string(255, 's').c_str(), 1);
  EXPECT_EQ(add_by_pvid(s, &longest, 1), 1);
  // The whole 255-byte serial survives into the record's text field.
  EXPECT_EQ(text_field(addons.back().bytes), std::string(255, 's'));
}

TEST_F(DevctlExports, AFailingDeliveryStopsTheBatch) {
  // Any nonzero answer from the daemon counts as a failed delivery.
  s.reply("SaveAddon", bus::Value(std::int32_t{4}));  // the daemon refuses the record
  const DevctlPvidItem item = pvid_item(8, 1, 2, "", 1);
  EXPECT_EQ(add_by_pvid(s, &item, 1), -100);
  EXPECT_FALSE(s.called("SavePolicy"));
  // The device record goes out before the scene is saved, so a refused record leaves the list
  // unchanged and no policy saved.
  EXPECT_TRUE(pvids(scene::Perm::Enable).empty());
  EXPECT_EQ(s.audits.back().msg, "failed to sync addon policy, operation failed");

  // A card is saved before its record: the change stays, the failure names the card.
  const DevctlNetcardItem card = netcard_item("wlan0", 1);
  EXPECT_EQ(add_by_netcard_name(s, &card, 1), -100);
  // The card was saved before its record was refused, so it stays listed even though the call
  // answered -100.
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_EQ(s.audits.back().msg,
            "when update netcard Netcard {\n    name: \"wlan0\",\n    netcard_type: WirelessCard,\n}, operation failed");

  // A batch whose second record is refused stops there: the first device was
  // delivered and saved with its policy, and both stay; the second is in no list.
  int deliveries = 0;
  // Replaces the collecting handler: the first delivery succeeds and every later one is refused.
  s.on("SaveAddon", [&](const bus::Values&) -> Result<bus::Value> {
    return bus::Value(std::int32_t{++deliveries == 1 ? 0 : 4});
  });
  s.events.clear();
  const DevctlPvidItem batch[] = {pvid_item(8, 1, 2, "", 1), pvid_item(8, 3, 4, "", 1)};
  EXPECT_EQ(add_by_pvid(s, batch, 2), -100);
  // Both records were attempted, so the batch stops after the refused one, not before it.
  EXPECT_EQ(deliveries, 2);
  // Only one SaveJson, for the first device; the refused second device was never saved.
  EXPECT_EQ(std::ranges::count_if(s.daemon_calls(), [](const std::string& c) { return c.starts_with("SaveJson"); }),
            1);
  ASSERT_EQ(pvids(scene::Perm::Enable).size(), 1u);
  // The surviving entry is the first item of the batch.
  EXPECT_EQ(pvids(scene::Perm::Enable)[0].pid, 1u);
  EXPECT_EQ(pvids(scene::Perm::Enable)[0].vid, 2u);
}

TEST_F(DevctlExports, CardsAreAllConvertedBeforeAnyIsChanged) {
  const DevctlNetcardItem bad_type[] = {netcard_item("eth0", 2), netcard_item("eth1", 3)};
  // Card type 3 in the second item fails the whole call, although the first item is valid.
  EXPECT_EQ(add_by_netcard_name(s, bad_type, 2), -1);
  DevctlNetcardItem no_nul[] = {netcard_item("eth0", 2), netcard_item("", 2)};
  std::memset(no_nul[1].name, 'n', sizeof no_nul[1].name);
  // An unterminated name in the second item also fails the call before the first card is added.
  EXPECT_EQ(add_by_netcard_name(s, no_nul, 2), -1);
  EXPECT_TRUE(s.logged("invalid netcard name: Invalid C string format"));
  EXPECT_TRUE(cards().empty());
  // Not even an audit call: the conversion of every item comes before any change or daemon call.
  EXPECT_TRUE(s.daemon_calls().empty());
  // An empty name is a name.
  const DevctlNetcardItem empty = netcard_item("", 2);
  EXPECT_EQ(add_by_netcard_name(s, &empty, 1), 0);
  EXPECT_EQ(cards().size(), 1u);
}

// A save that fails is reported with the list it was saving: the audit record
// carries that outermost text.
TEST_F(DevctlExports, AFailedSaveNamesTheListItWasSaving) {
  const DevctlTypeItem type{3, 4, 1};
  const DevctlPvidItem listed = pvid_item(8, 1, 2, "", 1), fresh = pvid_item(8, 5, 6, "", 1);
  // Listed before the failure is injected, so the remove case has a device to remove.
  ASSERT_EQ(add_by_pvid(s, &listed, 1), 1);
  // From here every SavePolicy call fails with this message.
  s.failures.insert_or_assign("SavePolicy", Error::message("no space left on the disk"));
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string audit;
  };
  const Case cases[] = {
      {"add by type", [&] { return add_by_type(s, &type, 1); },
       "3 Add | devctl dev type | when updating type list, operation failed"},
      {"remove by type", [&] { return remove_by_type(s, &type, 1); },
       "3 Remove | devctl dev type | when updating type list, operation failed"},
      {"add by id", [&] { return add_by_pvid(s, &fresh, 1); },
       "3 Add | devctl pvid | when updating pvid list, operation failed"},
      {"remove by id", [&] { return remove_by_pvid(s, &listed, 1); },
       "3 Remove | devctl pvid | when updating pvid list, operation failed"},
      {"usb group permission", [&] { return set_usb_group_perm(s, 1); },
       "3 Update | devctl usb group perms | when updating type list, operation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so exactly one audit record per call can be checked.
    s.audits.clear();
    EXPECT_EQ(c.call(), 1);  // a failure of the bus, not of the scene
    ASSERT_EQ(s.audits.size(), 1u);
    // last_audit renders level, operation, object and message; the usb group permission failure
    // also names the type list.
    EXPECT_EQ(s.last_audit(), c.audit);
  }
}

// ---- getters ----

TEST_F(DevctlExports, TypeGettersReadTheEnableDisableAndReadonlyLists) {
  // 42 shows whether the getter writes the count.
  int count = 42;
  EXPECT_EQ(get_all_types(s, &count), nullptr);
  // Empty lists still write the count: NULL with 0, unlike the failures below, which leave it
  // alone.
  EXPECT_EQ(count, 0);  // empty lists: no records, count 0

  set_type_list("usb_enable_list", {std::vector<scene::UsbType>{scene::UsbType::Hid}});
  // The read_write list is not one of the lists this getter reads, so its entry does not appear in
  // the three records below.
  set_type_list("usb_read_write_list", {std::vector<scene::UsbType>{scene::UsbType::Audio}});
  set_type_list("device_disable_list", {std::vector<scene::DeviceType>{scene::DeviceType::Cdrom}});
  set_type_list("interface_readonly_list", {std::vector<scene::InterfaceType>{scene::InterfaceType::Sata}});
  auto all = owned(get_all_types(s, &count));
  ASSERT_EQ(count, 3);
  // Each line compares one record's (dev_type, sub_type, perm) triple, in the order the getter
  // returns them.
  EXPECT_EQ((std::vector<int>{all.get()[0].dev_type, all.get()[0].sub_type, all.get()[0].perm}), (std::vector<int>{1, 10, 5}));
  EXPECT_EQ((std::vector<int>{all.get()[1].dev_type, all.get()[1].sub_type, all.get()[1].perm}), (std::vector<int>{2, 15, 2}));
  EXPECT_EQ((std::vector<int>{all.get()[2].dev_type, all.get()[2].sub_type, all.get()[2].perm}), (std::vector<int>{3, 4, 1}));

  // Only the class asked for: one record of the three.
  auto usb = owned(get_by_type(s, 3, &count));
  ASSERT_EQ(count, 1);
  count = 42;
  // Class 4 is refused with NULL, the count left at 42, and a log line.
  EXPECT_EQ(get_by_type(s, 4, &count), nullptr);
  EXPECT_EQ(count, 42);
  EXPECT_TRUE(s.logged("invalid devctl type"));

  // A scene that cannot be read: NULL, count untouched, the failure logged.
  s.files[kDevctlScene] = "not json";
  EXPECT_EQ(get_all_types(s, &count), nullptr);
  EXPECT_EQ(count, 42);
  const auto lines = s.syslog(4);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // The level-4 line starts with the getter's text followed by the chained cause of the parse
    // failure.
    return line.rfind("failed to get path with device: when deserializing loaded json bytes to map\n\nCaused by:\n", 0) == 0;
  }));
  // No scene file to choose: its code goes to count.
  s.callers = std::nullopt;
  EXPECT_EQ(get_by_type(s, 1, &count), nullptr);
  EXPECT_EQ(count, -100);
}

TEST_F(DevctlExports, DeviceIdsComeListByListWithTheirPermission) {
  // Fields are usb type, pid, vid, serial and name, as the checks below read them back.
  pvids(scene::Perm::Readonly).push_back({1, 5, 5, std::nullopt, std::nullopt});
  pvids(scene::Perm::Enable).push_back({8, 1, 2, std::string(300, 's'), std::string("Stick")});
  pvids(scene::Perm::Disable).push_back({-3, 3, 4, std::string(""), std::nullopt});
  // Entries in the ReadWrite and ReadWriteExec lists are never handed out, so three items come
  // back.
  pvids(scene::Perm::ReadWrite).push_back({8, 9, 9, std::nullopt, std::nullopt});
  pvids(scene::Perm::ReadWriteExec).push_back({8, 9, 9, std::nullopt, std::nullopt});
  int count = -7;
  auto items = owned(get_all_pvid(s, &count));
  ASSERT_EQ(count, 3);
  const DevctlPvidItem* p = items.get();
  // Lists come out in the order Enable, Disable, Readonly (perm 1, 2, 5), not the order they were
  // filled above.
  EXPECT_EQ(p[0].perm, 1);
  // The 300-byte serial is cut to 255 bytes and always NUL-terminated.
  EXPECT_EQ(std::string(p[0].serial), std::string(255, 's'));
  EXPECT_EQ(p[0].serial[255], '\0');
  EXPECT_STREQ(p[0].name, "Stick");
  EXPECT_EQ(p[1].perm, 2);
  // A negative usb type is passed through unchanged.
  EXPECT_EQ(p[1].usb_type, -3);
  EXPECT_EQ(p[2].perm, 5);
  // An absent serial or name becomes an all-zero field.
  for (char c : p[2].serial) ASSERT_EQ(c, '\0');  // no serial: an all-zero field
  for (char c : p[2].name) ASSERT_EQ(c, '\0');

  // A missing list is logged and skipped; with none readable the count is still 0.
  std::erase_if(devctl().variables, [](const scene::Variable& v) { return v.name.rfind("pvid_", 0) == 0; });
  count = -7;
  EXPECT_EQ(get_all_pvid(s, &count), nullptr);
  // Unlike the type and card getters, a failed read here still writes count 0; the log names
  // pvid_readonly_list as the first list it failed to find.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(s.logged("failed to get pvid vars: when matching pvid variable\n\nCaused by:\n    Variable pvid_readonly_list not found"));
}

TEST_F(DevctlExports, CardsComeOutCutTo127Bytes) {
  cards().push_back({std::string(200, 'n'), scene::NetcardType::WirelessCard});
  cards().push_back({"eth0", scene::NetcardType::Netcard});
  int count = 0;
  auto items = owned(get_netcard(s, &count));
  ASSERT_EQ(count, 2);
  // A 200-byte name is cut to 127 bytes with a NUL after it.
  EXPECT_EQ(std::string(items.get()[0].name), std::string(127, 'n'));
  // WirelessCard comes out as 1 and Netcard as 2.
  EXPECT_EQ(items.get()[0].netcard_type, 1);
  EXPECT_STREQ(items.get()[1].name, "eth0");
  EXPECT_EQ(items.get()[1].netcard_type, 2);

  // A list that cannot be read: NULL, count untouched, the failure logged under
  // the getter's own text.
  std::erase_if(devctl().variables, [](const scene::Variable& v) { return v.name == "netcard_disable_list"; });
  count = 42;
  EXPECT_EQ(get_netcard(s, &count), nullptr);
  EXPECT_EQ(count, 42);
  // Exactly one level-4 line, under the getter's own text followed by the chained cause.
  EXPECT_EQ(s.syslog(4), std::vector<std::string>{
                             "invalid netcard name: when matching netcard variable\n\nCaused by:\n"
                             "    Variable netcard_disable_list not found"});
}

// ---- predicates ----

TEST_F(DevctlExports, PredicatesAnswerOneZeroOrANegativeCode) {
  set_type_list("usb_disable_list", {std::vector<scene::UsbType>{scene::UsbType::MassStorage}});
  set_type_list("usb_read_write_list", {std::vector<scene::UsbType>{scene::UsbType::Hid}});
  pvids(scene::Perm::Disable).push_back({8, 1, 2, std::string("SN"), std::nullopt});
  pvids(scene::Perm::Disable).push_back({8, 3, 4, std::nullopt, std::string("name")});
  cards().push_back({"eth0", scene::NetcardType::Netcard});

  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  const std::vector<Case> cases = {
      {"usb mass_storage disabled", [&] { return is_type_disabled(s, 3, 8); }, 1},
      {"usb hid only read_write", [&] { return is_type_disabled(s, 3, 4); }, 0},
      {"sub type out of range", [&] { return is_type_disabled(s, 3, 99); }, 0},
      {"class 4", [&] { return is_type_disabled(s, 4, 1); }, -1},
      {"device with serial", [&] { return is_pvid_disabled(s, 8, 1, 2, "SN"); }, 1},
      {"listed with serial, asked without", [&] { return is_pvid_disabled(s, 8, 1, 2, nullptr); }, 0},
      {"listed without serial, asked with \"\"", [&] { return is_pvid_disabled(s, 8, 3, 4, ""); }, 0},
      {"listed without serial, asked without", [&] { return is_pvid_disabled(s, 8, 3, 4, nullptr); }, 1},
      {"other usb type", [&] { return is_pvid_disabled(s, 9, 3, 4, nullptr); }, 0},
      {"serial not UTF-8", [&] { return is_pvid_disabled(s, 8, 1, 2, "\xc3"); }, -100},
      {"card", [&] { return is_netcard_disabled(s, 2, "eth0"); }, 1},
      {"card of the other type", [&] { return is_netcard_disabled(s, 1, "eth0"); }, 0},
      {"card type 3", [&] { return is_netcard_disabled(s, 3, "eth0"); }, -1},
      {"card name not UTF-8", [&] { return is_netcard_disabled(s, 2, "\xff"); }, -100},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  // A missing list: -3 for ids and cards, 0 for types.
  std::erase_if(devctl().variables, [](const scene::Variable& v) {
    return v.name == "pvid_disable_list" || v.name == "netcard_disable_list" || v.name == "usb_disable_list";
  });
  // Missing lists differ by predicate: -3 for ids and cards, but 0 for types.
  EXPECT_EQ(is_pvid_disabled(s, 8, 1, 2, "SN"), -3);
  EXPECT_EQ(is_netcard_disabled(s, 2, "eth0"), -3);
  EXPECT_EQ(is_type_disabled(s, 3, 8), 0);

  // A failure outside the library's kinds never reads as "yes".
  s.files[kDevctlScene] = "{";
  EXPECT_EQ(is_type_disabled(s, 3, 8), -100);
  EXPECT_EQ(is_pvid_disabled(s, 8, 1, 2, nullptr), -100);
  EXPECT_EQ(is_netcard_disabled(s, 2, "eth0"), -100);
  // A load that throws instead of returning an error also yields -100.
  s.throws.insert("LoadJson");
  EXPECT_EQ(is_type_disabled(s, 3, 8), -100);
}

// ---- group permission and alarm status ----

TEST_F(DevctlExports, UsbGroupPermission) {
  // Values outside 0..2 are refused with -1 and no audit record.
  EXPECT_EQ(set_usb_group_perm(s, 3), -1);
  EXPECT_EQ(set_usb_group_perm(s, -1), -1);
  EXPECT_TRUE(s.audits.empty());
  // The scene's initial group permission reads as 0.
  EXPECT_EQ(get_usb_group_perm(s), 0);
  ASSERT_EQ(set_usb_group_perm(s, 2), 0);
  // Stored as text: 2 is saved as "disable".
  EXPECT_EQ(*devctl().find_variable("usb_group_perm")->value.get_if<scene::VariableKind::Text>(), "disable");
  EXPECT_EQ(get_usb_group_perm(s), 2);
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].obj, "devctl usb group perms");
  EXPECT_EQ(s.audits[0].op, "Update");
  // Setting the group permission leaves the devctl section unmarked.
  EXPECT_FALSE(s.section_marked("devctl"));

  // The text is matched by case, so "Enable" is rejected.
  devctl().find_variable("usb_group_perm")->value = scene::VariableTypes::make<scene::VariableKind::Text>("Enable");
  EXPECT_EQ(get_usb_group_perm(s), -1);
  EXPECT_TRUE(s.logged("failed to get usb group perm: failed to convert to UsbGroupPerm :invalid value \"Enable\""));
  // A usb_group_perm holding an Int counts as not found, so both get and set answer -3.
  devctl().find_variable("usb_group_perm")->value = scene::VariableTypes::make<scene::VariableKind::Int>(1);
  EXPECT_EQ(get_usb_group_perm(s), -3);
  EXPECT_EQ(set_usb_group_perm(s, 1), -3);
  EXPECT_EQ(s.audits.back().msg, "Variable usb_group_perm not found, operation failed");
}

TEST_F(DevctlExports, AlarmStatus) {
  // 3 is outside the accepted range and answers -1.
  EXPECT_EQ(set_alarm_status(s, 3), -1);
  ASSERT_EQ(set_alarm_status(s, 2), 0);
  EXPECT_EQ(get_alarm_status(s), 2);
  EXPECT_TRUE(s.audits.empty());  // the alarm status sends no audit record
  // Without the devctl module the scene still loads, so both calls answer -3.
  s.scenes[kDevctlScene].modules.erase("devctl");
  EXPECT_EQ(get_alarm_status(s), -3);
  EXPECT_EQ(set_alarm_status(s, 1), -3);
  // Without the scene file itself the load fails and the answer becomes -100, with the path in the
  // logged error.
  s.scenes.erase(kDevctlScene);
  EXPECT_EQ(get_alarm_status(s), -100);
  EXPECT_TRUE(s.logged("when loading policy json: when loading policy: failed to load json from " + kDevctlScene +
                       ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace pexar::lib::devctl
