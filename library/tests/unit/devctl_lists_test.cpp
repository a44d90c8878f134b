// The device lists of the devctl module: the editors with their move rule, the
// batch of sub types, and the readers of the raw scene document.
#include <gtest/gtest.h>

#include <pexar/devctl/lists.hpp>
#include <pexar/error/codes.hpp>

#include "devctl_scenes.hpp"

namespace pexar::lib::devctl {
namespace {

using scene::DeviceType;
using scene::InterfaceType;
using scene::Pvid;
using scene::UsbType;
using testing::FakeServices;
using testing::kDevctlScene;

// Each test starts from install_devctl_scene, so every type list is empty and of its own class.
// The helpers reach into that scene's devctl module directly, to seed lists or read results
// without going through the editors.
class DevctlLists : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_devctl_scene(s); }

  // Returns the live module, so writes through it change the scene that the next editor call sees.
  scene::Module& devctl() { return s.scenes[kDevctlScene].modules["devctl"]; }
  // Reads a type list as the vector of one class. std::get throws std::bad_variant_access when the
  // list holds another class's vector, so asking for the wrong Type fails the test instead of
  // reading an empty list.
  template <class Type>
  std::vector<Type> types(const std::string& name) {
    return std::get<std::vector<Type>>(devctl().find_variable(name)->value.get_if<scene::VariableKind::DeviceClass>()->types);
  }
  // Returns a reference to the live device-id list of one permission, found by
  // pvid_list_variable_name, so entries placed by place_pvid_entry can be checked in place.
  std::vector<Pvid>& pvids(Perm perm) {
    return *devctl().find_variable(scene::pvid_list_variable_name(perm))->value.get_if<scene::VariableKind::Pvid>();
  }
  // Runs the batch through update_type_items on the fake services. The flag chooses removal over
  // addition, and the error chain of the result is what the tests compare.
  Result<void> batch(std::vector<DevctlTypeItem> items, bool remove) { return update_type_items(s, items, remove); }

  // Holds the scenes, the recorded service calls and the changed-section marks that the assertions
  // read back.
  FakeServices s;
};

// An add also removes the sub type from the other permission lists of its class, so the copies
// seeded into the disable and read_exec lists disappear.
TEST_F(DevctlLists, AddingASubTypeMovesItOutOfTheOtherFiveLists) {
  devctl().find_variable("device_disable_list")->value =
      scene::VariableTypes::make<scene::VariableKind::DeviceClass>({std::vector<DeviceType>{DeviceType::Bluetooth}});
  devctl().find_variable("device_read_exec_list")->value =
      scene::VariableTypes::make<scene::VariableKind::DeviceClass>({std::vector<DeviceType>{DeviceType::Bluetooth}});
  // Item fields are dev_type, sub_type and perm, the order same_items compares. {2, 1, 1} is class
  // 2, sub type 1 and perm 1, which the assertions show landing in device_enable_list as
  // Bluetooth.
  ASSERT_TRUE(batch({{2, 1, 1}}, false));
  EXPECT_EQ(types<DeviceType>("device_enable_list"), std::vector<DeviceType>{DeviceType::Bluetooth});
  EXPECT_TRUE(types<DeviceType>("device_disable_list").empty());
  EXPECT_TRUE(types<DeviceType>("device_read_exec_list").empty());
  EXPECT_TRUE(s.section_marked("devctl"));
}

TEST_F(DevctlLists, ASecondAddIsRefusedAndSavesNothing) {
  // {3, 4, 2} puts usb sub type 4 into usb_disable_list, and the error text below names it hid.
  ASSERT_TRUE(batch({{3, 4, 2}}, false));
  // Clearing the events lets the SavePolicy check see only the refused second call.
  s.events.clear();
  auto again = batch({{3, 4, 2}}, false);
  ASSERT_FALSE(again);
  // -2 is the root code for a value already present, and the refusal comes before any save.
  EXPECT_EQ(root_cause_code(again.error()), -2);
  EXPECT_EQ(error_chain_line(again.error()),
            "failed to update list data: when operating devctl usb data: value hid already exists in usb_disable_list");
  EXPECT_FALSE(s.called("SavePolicy"));
}

// Removal does not look at the item's perm when it finds the sub type: perm 5 still takes hdmi out
// of interface_enable_list. A sub type that is listed nowhere still succeeds and is saved.
TEST_F(DevctlLists, RemovingTakesTheSubTypeOutOfAllSixListsAndNeverFailsForAnAbsentOne) {
  ASSERT_TRUE(batch({{1, 6, 1}}, false));  // hdmi enabled
  ASSERT_TRUE(batch({{1, 6, 5}}, true));   // removed "as readonly": taken out of the enable list
  EXPECT_TRUE(types<InterfaceType>("interface_enable_list").empty());
  // Cleared so that the SavePolicy check below belongs only to the removal that finds nothing.
  s.events.clear();
  ASSERT_TRUE(batch({{1, 6, 5}}, true));  // in no list at all: still saved
  EXPECT_TRUE(s.called("SavePolicy"));
}

// Each case puts a bad item between two good usb items. The batch applies items in order and stops
// at the bad one, so {3, 0, 1} is already saved and {3, 9, 1} never runs.
TEST_F(DevctlLists, ABadItemStopsTheBatchAfterTheItemsBeforeItWereSaved) {
  struct Case {
    DevctlTypeItem bad;
    const char* field;
  };
  // The bad values are sub type 19 in class 2 (18 is its last name, see
  // SubTypeNamesByClassAndRange), perm 3, classes 4 and 0, sub type 0 in class 1, and a negative
  // usb sub type. The message names the field that failed.
  for (const Case& c : {Case{{2, 19, 1}, "sub_type"}, Case{{1, 1, 3}, "perm"}, Case{{4, 1, 1}, "dev_type"},
                        Case{{0, 1, 1}, "dev_type"}, Case{{1, 0, 1}, "sub_type"}, Case{{3, -1, 1}, "sub_type"}}) {
    // Reinstalled for each case so the usb item saved by the previous case does not make the first
    // item a duplicate and fail it with -2.
    testing::install_devctl_scene(s);
    auto r = batch({{3, 0, 1}, c.bad, {3, 9, 1}}, false);
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(r.error().message(), std::string("invalid parameter ") + c.field);
    // -1 is the root code for an invalid parameter, separate from -2 for duplicates and -3 for
    // missing variables or values.
    EXPECT_EQ(root_cause_code(r.error()), -1);
    EXPECT_EQ(types<UsbType>("usb_enable_list"), std::vector<UsbType>{UsbType::Usb}) << c.field;  // (3, 0, 1) is "usb"
  }
}

TEST_F(DevctlLists, AListOfAnotherClassOrAMissingListRefusesTheAdd) {
  // usb_enable_list is given a vector of device-class types. The lookup for usb sub type 8 then
  // fails as a value not found; the list is not read as usb types.
  devctl().find_variable("usb_enable_list")->value =
      scene::VariableTypes::make<scene::VariableKind::DeviceClass>({std::vector<DeviceType>{}});
  auto r = batch({{3, 8, 1}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_line(r.error()),
            "failed to update list data: when matching variable usb_enable_list: Variable mass_storage not found");
  // Erasing the variable outright gives the missing-list case, with root code -3 like the other
  // not-found errors.
  std::erase_if(devctl().variables, [](const scene::Variable& v) { return v.name == "device_enable_list"; });
  r = batch({{2, 8, 1}}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_chain_line(r.error()), "failed to update list data: device_class not found: Variable device_enable_list not found");
  EXPECT_EQ(root_cause_code(r.error()), -3);
}

// Device-id entries match on usb_type, pid, vid and serial but not on name. Placing a match under
// another permission moves it, and the entry takes the new name.
TEST_F(DevctlLists, DevicesByIdMoveBetweenPermissionsAndCompareWithoutTheirName) {
  scene::Policy& policy = s.scenes[kDevctlScene];
  // The fields are in the order the error text prints them: usb_type 8, pid 0x1234 (4660), vid
  // 0x5678 (22136), serial, name.
  const Pvid device{8, 0x1234, 0x5678, std::string("SN1"), std::string("Stick")};
  // The first placement into an empty list is changed but not moved.
  auto placed = place_pvid_entry(policy, device, Perm::Disable, false, false);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->changed);
  EXPECT_FALSE(placed->moved);

  Pvid renamed = device;
  renamed.name = "Other name";
  // The renamed copy is found in the disable list, taken out there and added to the readonly list.
  placed = place_pvid_entry(policy, renamed, Perm::Readonly, false, false);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->moved);
  EXPECT_TRUE(pvids(Perm::Disable).empty());
  ASSERT_EQ(pvids(Perm::Readonly).size(), 1u);
  EXPECT_EQ(pvids(Perm::Readonly)[0].name, std::optional<std::string>("Other name"));

  // The same device without its serial, or with an empty one, is another device.
  for (auto serial : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Pvid other = device;
    other.serial = serial;
    placed = place_pvid_entry(policy, other, Perm::Readonly, false, false);
    ASSERT_TRUE(placed);
    EXPECT_FALSE(placed->moved);
  }
  // There are three entries: the renamed SN1 device, one with no serial and one with an empty
  // serial. So a missing serial and an empty one also differ from each other.
  EXPECT_EQ(pvids(Perm::Readonly).size(), 3u);

  // Placing the exact entry into its own list again, without the last flag, fails with -2. The
  // message prints the optional fields as Some(...).
  auto twice = place_pvid_entry(policy, renamed, Perm::Readonly, false, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(root_cause_code(twice.error()), -2);
  EXPECT_EQ(error_chain_line(twice.error()),
            "failed to update list data: when adding pvid: value Pvid { usb_type: 8, pid: 4660, vid: 22136, serial: "
            "Some(\"SN1\"), name: Some(\"Other name\") } already exists in pvid_readonly_list");
}

// With the fifth argument set, an entry already in its target list is passed over with changed
// false. With the fourth also set, an entry listed nowhere succeeds with neither a change nor a
// move.
TEST_F(DevctlLists, TolerantPlacementPassesOverTheOwnListButNotOtherFailures) {
  scene::Policy& policy = s.scenes[kDevctlScene];
  const Pvid device{8, 1, 2, std::nullopt, std::nullopt};
  ASSERT_TRUE(place_pvid_entry(policy, device, Perm::Enable, false, true));
  auto again = place_pvid_entry(policy, device, Perm::Enable, false, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  auto absent = place_pvid_entry(policy, Pvid{8, 9, 9, std::nullopt, std::nullopt}, Perm::Disable, true, true);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->changed);
  EXPECT_FALSE(absent->moved);

  // A missing list is no "already listed": it fails even when tolerant.
  std::erase_if(policy.modules["devctl"].variables, [](const scene::Variable& v) { return v.name == "pvid_read_write_list"; });
  // The target list is gone, so this fails before the device is taken out of the enable list, as
  // the size check below confirms.
  auto missing = place_pvid_entry(policy, device, Perm::ReadWrite, false, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_line(missing.error()), "failed to update list data: when matching pvid: Variable pvid_read_write_list not found");
  EXPECT_EQ(pvids(Perm::Enable).size(), 1u);  // step 2 did not run
}

// A card is identified by name together with type: eth0 as a wired card and eth0 as a wireless
// card are two entries, and only a repeat of both fields is refused. Card errors carry no "failed
// to update list data" prefix.
TEST_F(DevctlLists, NetworkCardsAreTheSameByNameAndType) {
  scene::Policy& policy = s.scenes[kDevctlScene];
  ASSERT_TRUE(update_netcard_list(policy, {"eth0", scene::NetcardType::Netcard}, false));
  ASSERT_TRUE(update_netcard_list(policy, {"eth0", scene::NetcardType::WirelessCard}, false));
  auto twice = update_netcard_list(policy, {"eth0", scene::NetcardType::Netcard}, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(error_chain_line(twice.error()),
            "when adding netcard: value Netcard { name: \"eth0\", netcard_type: Netcard } already exists in netcard_disable_list");
  // With the flag set, a card that is not listed fails with root code -3.
  auto absent = update_netcard_list(policy, {"wlan0", scene::NetcardType::Netcard}, true);
  ASSERT_FALSE(absent);
  EXPECT_EQ(root_cause_code(absent.error()), -3);
  EXPECT_FALSE(policy.modules["devctl"].section_changed);  // the card list sets no changed section
}

// update_pvid_list takes a dotted path. A first part that names no module fails with root code 1,
// a positive code unlike the list errors. A path with an extra part before the list name fails at
// the current-module step.
TEST_F(DevctlLists, PathsThatLeadNowhere) {
  scene::Policy& policy = s.scenes[kDevctlScene];
  auto root = update_pvid_list(policy, "nomodule.pvid_enable_list", Pvid{}, false);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "failed to get root module name");
  EXPECT_EQ(root_cause_code(root.error()), 1);
  auto nested = update_pvid_list(policy, "devctl.inner.pvid_enable_list", Pvid{}, false);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "failed to get current module name");
}

TEST_F(DevctlLists, SubTypeNamesByClassAndRange) {
  struct Case {
    int class_number, sub_type;
    std::optional<std::string> name;
  };
  // Each class has its own range: class 1 names up to 11, class 2 runs from 1 to 18, class 3 from
  // 0 to 20, and a negative sub type has no name. Class 1 sub type 11 and class 2 sub type 4 share
  // mmc, and class 7 sub type 8 gives the mass_storage that usb sub type 8 has in the tests above.
  for (const Case& c : {Case{1, 11, "mmc"}, Case{2, 4, "mmc"}, Case{1, 12, std::nullopt}, Case{2, 18, "audio_mic"},
                        Case{2, 0, std::nullopt}, Case{3, 0, "usb"}, Case{3, 20, "8020"}, Case{3, 21, std::nullopt},
                        Case{7, 8, "mass_storage"}, Case{3, -1, std::nullopt}}) {
    EXPECT_EQ(device_sub_type_name(c.class_number, c.sub_type), c.name) << c.class_number << " " << c.sub_type;
  }
}

// ---- readers ----

nlohmann::json devctl_document(const std::string& variables) {
  // Wraps variable objects in the modules.devctl.variables path that the readers walk. The text
  // must be valid JSON, or parse throws.
  return nlohmann::json::parse(R"({"modules": {"devctl": {"variables": [)" + variables + "]}}}");
}

// Compares in order, so the tests also fix the order in which the reader returns items.
bool same_items(const std::vector<DevctlTypeItem>& a, const std::vector<std::array<int, 3>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].dev_type != b[i][0] || a[i].sub_type != b[i][1] || a[i].perm != b[i][2]) return false;
  return true;
}

TEST(DevctlReaders, TypeListsAreReadByNameInClassAndPermissionOrder) {
  const auto doc = devctl_document(R"(
    {"name": "usb_enable_list", "value": {"type": "device_class", "value": {"type": "device", "value": ["hid", "hub"]}}},
    {"name": "interface_disable_list", "value": {"type": "device_class", "value": {"type": "interface", "value": ["hdmi"]}}},
    {"name": "usb_read_write_list", "value": {"type": "device_class", "value": {"type": "usb", "value": ["audio"]}}},
    {"name": "usb_readonly_list", "value": {"type": "device_class", "value": {"type": "usb", "value": [8, "nonsense", "video"]}}},
    {"name": "interface_enable_list", "value": {"type": "device_class", "value": {"type": "interface", "value": []}}},
    {"name": "interface_enable_list", "value": {"type": "device_class", "value": {"type": "interface", "value": ["dp"]}}})");
  // Trace: class 1 yields hdmi (6) from interface_disable_list with perm 2, because the empty
  // first interface_enable_list hides dp. Class 3 yields hid (4) and hub (9) from usb_enable_list,
  // then video (13) from usb_readonly_list with perm 5.
  const std::int32_t classes[] = {1, 3};
  // The stored class tag is not compared; numbers and unknown texts are skipped; the
  // first variable of a name counts; read_write is never read.
  EXPECT_TRUE(same_items(read_type_list_items(doc, classes), {{1, 6, 2}, {3, 4, 1}, {3, 9, 1}, {3, 13, 5}}));
  // A class with no lists in the document gives an empty result, not an error.
  const std::int32_t device_only[] = {2};
  EXPECT_TRUE(read_type_list_items(doc, device_only).empty());
}

TEST(DevctlReaders, TheFirstVariableWithTheWholePathIsTheMatch) {
  // The first variable of the name has no list inside: the second one is the first match.
  const auto doc = devctl_document(R"(
    {"name": "usb_enable_list", "value": 5},
    {"name": "usb_enable_list", "value": {"type": "device_class", "value": {"type": "usb", "value": ["comm"]}}})");
  const std::int32_t usb[] = {3};
  // comm reads as usb sub type 3, taken from the second variable.
  EXPECT_TRUE(same_items(read_type_list_items(doc, usb), {{3, 3, 1}}));
  // A first match that is no array yields nothing.
  const auto not_array = devctl_document(R"(
    {"name": "usb_enable_list", "value": {"type": "device_class", "value": {"type": "usb", "value": "comm"}}},
    {"name": "usb_enable_list", "value": {"type": "device_class", "value": {"type": "usb", "value": ["comm"]}}})");
  // The first variable that reaches the value path decides: a string there yields nothing instead
  // of falling through to the next variable.
  EXPECT_TRUE(read_type_list_items(not_array, usb).empty());
  // Documents that are arrays, empty objects, or whose modules or variables have the wrong JSON
  // type give an empty result rather than throwing.
  for (const char* odd : {"[]", "{}", R"({"modules": []})", R"({"modules": {"devctl": {"variables": 3}}})"})
    EXPECT_TRUE(read_type_list_items(nlohmann::json::parse(odd), usb).empty()) << odd;
}

TEST(DevctlReaders, DeviceIdAndCardListsSkipEntriesThatDoNotRead) {
  FakeServices s;
  // The fake services hand this text back for the scene file, so the queries below read raw JSON
  // rather than the scene model.
  s.files[kDevctlScene] = R"({"modules": {"devctl": {"variables": [
    {"name": "pvid_enable_list", "value": {"type": "pvid", "value": []}},
    {"name": "pvid_disable_list", "value": {"type": "pvid", "value": [
      {"usb_type": 8, "pid": 1, "vid": 2, "extra": true},
      {"usb_type": 8, "pid": -1, "vid": 2},
      {"pid": 3, "vid": 4, "serial": "S", "name": null, "usb_type": -1}]}},
    {"name": "netcard_disable_list", "value": {"type": "netcard", "value": [
      {"name": "eth0", "netcard_type": "modem"}, {"name": "wlan0", "netcard_type": "wireless_card"}]}}]}}})";
  auto empty = query_pvid_list(s, kDevctlScene, Perm::Enable);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The disable list keeps two of its three entries. An extra key is ignored and a negative pid
  // drops its entry, while a negative usb_type is read and a null name becomes nullopt.
  auto disabled = query_pvid_list(s, kDevctlScene, Perm::Disable);
  ASSERT_TRUE(disabled);
  ASSERT_EQ(disabled->size(), 2u);
  EXPECT_EQ((*disabled)[1], (Pvid{-1, 3, 4, std::string("S"), std::nullopt}));
  // A missing list is an error for the device-id reader, unlike the type reader, which returns an
  // empty result.
  auto missing = query_pvid_list(s, kDevctlScene, Perm::ReadWrite);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_line(missing.error()), "when matching pvid variable: Variable pvid_read_write_list not found");
  // A netcard_type the reader does not know drops its entry, so only wlan0 as wireless_card
  // remains.
  auto cards = query_netcard_list(s, kDevctlScene);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].name, "wlan0");

  // Makes LoadJson fail, so the service's own error shows up under the reader's context.
  s.failures.insert_or_assign("LoadJson", Error::foreign("bus down"));
  auto failed = query_netcard_list(s, kDevctlScene);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_chain_line(failed.error()), "when loading netcard variables: bus down");
}

}  // namespace
}  // namespace pexar::lib::devctl
