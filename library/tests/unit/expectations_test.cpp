// The product's rows and exports checked against the hand-written table of what
// each export must do (exception_device_expectations.hpp), on the in-memory
// daemon: the table is the expectation, never the product's row.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <pexar/devctl/exports.hpp>
#include <pexar/lib/exception_exports.hpp>

#include "exception_device_expectations.hpp"
#include "devctl_scenes.hpp"
#include "list_rows.hpp"

namespace pexar::lib {
namespace {

namespace ex = pexar::expected;
using testing::FakeServices;
using testing::kind_tag;

std::string audit_text(std::optional<LogObject> object, LogOperation operation) {
  if (!object) return "<none>";
  return log_object_name(*object) + " | " + log_operation_name(operation);
}
std::string audit_text(const ex::Audit& audit) {
  if (!audit.sent()) return "<none>";
  return std::string(audit.object) + " | " + std::string(audit.operation);
}
std::string_view module_key(ModuleType type) { return scene::module_type_key(type); }
// Any edit that is not Add is named "remove", so the result is compared against op_name of the
// table row.
const char* edit_name(Edit edit) { return edit == Edit::Add ? "add" : "remove"; }
const char* op_name(ex::Op op) {
  switch (op) {
    case ex::Op::Add: return "add";
    case ex::Op::Remove: return "remove";
    case ex::Op::Clear: return "clear";
    case ex::Op::Update: return "update";
    case ex::Op::Read: return "read";
    case ex::Op::Release: return "release";
  }
  // Reached only if op holds a value no case names; "?" matches no edit_name result, so such a row
  // fails its comparison.
  return "?";
}

// The families of the exception exports: each row's module, and its audit record
// as the family gives it for the row's shape.
TEST(ExceptionRowsAgreeWithTheTable, FamiliesByResourceByPidAndClears) {
  for (const ex::ExceptionExport& row : ex::kExceptionExports) {
    // Only rows whose variable is the exception variable belong to these families; the others are
    // checked by the tests below.
    if (row.variable != ex::kException) continue;
    SCOPED_TRACE(std::string(row.name));
    // Any module other than "filectl" is checked against the task-control family; the module_key
    // check on the next line then fails for a module that is neither.
    const ExceptionFamily& family = row.module == "filectl" ? kFilectlExceptions : kTaskctlExceptions;
    EXPECT_EQ(module_key(family.module), row.module);
    // Every op other than Add, clears included, is audited as Remove.
    const LogOperation operation = row.op == ex::Op::Add ? LogOperation::Add : LogOperation::Remove;
    // Single and multi edits take the family's edit_audit, while by-pid edits and both clear forms
    // take its general audit.
    switch (row.shape) {
      case ex::ExceptionShape::Edit:
      case ex::ExceptionShape::MultiEdit:
        EXPECT_EQ(audit_text(family.edit_audit, operation), audit_text(row.audit));
        break;
      case ex::ExceptionShape::EditByPid:
      case ex::ExceptionShape::MultiEditByPid:
      case ex::ExceptionShape::Clear:
      case ex::ExceptionShape::ClearByPid:
        EXPECT_EQ(audit_text(family.audit, operation), audit_text(row.audit));
        break;
      default:
        // Shapes with no family record must carry no audit entry in the table.
        EXPECT_FALSE(row.audit.sent());
        break;
    }
  }
  // The by-pid forms work on task control whatever family they are written in.
  EXPECT_EQ(module_key(kTaskctlExceptions.module), "taskctl");
  // Only the file-control family's clear takes a resource type.
  EXPECT_TRUE(kFilectlExceptions.clear_takes_resource_type);
  EXPECT_FALSE(kTaskctlExceptions.clear_takes_resource_type);
}

TEST(ExceptionRowsAgreeWithTheTable, SelfProtectionRows) {
  std::size_t seen = 0;
  for (const ex::ExceptionExport& row : ex::kExceptionExports) {
    if (row.shape != ex::ExceptionShape::SelfProtect) continue;
    SCOPED_TRACE(std::string(row.name));
    ++seen;
    // The product row is looked up by the table row's name, so each self-protection export must
    // exist in kSelfProtectChanges under the same name.
    const TypedChangeRow& product = rows::find(rows::kSelfProtectChanges, row.name);
    EXPECT_EQ(product.lists->scene_file, row.scene_file);
    EXPECT_EQ(product.lists->programs.variable, row.variable);
    // kind_tag yields a C string and the table's tag is a string_view, so both are compared as C
    // strings.
    EXPECT_STREQ(kind_tag(product.lists->programs.kind), std::string(row.tag).c_str());
    EXPECT_EQ(product.lists->packages.variable, row.package_variable);
    EXPECT_STREQ(kind_tag(product.lists->packages.kind), "package");
    EXPECT_EQ(product.lists->programs.form, PathForm::Verbatim);
    EXPECT_EQ(product.lists->packages.form, PathForm::Verbatim);
    EXPECT_STREQ(edit_name(product.edit), op_name(row.op));
    // The product's program list and package list must both give the same audit record as the
    // table row.
    const LogOperation operation = product.edit == Edit::Add ? LogOperation::Add : LogOperation::Remove;
    EXPECT_EQ(audit_text(product.lists->programs.audit, operation), audit_text(row.audit));
    EXPECT_EQ(audit_text(product.lists->packages.audit, operation), audit_text(row.audit));
  }
  // Each table row found a product row, so equal counts leave no product row without a table row,
  // provided the table names each product row once.
  EXPECT_EQ(seen, rows::kSelfProtectChanges.size());
}

TEST(ExceptionRowsAgreeWithTheTable, TaskProtectionByPidRows) {
  std::size_t seen = 0;
  for (const ex::ExceptionExport& row : ex::kExceptionExports) {
    // Both the single and the multi by-pid shapes are checked against the one kByPidChanges list.
    if (row.shape != ex::ExceptionShape::ListByPid && row.shape != ex::ExceptionShape::ListMultiByPid) continue;
    SCOPED_TRACE(std::string(row.name));
    ++seen;
    const rows::ByPidRow& product = rows::find(rows::kByPidChanges, row.name);
    EXPECT_EQ(module_key(product.list.module), row.module);
    EXPECT_EQ(product.list.variable, row.variable);
    EXPECT_STREQ(kind_tag(product.list.kind), std::string(row.tag).c_str());
    EXPECT_EQ(product.list.form, PathForm::Verbatim);  // the program path as read
    EXPECT_STREQ(edit_name(product.edit), op_name(row.op));
    const LogOperation operation = product.edit == Edit::Add ? LogOperation::Add : LogOperation::Remove;
    EXPECT_EQ(audit_text(product.list.audit, operation), audit_text(row.audit));
  }
  // Equal counts tie the table's by-pid rows to every row of kByPidChanges.
  EXPECT_EQ(seen, rows::kByPidChanges.size());
}

// ---- device control: the exports on the in-memory daemon ----

class DeviceExportsAgreeWithTheTable : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_devctl_scene(s);
    // SaveAddon is stubbed to answer 0, so exports that send the addon succeed; the tests check
    // only whether it was called.
    s.on("SaveAddon", [](const bus::Values&) -> Result<bus::Value> { return bus::Value(std::int32_t{0}); });
  }
  FakeServices s;
};

// Each changing row with a valid item: its code, its one audit record (object and
// operation as the table says, level 1), the daemon methods it used.
TEST_F(DeviceExportsAgreeWithTheTable, ChangingRowsAuditAsTheTableSays) {
  const DevctlTypeItem type{3, 8, 2};
  const DevctlPvidItem stick = testing::pvid_item(8, 1921, 21863, "SN1", 2);
  const DevctlNetcardItem card = testing::netcard_item("wlan0", 1);
  using Call = std::function<int(Services&)>;
  // The map keys must match the table's export names, since each row looks up its call by name and
  // the loop asserts the name is present.
  const std::map<std::string_view, Call> calls = {
      {"add_devctl_by_type", [&](Services& f) { return devctl::add_by_type(f, &type, 1); }},
      {"remove_devctl_by_type", [&](Services& f) { return devctl::remove_by_type(f, &type, 1); }},
      {"add_devctl_by_pvid", [&](Services& f) { return devctl::add_by_pvid(f, &stick, 1); }},
      {"remove_devctl_by_pvid", [&](Services& f) { return devctl::remove_by_pvid(f, &stick, 1); }},
      {"add_devctl_by_netcard_name", [&](Services& f) { return devctl::add_by_netcard_name(f, &card, 1); }},
      {"remove_devctl_by_netcard_name", [&](Services& f) { return devctl::remove_by_netcard_name(f, &card, 1); }},
      {"devctl_set_usb_group_perm", [](Services& f) { return devctl::set_usb_group_perm(f, 2); }},
      {"devctl_set_alarm_status", [](Services& f) { return devctl::set_alarm_status(f, 2); }},
  };
  for (const ex::DeviceExport& row : ex::kDeviceExports) {
    // Rows that need no right to change are the readers, tested further down.
    if (!row.needs_right_to_change) continue;
    SCOPED_TRACE(std::string(row.name));
    ASSERT_TRUE(calls.contains(row.name));
    // s lives for the whole loop, so its audits and events are cleared per row; the audit count
    // below then covers only this call.
    s.audits.clear();
    s.events.clear();
    // Adding by id answers the number of devices that were not listed yet.
    EXPECT_EQ(calls.at(row.name)(s), row.name == "add_devctl_by_pvid" ? 1 : 0);
    if (row.audit.sent()) {
      ASSERT_EQ(s.audits.size(), 1u);
      // The fake writes a record as "level operation | object | result", the reverse order of
      // audit_text; a successful change is expected at level 1.
      EXPECT_EQ(s.last_audit(), "1 " + std::string(row.audit.operation) + " | " + std::string(row.audit.object) +
                                    " | operation success");
    } else {
      EXPECT_TRUE(s.audits.empty()) << s.last_audit();
    }
    EXPECT_EQ(s.called("SaveAddon"), row.sends_addon);
    // Every changing export, setters included, must save the device-control scene file.
    EXPECT_TRUE(s.called("SaveJson " + testing::kDevctlScene));
    // A caller that may not change device control gets -4, and no audit record
    // from the setters.
    FakeServices refused;
    // A fresh fake keeps the refused call's records apart from s and starts from the same
    // installed scene.
    testing::install_devctl_scene(refused);
    refused.permission = 0;
    EXPECT_EQ(calls.at(row.name)(refused), -4);
    EXPECT_FALSE(refused.called("SaveJson"));
    // Only setters must leave no audit when refused; the other shapes are not checked for a
    // refusal record.
    if (row.shape == ex::DeviceShape::Setter) {
      EXPECT_TRUE(refused.audits.empty());
    }
  }
}

// A valid array with a count of 0: -1, with the record the table names or none.
TEST_F(DeviceExportsAgreeWithTheTable, EmptyBatches) {
  const DevctlTypeItem type{3, 8, 2};
  const DevctlPvidItem stick = testing::pvid_item(8, 1921, 21863, "SN1", 2);
  const DevctlNetcardItem card = testing::netcard_item("wlan0", 1);
  using Call = std::function<int(Services&)>;
  // The same items as above, but every count is 0, except that remove_devctl_by_pvid is given -1;
  // each must still answer -1.
  const std::map<std::string_view, Call> calls = {
      {"add_devctl_by_type", [&](Services& f) { return devctl::add_by_type(f, &type, 0); }},
      {"remove_devctl_by_type", [&](Services& f) { return devctl::remove_by_type(f, &type, 0); }},
      {"add_devctl_by_pvid", [&](Services& f) { return devctl::add_by_pvid(f, &stick, 0); }},
      {"remove_devctl_by_pvid", [&](Services& f) { return devctl::remove_by_pvid(f, &stick, -1); }},
      {"add_devctl_by_netcard_name", [&](Services& f) { return devctl::add_by_netcard_name(f, &card, 0); }},
      {"remove_devctl_by_netcard_name", [&](Services& f) { return devctl::remove_by_netcard_name(f, &card, 0); }},
  };
  for (const ex::DeviceExport& row : ex::kDeviceExports) {
    // Setters and readers have no batch entry here and are skipped, unlike the changing-rows test,
    // which asserts every changing row has a call.
    if (!calls.contains(row.name)) continue;
    SCOPED_TRACE(std::string(row.name));
    s.audits.clear();
    s.events.clear();
    EXPECT_EQ(calls.at(row.name)(s), -1);
    if (row.empty_batch_audit.sent()) {
      ASSERT_EQ(s.audits.size(), 1u);
      // An empty batch is recorded at level 3 with "invalid param" instead of "operation success".
      EXPECT_EQ(s.last_audit(), "3 " + std::string(row.empty_batch_audit.operation) + " | " +
                                    std::string(row.empty_batch_audit.object) + " | invalid param");
    } else {
      EXPECT_TRUE(s.audits.empty()) << s.last_audit();
    }
    EXPECT_FALSE(s.called("LoadJson"));  // nothing read, nothing changed
  }
}

// Readers ask for no right: a caller refused every change still reads, and a
// reader whose scene file cannot be chosen answers with the failure's code.
TEST_F(DeviceExportsAgreeWithTheTable, ReadersNeedNoRightAndReportAMissingSceneFile) {
  // These settings refuse every change; they are made once and hold for every reader in the loop.
  s.permission = 0;
  s.sm_enabled = true;
  s.egid = 1000;
  // -7 is a sentinel: a list reader that never writes count would return it and fail the check for
  // 0; it is reset before each call.
  int count = -7;
  using Read = std::function<int(Services&)>;
  // The list readers hand back an array that the caller frees with std::free, and the lambda
  // answers the count they wrote.
  const std::map<std::string_view, Read> reads = {
      {"get_devctl_all_types", [&](Services& f) { std::free(devctl::get_all_types(f, &count)); return count; }},
      {"get_devctl_by_type", [&](Services& f) { std::free(devctl::get_by_type(f, 3, &count)); return count; }},
      {"get_devctl_all_pvid", [&](Services& f) { std::free(devctl::get_all_pvid(f, &count)); return count; }},
      {"get_devctl_netcard", [&](Services& f) { std::free(devctl::get_netcard(f, &count)); return count; }},
      {"devctl_is_type_disabled", [](Services& f) { return devctl::is_type_disabled(f, 3, 8); }},
      {"devctl_is_pvid_disabled", [](Services& f) { return devctl::is_pvid_disabled(f, 8, 1, 2, nullptr); }},
      {"devctl_is_netcard_disabled", [](Services& f) { return devctl::is_netcard_disabled(f, 1, "wlan0"); }},
      {"devctl_get_usb_group_perm", [](Services& f) { return devctl::get_usb_group_perm(f); }},
      {"devctl_get_alarm_status", [](Services& f) { return devctl::get_alarm_status(f); }},
  };
  for (const ex::DeviceExport& row : ex::kDeviceExports) {
    // Rows needing a right are the changing exports, and DeviceInfo rows are not covered by this
    // map.
    if (row.needs_right_to_change || row.shape == ex::DeviceShape::DeviceInfo) continue;
    SCOPED_TRACE(std::string(row.name));
    ASSERT_TRUE(reads.contains(row.name));
    count = -7;
    EXPECT_EQ(reads.at(row.name)(s), 0);  // empty lists, "default", disabled: all 0
    // No per-pid permission query is made, confirming readers skip the right check.
    EXPECT_FALSE(s.called("TdvGetPermissionBypid"));
    // The caller policy cannot be read: the reader answers the daemon's failure.
    FakeServices lost;
    testing::install_devctl_scene(lost);
    // Making the load of the caller policy file fail stands for a scene file that cannot be
    // chosen.
    lost.failures.emplace("LoadJson " + std::string(kCallerPolicyFile), Error(SceneError::general("gone")));
    count = -7;
    // The reader must answer the load failure's code, -100, for counted lists as well as for flag
    // readers.
    EXPECT_EQ(reads.at(row.name)(lost), -100);
    // The device-control scene is never loaded once the caller policy fails, so the failure stops
    // the read before any list is touched.
    EXPECT_FALSE(lost.called("LoadJson " + testing::kDevctlScene));
  }
}

}  // namespace
}  // namespace pexar::lib
