// The product's rows of the list, whitelist, strategy, kernel-module and
// check-point exports held against the tables written out by hand
// (literal_tables.hpp): every field of every row, and no row on one side only.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pexar/exectl/strategy.hpp>
#include <pexar/exectl/wlist.hpp>
#include <pexar/kmodctl/kmod.hpp>
#include <pexar/static_measure/checkpoint.hpp>

#include "list_rows.hpp"
#include "literal_tables.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

namespace lit = pexar::literal;
using testing::kind_tag;

// ---- a product row in the terms of the literal table ----

lit::File file_of(ModuleType type) {
  // Maps a module's scene choice to the file enum of the written table. Main breaks out of the
  // switch to the shared return, which is also reached by any value not listed.
  switch (scene::module_type_info(type).scene) {
    case scene::SceneChoice::Global: return lit::File::Global;
    case scene::SceneChoice::Zive: return lit::File::Zive;
    case scene::SceneChoice::Main: break;
  }
  return lit::File::Main;
}

// Maps the product's path form to the table's path rule. The trailing return covers values outside
// the listed cases.
lit::PathRule path_of(PathForm form) {
  switch (form) {
    case PathForm::Verbatim: return lit::PathRule::Verbatim;
    case PathForm::Normalised: return lit::PathRule::Normalised;
    case PathForm::NormalisedWhenExists: return lit::PathRule::WhenExists;
  }
  return lit::PathRule::Verbatim;
}

// A rejected batch is Rejected or RejectedLogged depending on whether it has a line. A passed-on
// batch with no line is PassedOnSilently; otherwise line_after_scene_file picks After or Before.
lit::Empty empty_of(const EmptyBatch& e) {
  if (e.reject) return e.line.empty() ? lit::Empty::Rejected : lit::Empty::RejectedLogged;
  if (e.line.empty()) return lit::Empty::PassedOnSilently;
  return e.line_after_scene_file ? lit::Empty::PassedOnAfter : lit::Empty::PassedOnBefore;
}

// A row with no audit object compares as an empty string.
std::string object_of(std::optional<LogObject> o) { return o ? log_object_name(*o) : std::string(); }

// The fields of a row that the literal table fixes, as one comparable text.
struct Seen {
  lit::Call call = lit::Call::Add;
  // -1 and the other defaults are the values a row keeps when no branch of product_rows sets that
  // field.
  int module_type = -1;
  lit::File file = lit::File::Main;
  std::string variable, tag;
  lit::PathRule path = lit::PathRule::Verbatim;
  std::string audit_object, audit_operation;
  lit::Count count = lit::Count::None;
  lit::Empty empty = lit::Empty::NotABatch;
  std::string empty_line;
  bool zero_count_rejected = false;
  // -1 marks a row with no fixed list index; only the deny-all admin rows set one.
  int index = -1;
  // Rows that never set a message compare as "operation success", which matches the table's
  // default.
  std::string audit_message = "operation success";

  // The defaulted operator== compares every field in declaration order.
  bool operator==(const Seen&) const = default;
};

// gtest calls this to print a Seen, so a mismatch shows every field instead of raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{call " << static_cast<int>(s.call) << ", type " << s.module_type << ", file "
      << static_cast<int>(s.file) << ", " << s.variable << " (" << s.tag << "), path "
      << static_cast<int>(s.path) << ", audit '" << s.audit_object << "' '" << s.audit_operation << "' '"
      << s.audit_message << "', count " << static_cast<int>(s.count) << ", empty " << static_cast<int>(s.empty)
      << " '" << s.empty_line << "', zero " << s.zero_count_rejected << ", index " << s.index << "}";
}

// Aggregate initialisation follows Seen's field order, so audit_message must stay last here and in
// the struct.
Seen expected(const lit::ListExport& e) {
  return {e.call,
          e.module_type,
          e.file,
          std::string(e.variable),
          std::string(e.tag),
          e.path,
          std::string(e.audit_object),
          std::string(e.audit_operation),
          e.count,
          e.empty,
          std::string(e.empty_line),
          e.zero_count_rejected,
          e.index,
          std::string(e.audit_message)};
}

// The audit operation is set only when the list has an audit object and an edit is given; readers
// pass nullopt.
Seen of_list(lit::Call call, const StrList& l, std::optional<Edit> audited) {
  Seen s{};
  s.call = call;
  s.module_type = static_cast<int>(l.module);
  s.file = file_of(l.module);
  s.variable = std::string(l.variable);
  s.tag = kind_tag(l.kind);
  s.path = path_of(l.form);
  s.audit_object = object_of(l.audit);
  if (l.audit && audited) s.audit_operation = *audited == Edit::Add ? "Add" : "Remove";
  return s;
}

// Every product row, by its C symbol.
std::map<std::string, Seen> product_rows() {
  // Keys are "pexar_scene_" plus the row name. emplace keeps the first entry for a name, so a
  // second row with the same name is dropped.
  std::map<std::string, Seen> rows;
  auto put = [&](std::string_view name, Seen s) { rows.emplace("pexar_scene_" + std::string(name), std::move(s)); };
  for (const auto& r : rows::kChanges)
    put(r.name, of_list(r.edit == Edit::Add ? lit::Call::Add : lit::Call::Remove, r.list, r.edit));
  for (const auto& r : rows::kBatches) {
    Seen s = of_list(r.edit == Edit::Add ? lit::Call::MultiAdd : lit::Call::MultiRemove, r.list, r.edit);
    // Int and Size are the two count types a batch export can take.
    s.count = r.count == rows::Count::Int ? lit::Count::Int : lit::Count::Size;
    s.empty = empty_of(r.empty);
    s.empty_line = std::string(r.empty.line);
    s.zero_count_rejected = r.zero_count_rejected;
    put(r.name, s);
  }
  // The readers fix no path rule.
  for (const auto& r : rows::kGetters) put(r.name, of_list(lit::Call::Get, r.list, std::nullopt));
  for (const auto& r : rows::kValueGetters) put(r.name, of_list(lit::Call::ValueGet, r.list, std::nullopt));
  // Runs before the no-alarm and admin rows are added, so it only resets the getter rows to
  // Verbatim with no audit object.
  for (auto& [name, s] : rows) {
    if (s.call == lit::Call::Get || s.call == lit::Call::ValueGet) {
      s.path = lit::PathRule::Verbatim;
      s.audit_object.clear();
    }
  }
  for (const auto& r : rows::kNoAlarmChanges)
    put(r.name, of_list(r.edit == Edit::Add ? lit::Call::NoAlarmAdd : lit::Call::NoAlarmRemove,
                        rows::kNoAlarm.path_list, r.edit));
  // NoAlarmHas uses the same path list as the no-alarm changes but passes no edit, so it gets no
  // audit operation.
  Seen has = of_list(lit::Call::NoAlarmHas, rows::kNoAlarm.path_list, std::nullopt);
  has.audit_object.clear();  // the question sends no record
  put("netctl_path_or_pkg_exists_in_no_alarm", has);

  // The deny-all exports pass the fixed index (admctl.cpp); the others the caller's.
  const auto& admin = rows::kAdmin;
  // Only names containing "deny_all" carry the fixed index and its variable; every other admin row
  // leaves the variable empty and the index at -1. The tag is always "path".
  auto admin_row = [&](std::string_view name, lit::Call call) {
    const bool fixed = name.find("deny_all") != std::string_view::npos;
    Seen s{};
    s.call = call;
    s.module_type = static_cast<int>(admin.module);
    // The file is Global only when the admin scene file is the global scene file; any other path
    // counts as Main.
    s.file = admin.scene_file == kGlobalSceneFile ? lit::File::Global : lit::File::Main;
    s.variable = fixed ? std::string(admin.lists[rows::kDenyAllIndex].variable) : std::string();
    s.tag = "path";
    s.index = fixed ? static_cast<int>(rows::kDenyAllIndex) : -1;
    return s;
  };
  for (const auto& r : rows::kAdminChanges) {
    Seen s = admin_row(r.name, r.edit == Edit::Add ? lit::Call::AdminAdd : lit::Call::AdminRemove);
    s.audit_object = object_of(r.audit);
    if (r.audit) s.audit_operation = r.edit == Edit::Add ? "Add" : "Remove";
    put(r.name, s);
  }
  // Admin readers audit with the read object and the operation "Get", each with its own success
  // message.
  for (const auto& r : rows::kAdminGetters) {
    Seen s = admin_row(r.name, lit::Call::AdminGet);
    s.audit_object = log_object_name(admin.read_object);
    s.audit_operation = "Get";
    s.audit_message = std::string(r.success_message);
    put(r.name, s);
  }
  return rows;
}

// Each table symbol must match a product row field by field. Matched rows are erased, so whatever
// is left in the map is a product row the table does not list.
TEST(LiteralRows, EveryListExportRowMatchesTheWrittenTable) {
  auto rows = product_rows();
  for (const auto& e : lit::kListExports) {
    SCOPED_TRACE(std::string(e.symbol));
    auto it = rows.find(std::string(e.symbol));
    // ASSERT stops at the first symbol with no product row; the later symbols are then not
    // checked.
    ASSERT_NE(it, rows.end()) << "the product has no row for it";
    EXPECT_EQ(it->second, expected(e));
    rows.erase(it);
  }
  for (const auto& [name, s] : rows) ADD_FAILURE() << name << ": a product row the written table does not know";
}

TEST(LiteralRows, TheListsOfTheChoosingExports) {
  const auto& pair = rows::kNoAlarm;
  EXPECT_EQ(pair.package_list.variable, lit::kNoAlarmPackageVariable);
  EXPECT_EQ(kind_tag(pair.package_list.kind), lit::kNoAlarmPackageTag);
  EXPECT_EQ(object_of(pair.package_list.audit), lit::kNoAlarmPackageAudit);
  // The no-alarm package list belongs to module type 1, checked by number against the enum.
  EXPECT_EQ(static_cast<int>(pair.package_list.module), 1);
  EXPECT_EQ(pair.package_list.form, PathForm::Verbatim);

  // Equal sizes are checked first, so the loop below can index both tables with the same i.
  ASSERT_EQ(rows::kAdmin.lists.size(), lit::kAdminLists.size());
  for (std::size_t i = 0; i < lit::kAdminLists.size(); ++i) {
    EXPECT_EQ(rows::kAdmin.lists[i].variable, lit::kAdminLists[i]) << i;
    EXPECT_EQ(rows::kAdmin.lists[i].kind, ValueKind::Path) << i;
    EXPECT_EQ(rows::kAdmin.lists[i].form, PathForm::Verbatim) << i;
  }
  EXPECT_EQ(log_object_name(rows::kAdmin.change_range_object), "admctl path");
  EXPECT_EQ(log_object_name(rows::kAdmin.read_range_object), "admctl");
}

TEST(LiteralRows, PermissionNumbersAndSmRestrictedTypes) {
  // Covers module types 0 to 13. A type with no permission number compares as -1 against the
  // table.
  for (int t = 0; t < 14; ++t) {
    const auto type = static_cast<ModuleType>(t);
    const auto number = permission_module_number(type);
    EXPECT_EQ(number ? static_cast<int>(*number) : -1, lit::kPermissionNumber[t]) << t;
    EXPECT_EQ(is_sm_restricted(type), lit::kSmRestricted[t]) << t;
  }
}

TEST(LiteralRows, WhitelistRowsMatchTheWrittenTable) {
  std::map<std::string, const exectl::WlistChange*> rows;
  for (const auto* r : exectl::kWlistChanges) rows.emplace(std::string(r->symbol), r);
  for (const auto& e : lit::kWlistExports) {
    SCOPED_TRACE(std::string(e.symbol));
    auto it = rows.find(std::string(e.symbol));
    ASSERT_NE(it, rows.end());
    const exectl::WlistChange& r = *it->second;
    EXPECT_EQ(r.method.name, e.method);
    // The three-way choice maps the product's conversion onto the table's argument kinds; anything
    // other than Single or Strict counts as Lenient.
    const lit::Argument argument = r.conversion == exectl::Conversion::Single   ? lit::Argument::Single
                                   : r.conversion == exectl::Conversion::Strict ? lit::Argument::Strict
                                                                                : lit::Argument::Lenient;
    EXPECT_EQ(argument, e.argument);
    const lit::Reply reply = r.reply == exectl::Reply::Mapped   ? lit::Reply::Mapped
                             : r.reply == exectl::Reply::Number ? lit::Reply::NumberAudited
                                                                : lit::Reply::NumberNoAudit;
    EXPECT_EQ(reply, e.reply);
    // Replies of kind NumberNoAudit send no record, so their audit operation is not compared.
    if (e.reply != lit::Reply::NumberNoAudit) {
      EXPECT_EQ(log_operation_name(r.operation), e.audit_operation);
    }
    // A row with a status takes two input arguments, a row without one takes one.
    EXPECT_EQ(r.method.in.size(), e.status ? 2u : 1u);
    rows.erase(it);
  }
  for (const auto& [name, r] : rows) ADD_FAILURE() << name << ": a product row the written table does not know";
}

TEST(LiteralRows, StrategiesKernelModulesAndCheckPoints) {
  // The i-th table strategy is paired with the i-th entry here, so the two orders must match.
  const exectl::Strategy* strategies[] = {&exectl::kVerificationStrategy, &exectl::kTemporaryFilesStrategy};
  for (std::size_t i = 0; i < lit::kStrategies.size(); ++i) {
    const auto& e = lit::kStrategies[i];
    SCOPED_TRACE(std::string(e.setter));
    EXPECT_EQ(strategies[i]->choices[0], e.choices[0]);
    EXPECT_EQ(strategies[i]->choices[1], e.choices[1]);
    EXPECT_EQ(log_object_name(strategies[i]->audit), e.audit_object);
    EXPECT_EQ(strategies[i]->state_texts.has_value(), e.writes_state);
  }
  ASSERT_TRUE(exectl::kVerificationStrategy.state_texts);
  // The verification strategy's state texts are "" for choice 0 and "1" for choice 1.
  EXPECT_EQ((*exectl::kVerificationStrategy.state_texts)[0], "");
  EXPECT_EQ((*exectl::kVerificationStrategy.state_texts)[1], "1");

  EXPECT_EQ(kmodctl::kProtectList, lit::kKmodVariable);

  EXPECT_EQ(static_measure::kMeasureModule, lit::kCheckpointModule);
  EXPECT_EQ(static_measure::kCheckpointRule, lit::kCheckpointRule);
  EXPECT_EQ(log_object_name(LogObject::StaticMeasureCheckPoint), lit::kCheckpointAuditObject);
  // Tries -1 to 4: only 1, 2 and 3 give a check point, and its name is compared with
  // kCheckpointWords indexed directly by n.
  for (int n = -1; n <= 4; ++n) {
    const auto point = static_measure::checkpoint_from_c(n);
    if (n >= 1 && n <= 3) {
      ASSERT_TRUE(point) << n;
      EXPECT_EQ(measure_checkpoint_name(*point), lit::kCheckpointWords[static_cast<std::size_t>(n)]) << n;
    } else {
      EXPECT_FALSE(point) << n;
    }
  }
}

}  // namespace
}  // namespace pexar::lib
