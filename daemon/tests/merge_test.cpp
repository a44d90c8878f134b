/*
 * Tests merge_policies, which folds an added module into a stored one in place: lists are joined,
 * sorted and deduplicated, scalars are replaced, variables of mismatched kinds are left alone,
 * nested modules are merged by name, and the name path passed in comes back as it was given.
 */
#include "pexar/daemon/merge.hpp"

#include <gtest/gtest.h>

using namespace pexar::scene;
using pexar::daemon::merge_policies;

namespace {

template <VariableKind K>
Variable var(std::string name, VariablePayload<K> payload) {
  return Variable{std::move(name), VariableTypes::make<K>(std::move(payload))};
}

Module module_with(std::string type, std::vector<Variable> vars) {
  Module m;
  m.type = std::move(type);
  m.variables = std::move(vars);
  return m;
}

// Merges a one-variable module into another and returns the stored side's payload; the dereference
// assumes that variable still holds kind K after the merge.
template <VariableKind K>
VariablePayload<K> merged_value(Variable v, Variable w) {
  Module m = module_with("t", {std::move(v)});
  Module a = module_with("t", {std::move(w)});
  std::vector<std::string> path{"s"};
  merge_policies(m, a, path);
  // The path must come back exactly as it was passed, whatever merge_policies does with it along
  // the way.
  EXPECT_EQ(path, std::vector<std::string>{"s"}) << "name path restored";
  return *m.variables[0].value.get_if<K>();
}

Pvid pvid(int32_t type, uint32_t pid, uint32_t vid, std::optional<std::string> serial,
          std::optional<std::string> name) {
  return Pvid{type, pid, vid, std::move(serial), std::move(name)};
}

}  // namespace

TEST(Merge, ListsAreJoinedSortedAndDeduplicated) {
  // Signed values sort numerically: {3,1} and {2,3,-1} give {-1,1,2,3}, with the second 3 dropped.
  EXPECT_EQ((merged_value<VariableKind::Uid>(var<VariableKind::Uid>("v", {3, 1}),
                                             var<VariableKind::Uid>("v", {2, 3, -1}))),
            (std::vector<int32_t>{-1, 1, 2, 3}));
  // Text sorts byte by byte, so "ab" falls between "a" and "b"; the next case shows that an empty
  // added list still sorts and deduplicates the stored one.
  EXPECT_EQ((merged_value<VariableKind::Path>(var<VariableKind::Path>("v", {"b", "a", "b"}),
                                              var<VariableKind::Path>("v", {"ab"}))),
            (TextList{"a", "ab", "b"}));
  EXPECT_EQ((merged_value<VariableKind::Kmod>(var<VariableKind::Kmod>("v", {"b", "a", "b"}),
                                              var<VariableKind::Kmod>("v", {}))),
            (TextList{"a", "b"}));
  // Byte order: an upper-case letter and a UTF-8 lead byte sort as unsigned bytes.
  EXPECT_EQ((merged_value<VariableKind::Username>(var<VariableKind::Username>("v", {"\xc3\xa9", "a"}),
                                                  var<VariableKind::Username>("v", {"Z"}))),
            (TextList{"Z", "a", "\xc3\xa9"}));
}

TEST(Merge, DuplicateTestsKeepTheSmallestEntry) {
  // Entries that differ only in the flag count as duplicates, and the one with false, the smaller,
  // is kept.
  auto boxes = merged_value<VariableKind::Box>(
      var<VariableKind::Box>("v", {BoxItem{"alice", "box1", true}}),
      var<VariableKind::Box>("v", {BoxItem{"alice", "box1", false}, BoxItem{"bob", "b", false}}));
  EXPECT_EQ(boxes, (std::vector<BoxItem>{{"alice", "box1", false}, {"bob", "b", false}}));

  // All four entries share type 1, pid 2 and vid 3; the three with serial "s" collapse into the
  // one whose name is absent, because an absent value orders before "x" and "y", while the entry
  // with no serial stays apart.
  auto pvids = merged_value<VariableKind::Pvid>(
      var<VariableKind::Pvid>("v", {pvid(1, 2, 3, "s", "y"), pvid(1, 2, 3, std::nullopt, "q")}),
      var<VariableKind::Pvid>("v", {pvid(1, 2, 3, "s", "x"), pvid(1, 2, 3, "s", std::nullopt)}));
  EXPECT_EQ(pvids, (std::vector<Pvid>{pvid(1, 2, 3, std::nullopt, "q"),
                                      pvid(1, 2, 3, "s", std::nullopt)}));

  // The two "foo" packages collapse into the one with the smaller readable name, "Bar"; a package
  // and a path both named "/a" are both kept, with packages ahead of paths; resources join like
  // any text list.
  auto apps = merged_value<VariableKind::Kid>(
      var<VariableKind::Kid>("v", Kid{{}, {App{AppPath{"/a"}}, App{AppPackage{"foo", "Foo", PackageType::App}}}, {"r2", "r1"}, {}}),
      var<VariableKind::Kid>("v", Kid{{}, {App{AppPackage{"/a", "x", PackageType::App}},
                                           App{AppPackage{"foo", "Bar", PackageType::System}}}, {"r1"}, {}}));
  ASSERT_EQ(apps.app.size(), 3u);
  EXPECT_EQ(std::get<AppPackage>(apps.app[0].value).name, "/a");
  EXPECT_EQ(std::get<AppPackage>(apps.app[1].value).readable_name, "Bar");
  EXPECT_EQ(std::get<AppPackage>(apps.app[1].value).package_type, PackageType::System);
  EXPECT_EQ(std::get<AppPath>(apps.app[2].value).path, "/a");
  EXPECT_EQ(apps.resource, (TextList{"r1", "r2"}));
}

TEST(Merge, ScalarsAreReplacedAndMismatchesSkipped) {
  EXPECT_EQ((merged_value<VariableKind::Int>(var<VariableKind::Int>("v", 1), var<VariableKind::Int>("v", 9))), 9);
  Module m = module_with("t", {var<VariableKind::Text>("v", "keep")});
  // The two variables share a name, but Int meets Text, so the stored variable is left untouched.
  Module a = module_with("t", {var<VariableKind::Int>("v", 5)});
  std::vector<std::string> path{"s"};
  merge_policies(m, a, path);
  EXPECT_EQ(*m.variables[0].value.get_if<VariableKind::Text>(), "keep");

  // Device classes join only when both sides hold the same kind of list; then {3,1} and {2,3} give
  // {1,2,3}.
  DeviceClass iface{std::vector<InterfaceType>{InterfaceType(3), InterfaceType(1)}};
  DeviceClass usb{std::vector<UsbType>{UsbType(2)}};
  auto kept = merged_value<VariableKind::DeviceClass>(var<VariableKind::DeviceClass>("v", iface),
                                                     var<VariableKind::DeviceClass>("v", usb));
  EXPECT_EQ(kept, iface) << "different kinds: left as it was, unsorted";
  DeviceClass more{std::vector<InterfaceType>{InterfaceType(2), InterfaceType(3)}};
  auto joined = merged_value<VariableKind::DeviceClass>(var<VariableKind::DeviceClass>("v", iface),
                                                       var<VariableKind::DeviceClass>("v", more));
  EXPECT_EQ(joined, (DeviceClass{std::vector<InterfaceType>{InterfaceType(1), InterfaceType(2), InterfaceType(3)}}));
}

TEST(Merge, ModulesRulesAndWhatOnlyTheAddedSideHas) {
  PolicyRule r1{std::nullopt, "allow", "*", "a", "b", "file", {"read"}, "", ""};
  PolicyRule r0{std::string("n"), "allow", "*", "a", "b", "file", {"read"}, "", ""};
  Module m = module_with("outer", {var<VariableKind::Bool>("on", false)});
  m.rules = {r0, r1, r1};
  m.modules["inner"] = module_with("inner", {var<VariableKind::Path>("p", {"x"})});
  m.modules["mine"] = module_with("mine", {});
  Module a = module_with("outer2", {var<VariableKind::Bool>("on", true), var<VariableKind::Bool>("new", true)});
  a.enabled = true;
  a.addon = "add";
  a.interactive = Interactive::Notice;
  a.modules["inner"] = module_with("inner", {var<VariableKind::Path>("p", {"a"})});
  a.modules["theirs"] = module_with("theirs", {});
  std::vector<std::string> path{"scene"};
  // The header fields come from the added module, and the rules are sorted with the nameless one
  // first and duplicates removed. Only variables the stored module already has are updated, so
  // "new" is not added. "inner" is merged recursively, and a child module that exists only on the
  // added side is not adopted.
  merge_policies(m, a, path);
  EXPECT_EQ(m.type, "outer2");
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.addon, "add");
  EXPECT_EQ(m.interactive, Interactive::Notice);
  EXPECT_EQ(m.rules, (std::vector<PolicyRule>{r1, r0})) << "absent name first, duplicates gone";
  ASSERT_EQ(m.variables.size(), 1u);
  EXPECT_EQ(*m.variables[0].value.get_if<VariableKind::Bool>(), true);
  EXPECT_EQ(*m.modules["inner"].variables[0].value.get_if<VariableKind::Path>(), (TextList{"a", "x"}));
  EXPECT_TRUE(m.modules.count("mine"));
  EXPECT_FALSE(m.modules.count("theirs"));
  EXPECT_EQ(path, std::vector<std::string>{"scene"});
}
