// Every device-control export against the hand-written table of what it must do,
// end to end: the C program devctl_call against the real daemon, the
// device-control stand-in behind SaveAddon and the sandbox's framework files.
// After each call the test reads the devctl variable the row names (scene JSON
// parsed), the audit records (fields), the policy lines and the add-on record the
// framework file received. Then readers for callers that may not write, and every
// reader when no scene file can be chosen.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "exception_device_expectations.hpp"
#include "effects.hpp"
#include "family_files.hpp"

namespace {

namespace sb = pexar::sandbox;
namespace fx = pexar::effects;
namespace ex = pexar::expected;
using ex::DeviceShape;
using ex::Op;
using fx::json;

const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kCall = PEXAR_DEVCTL_CALL;
const std::string kScene(ex::kDefaultScene);
const std::string kPolicy(ex::kDefaultPolicy);
const std::string kDeliver = "/sys/kernel/security/zorv/pexar_devctl/policy_deliver";
const std::string kCallerPolicy = "/etc/pexar-scene/policy_caller.json";

// The example items of the rows, as devctl_call takes them and as the scene holds them.
const std::string kStorageDisabled = "3,8,2";  // usb mass_storage, disable
const std::string kStick = "8,1921,21863,SN1,2,Cruzer";
const json kStickEntry = {{"usb_type", 8}, {"pid", 1921}, {"vid", 21863}, {"serial", "SN1"}, {"name", "Cruzer"}};
const std::string kCard = "wlan0,1";
const json kCardEntry = {{"name", "wlan0"}, {"netcard_type", "wireless_card"}};

// The fields of the add-on record the framework file last received.
struct Delivered {
  std::int32_t action, sub_kind, kind, permission;
  std::uint32_t pid, vid;
  std::string text;
  bool operator==(const Delivered&) const = default;
};
std::optional<Delivered> delivered() {
  const auto bytes = sb::read_file(kDeliver);
  if (!bytes || bytes->size() != 288) return std::nullopt;
  auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>((*bytes)[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (word(16) != 0 || word(20) != 0) return std::nullopt;  // reserved
  const std::string text = bytes->substr(32).c_str();
  for (std::size_t i = 32 + text.size(); i < 288; ++i)
    if ((*bytes)[i] != 0) return std::nullopt;
  return Delivered{static_cast<std::int32_t>(word(0)), static_cast<std::int32_t>(word(4)),
                   static_cast<std::int32_t>(word(8)), static_cast<std::int32_t>(word(12)), word(24), word(28), text};
}

class DevctlTable : public fx::ReportingDaemonTest {
 protected:
  void SetUp() override {
    pexar::familytest::install_scene_files(kData, "wyb-defender-devctl.json", kCall);
    sb::write_file("/run/zorv-standin/state/tdv_permissions", "* * 1\n");
    sb::write_file("/sys/kernel/security/zorv/devctl/device_info",
                   "0000000800000000#12ab#cd34#Disk#Maker#0042#1-1:1.0#1#2\n");
    DaemonOnBusTest::SetUp();
  }

  void reset_scene() { sb::write_file(kScene, *sb::read_file(kData + "/wyb-defender-devctl.json")); }
  // Sets the value of the devctl module's first variable of that name, or one of its fields.
  void put(const std::string& name, const json& value) {
    json scene = fx::read_json(kScene);
    json& devctl = scene["modules"]["devctl"];
    if (devctl.contains(name)) {
      devctl[name] = value;
    } else {
      for (json& v : devctl["variables"])
        if (v["name"] == name) {
          v["value"] = value;
          break;
        }
    }
    sb::write_file(kScene, scene.dump(2));
  }
  static json type_list(const char* device_class, std::vector<std::string> types) {
    return {{"type", "device_class"}, {"value", {{"type", device_class}, {"value", types}}}};
  }
  // The state every reader row reads back.
  void seed_for_readers() {
    put("usb_disable_list", type_list("usb", {"mass_storage"}));
    put("device_enable_list", type_list("device", {"bluetooth"}));
    put("usb_read_write_list", type_list("usb", {"hid"}));  // never read back
    put("pvid_disable_list", {{"type", "pvid"}, {"value", json::array({kStickEntry})}});
    json other = {{"usb_type", 3}, {"pid", 1}, {"vid", 2}, {"serial", nullptr}, {"name", nullptr}};
    put("pvid_read_exec_list", {{"type", "pvid"}, {"value", json::array({other})}});
    put("netcard_disable_list", {{"type", "netcard"}, {"value", json::array({kCardEntry})}});
    put("usb_group_perm", "enable");
    put("interactive", "authorize");
  }

  std::string out(const std::vector<std::string>& args, const sb::RunOptions& options = {}) {
    return output_of(kCall, args, options);
  }
  int call(const std::vector<std::string>& args, const sb::RunOptions& options = {}) {
    return code_of(kCall, args, options);
  }

  // A call that fails: its code, the scene unchanged and one level-3 record of
  // the row's object and operation whose message is the outermost context.
  void expect_failure_record(const std::vector<std::string>& args, int code, const ex::Audit& audit,
                             const std::string& outermost) {
    const std::string before = *sb::read_file(kScene);
    const auto audited = fx::audit_records().size();
    EXPECT_EQ(call(args), code);
    EXPECT_EQ(*sb::read_file(kScene), before);
    EXPECT_EQ(fx::audit_records_since(audited),
              (std::vector<fx::AuditRecord>{{3, std::string(audit.operation), std::string(audit.object),
                                             outermost + ", operation failed"}}));
  }
  json variable(const std::string& name) { return fx::variable_value(fx::read_json(kScene), "devctl." + name); }
};

// Each reader row: its arguments and what it prints on the seeded scene.
struct ReaderCall {
  std::string_view row;
  std::vector<std::string> args;
  std::string printed;
};
const std::vector<ReaderCall>& reader_calls() {
  static const std::vector<ReaderCall> calls = {
      {"get_devctl_all_types", {}, "2\n2 1 1\n3 8 2\n"},
      {"get_devctl_by_type", {"3"}, "1\n3 8 2\n"},
      {"get_devctl_all_pvid", {}, "1\n8 1921 21863 \"SN1\" 2 \"Cruzer\"\n"},
      {"get_devctl_netcard", {}, "1\n\"wlan0\" 1\n"},
      {"devctl_is_type_disabled", {"3", "8"}, "1\n"},
      {"devctl_is_pvid_disabled", {"8", "1921", "21863", "SN1"}, "1\n"},
      {"devctl_is_netcard_disabled", {"1", "wlan0"}, "1\n"},
      {"devctl_get_usb_group_perm", {}, "1\n"},
      {"devctl_get_alarm_status", {}, "1\n"},
      {"read_sys_device_info", {}, "1\n8 4779 52532 2 \"Disk\" \"Maker\" \"0042\" \"1-1\" \"Maker_Disk\"\n"},
  };
  return calls;
}

TEST_F(DevctlTable, EveryExportDoesWhatItsRowSays) {
  for (const ex::DeviceExport& row : ex::kDeviceExports) {
    SCOPED_TRACE(std::string(row.name));
    reset_scene();
    const std::string name(row.name);
    const std::string var(row.variable);
    const bool add = row.op == Op::Add;

    if (row.shape == DeviceShape::TypeBatch || row.shape == DeviceShape::PvidBatch ||
        row.shape == DeviceShape::NetcardBatch) {
      // The empty batch and the NULL array: -1, nothing changed, only the listed record.
      const std::string before = *sb::read_file(kScene);
      auto audited = fx::audit_records().size();
      EXPECT_EQ(call({name, "EMPTY"}), -1);
      std::vector<fx::AuditRecord> empty_audit;
      if (row.empty_batch_audit.sent())
        empty_audit.push_back({3, std::string(row.empty_batch_audit.operation),
                               std::string(row.empty_batch_audit.object), "invalid param"});
      EXPECT_EQ(fx::audit_records_since(audited), empty_audit);
      audited = fx::audit_records().size();
      EXPECT_EQ(call({name, "NULL"}), -1);
      EXPECT_TRUE(fx::audit_records_since(audited).empty());
      EXPECT_EQ(*sb::read_file(kScene), before);
    }

    // Exactly the row's audit record for the successful call.
    const auto audited = fx::audit_records().size();
    auto expect_row_record = [&] { EXPECT_EQ(fx::audit_records_since(audited), fx::success_records(row.audit)); };
    switch (row.shape) {
      case DeviceShape::TypeBatch: {
        // Adding moves the sub type into its permission's list; removing takes it
        // out of every list of its class, whatever the item's permission.
        put("usb_enable_list", type_list("usb", {"mass_storage"}));
        if (!add) put(var, type_list("usb", {"mass_storage"}));
        EXPECT_EQ(call({name, add ? kStorageDisabled : "3,8,5"}), 0) << last_.err;
        EXPECT_EQ(variable(var), type_list("usb", add ? std::vector<std::string>{"mass_storage"}
                                                      : std::vector<std::string>{}));
        EXPECT_EQ(variable("usb_enable_list"), type_list("usb", {}));
        EXPECT_EQ(fx::has_line(kPolicy, "disallow * * \"mass_storage\" usb {use, write}"), add);
        EXPECT_FALSE(fx::has_line(kPolicy, "allow * * \"mass_storage\" usb {use, write}"));
        expect_row_record();
        if (add) expect_failure_record({name, kStorageDisabled}, -2, row.audit, "failed to update list data");
        break;
      }
      case DeviceShape::PvidBatch: {
        if (!add) put(var, {{"type", "pvid"}, {"value", json::array({kStickEntry})}});
        EXPECT_EQ(call({name, kStick}), add ? 1 : 0) << last_.err;  // an add counts the new devices
        EXPECT_EQ(variable(var), (json{{"type", "pvid"}, {"value", add ? json::array({kStickEntry}) : json::array()}}));
        EXPECT_EQ(delivered(), (Delivered{add ? 1 : 2, 0, 1, -1, 1921, 21863, "SN1"}));
        expect_row_record();
        // A single device already in (or not in) its list.
        expect_failure_record({name, kStick}, add ? -2 : -3, row.audit, "failed to update list data");
        break;
      }
      case DeviceShape::NetcardBatch: {
        if (!add) put(var, {{"type", "netcard"}, {"value", json::array({kCardEntry})}});
        EXPECT_EQ(call({name, kCard}), 0) << last_.err;
        EXPECT_EQ(variable(var), (json{{"type", "netcard"}, {"value", add ? json::array({kCardEntry}) : json::array()}}));
        EXPECT_EQ(delivered(), (Delivered{add ? 1 : 2, 1, 2, -1, 0, 0, "wlan0"}));
        expect_row_record();
        break;
      }
      case DeviceShape::Setter: {
        if (var == "usb_group_perm") {
          EXPECT_EQ(call({name, "2"}), 0) << last_.err;
          EXPECT_EQ(variable(var), "disable");
          EXPECT_TRUE(fx::has_line(kPolicy, "disallow * * * usb {use, write}"));
        } else {
          EXPECT_EQ(call({name, "2"}), 0) << last_.err;
          EXPECT_EQ(fx::read_json(kScene)["modules"]["devctl"][var], "notice");
        }
        expect_row_record();
        const std::string before = *sb::read_file(kScene);
        const auto refused = fx::audit_records().size();
        EXPECT_EQ(call({name, "3"}), -1);
        EXPECT_EQ(*sb::read_file(kScene), before);
        EXPECT_TRUE(fx::audit_records_since(refused).empty());
        break;
      }
      default: {  // the readers
        seed_for_readers();
        const std::string before = *sb::read_file(kScene);
        bool found = false;
        for (const ReaderCall& c : reader_calls()) {
          if (c.row != row.name) continue;
          found = true;
          std::vector<std::string> args{name};
          args.insert(args.end(), c.args.begin(), c.args.end());
          EXPECT_EQ(out(args), c.printed) << last_.err;
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(*sb::read_file(kScene), before);
        expect_row_record();
        break;
      }
    }
  }
}

// A batch is saved item by item: when its second item fails, the first item
// keeps its saved scene, its policy as handed to the framework and, for a
// network card, its delivered record; the failing item changed nothing.
TEST_F(DevctlTable, ABatchThatFailsAtItsSecondItemKeepsTheFirst) {
  const std::string kWired = "eth0,2";
  const json kWiredEntry = {{"name", "eth0"}, {"netcard_type", "netcard"}};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* variable;
    json after;                        // the variable once the batch has failed
    std::optional<Delivered> record;  // the record the framework file holds then
  };
  const std::vector<Case> cases = {
      {"a device-class batch whose second item is invalid",
       {"add_devctl_by_type", kStorageDisabled, "2,19,1"}, -1, "usb_disable_list",
       type_list("usb", {"mass_storage"}), std::nullopt},
      {"a network-card batch whose second card is listed already",
       {"add_devctl_by_netcard_name", kCard, kWired}, -2, "netcard_disable_list",
       {{"type", "netcard"}, {"value", json::array({kWiredEntry, kCardEntry})}},
       Delivered{1, 1, 2, -1, 0, 0, "wlan0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_scene();
    put("netcard_disable_list", {{"type", "netcard"}, {"value", json::array({kWiredEntry})}});
    sb::write_file(kDeliver, "");
    sb::clear_journal();
    EXPECT_EQ(call(c.args), c.code) << last_.err;
    EXPECT_EQ(variable(c.variable), c.after);
    EXPECT_EQ(delivered(), c.record);
    // The first item's policy was compiled as it stands in the policy file.
    const std::string policy = *sb::read_file(kPolicy);
    EXPECT_NE(sb::read_file("/run/zorv-standin/state/interpreter.compiled")
                  .value_or("")
                  .find("== wyb-defender.json.policy\n" + policy),
              std::string::npos);
    EXPECT_EQ(fx::has_line(kPolicy, "disallow * * \"mass_storage\" usb {use, write}"),
              std::string(c.variable) == "usb_disable_list");
  }
}

// Without the framework's policy directory every policy save fails before the
// framework has anything of it. A network card is saved before its record: its
// scene save is put back, and no record goes out. A device by id is delivered
// before its scene is saved: its record is in the framework, so its scene save
// stays, and scene and framework agree on the device.
TEST_F(DevctlTable, AFailedPolicySaveUndoesACardButNotADeviceDeliveredBefore) {
  std::filesystem::remove_all("/etc/zorv/policy");
  sb::write_file(kDeliver, "");
  const std::string before = *sb::read_file(kScene);
  EXPECT_EQ(call({"add_devctl_by_netcard_name", kCard}), -100) << last_.err;
  EXPECT_EQ(*sb::read_file(kScene), before);
  EXPECT_EQ(delivered(), std::nullopt);

  EXPECT_EQ(call({"add_devctl_by_pvid", kStick}), -100) << last_.err;
  EXPECT_EQ(variable("pvid_disable_list"), (json{{"type", "pvid"}, {"value", json::array({kStickEntry})}}));
  EXPECT_EQ(delivered(), (Delivered{1, 0, 1, -1, 1921, 21863, "SN1"}));
}

// Reading asks for no right to change: the same answers for a user outside group
// 0, an unlisted caller whose permission query answers 0, and with the sm state
// on; every changing row is refused to the same callers.
TEST_F(DevctlTable, ReadersWorkForCallersThatMayNotWrite) {
  seed_for_readers();
  sb::write_file("/etc/zorv/policy/sm.json.policy", "");  // the sm state is read when the daemon starts
  daemon_.reset();
  daemon_ = std::make_unique<pexar::bustest::DaemonProcess>(*bus_);
  const std::string before = *sb::read_file(kScene);
  sb::RunOptions user;
  user.uid = 1000;
  struct Caller {
    const char* what;
    sb::RunOptions options;
    bool listed;
  };
  for (const Caller& c : {Caller{"sm on", {}, true}, Caller{"gid 1000", user, true},
                          Caller{"permission 0", {}, false}}) {
    SCOPED_TRACE(c.what);
    if (!c.listed) {
      sb::write_file(kCallerPolicy, *sb::read_file(kData + "/policy_caller.json"));
      sb::write_file("/run/zorv-standin/state/tdv_permissions", "* * 0\n");
    }
    for (const ReaderCall& r : reader_calls()) {
      std::vector<std::string> args{std::string(r.row)};
      args.insert(args.end(), r.args.begin(), r.args.end());
      EXPECT_EQ(out(args, c.options), r.printed) << r.row;
    }
    for (const ex::DeviceExport& row : ex::kDeviceExports) {
      if (!row.needs_right_to_change) continue;
      const std::string arg = row.shape == DeviceShape::TypeBatch   ? kStorageDisabled
                              : row.shape == DeviceShape::PvidBatch ? kStick
                              : row.shape == DeviceShape::NetcardBatch ? kCard
                                                                       : "1";
      EXPECT_EQ(call({std::string(row.name), arg}, c.options), -4) << row.name;
    }
    EXPECT_EQ(*sb::read_file(kScene), before);
  }
}

// No scene file can be chosen (the caller policy is gone): every reader answers
// with a failure's code, never a yes and never an empty list.
TEST_F(DevctlTable, ReadersWithoutASceneFile) {
  seed_for_readers();
  // A caller policy that is no caller policy: a failure from outside the library,
  // which a predicate must not answer as its yes (1).
  sb::write_file(kCallerPolicy, "not a caller policy");
  for (const ex::DeviceExport& row : ex::kDeviceExports) {
    if (row.shape != DeviceShape::Predicate) continue;
    for (const ReaderCall& r : reader_calls()) {
      if (r.row != row.name) continue;
      std::vector<std::string> args{std::string(r.row)};
      args.insert(args.end(), r.args.begin(), r.args.end());
      EXPECT_EQ(out(args), "-100\n") << r.row;
    }
  }
  ASSERT_TRUE(std::filesystem::remove(kCallerPolicy));
  for (const ReaderCall& r : reader_calls()) {
    if (r.row == "read_sys_device_info") continue;  // reads the framework's file, no scene
    SCOPED_TRACE(std::string(r.row));
    std::vector<std::string> args{std::string(r.row)};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const std::string printed = out(args);
    const auto& row = ex::row(ex::kDeviceExports, r.row);
    if (row.shape == DeviceShape::TypeGetter || row.shape == DeviceShape::PvidGetter ||
        row.shape == DeviceShape::NetcardGetter) {
      EXPECT_EQ(printed, "-100\nNULL\n");  // the failure's code goes to the count
    } else {
      EXPECT_EQ(printed, "-100\n");
    }
  }
}

// Without the daemon no scene file can be chosen either, by a failure from outside
// the library: the getters put 1 in the count, the two setting readers answer 1
// (which is also the setting 1), the predicates -100 (never their yes).
TEST_F(DevctlTable, ReadersWithoutTheDaemon) {
  seed_for_readers();
  daemon_.reset();
  for (const ReaderCall& r : reader_calls()) {
    if (r.row == "read_sys_device_info") continue;  // reads the framework's file, no scene
    SCOPED_TRACE(std::string(r.row));
    std::vector<std::string> args{std::string(r.row)};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const auto& row = ex::row(ex::kDeviceExports, r.row);
    if (row.shape == DeviceShape::TypeGetter || row.shape == DeviceShape::PvidGetter ||
        row.shape == DeviceShape::NetcardGetter) {
      EXPECT_EQ(out(args), "1\nNULL\n");
    } else if (row.shape == DeviceShape::Predicate) {
      EXPECT_EQ(out(args), "-100\n");
    } else {
      EXPECT_EQ(out(args), "1\n");
    }
  }
}

}  // namespace
