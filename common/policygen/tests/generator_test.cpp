// Generator behaviour on scenes built in code: refusals, the recorded box
// state, the device rule generators and smaller edge cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_box_state.hpp"
#include "pexar/policygen/generator.hpp"
#include "pexar/policygen/rule_text.hpp"
#include "recording_sink.hpp"

namespace pexar::policygen {
namespace {

using scene::Interactive;
using scene::VariableKind;
using scene::VariableTypes;
using testing::FakeBoxState;
using testing::RecordingSink;

// Modules default to enabled and Interactive::Disabled, with no rules, variables or nested
// modules.
scene::Module make_module(std::string type, bool enabled = true,
                          Interactive interactive = Interactive::Disabled) {
  scene::Module m;
  m.type = std::move(type);
  m.enabled = enabled;
  m.interactive = interactive;
  return m;
}

// Every rule is a plain "allow" for user "*" on a file object. It has {"read"} as its default
// permission and an empty func.
scene::PolicyRule make_rule(std::string subject, std::string object,
                            std::vector<std::string> permission = {"read"}, std::string func = "") {
  scene::PolicyRule r;
  r.operation = "allow";
  r.user = "*";
  r.subject = std::move(subject);
  r.object = std::move(object);
  r.object_type = "file";
  r.permission = std::move(permission);
  r.func = std::move(func);
  return r;
}

template <VariableKind K>
scene::Variable make_variable(std::string name, scene::VariablePayload<K> payload) {
  // Wraps the payload in a VariableTypes value of kind K, which fixes the variable's kind at
  // compile time.
  return scene::Variable{std::move(name), VariableTypes::make<K>(std::move(payload))};
}

scene::Variable device_class_variable(std::string name, scene::DeviceClass device_class) {
  return make_variable<VariableKind::DeviceClass>(std::move(name), std::move(device_class));
}

scene::Policy make_policy(std::string scene_name) {
  scene::Policy p;
  p.scene = std::move(scene_name);
  return p;
}

// The rule text of a builder that holds no declarations.
std::string rules_of(PolicyTextBuilder&& builder) {
  // With no declarations, the finished text begins with the newline that follows the declaration
  // part, as the full text in Rules.EmptyPermissionsStillGiveTheInteractiveLine shows. substr(1)
  // strips it to leave only the rule lines.
  std::string text = finish_policy_text(std::move(builder));
  EXPECT_TRUE(text.starts_with("\n"));
  return text.substr(1);
}

TEST(Refusal, SceneNames) {
  // An empty name, a blank, a slash, an asterisk or a quote each refuses the whole generation. The
  // message quotes the name back.
  for (const char* name : {"", "a b", "a/b", "sc*", "x\"y"}) {
    FakeBoxState box(false);
    RecordingSink log;
    auto r = generate_policy(make_policy(name), box, log);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Security Error: Invalid scene name '" + std::string(name) + "'.");
  }
  FakeBoxState box(false);
  // Non-ASCII letters, '-', digits, '.' and '_' are accepted in a scene name. This call passes no
  // log sink.
  EXPECT_TRUE(generate_policy(make_policy("场景-1.v2_x"), box));
}

TEST(Refusal, VariableReferences) {
  struct Case {
    std::string subject, object;
    std::vector<std::string> permission;
    bool refused;
  };
  // A subject or object is refused when it is empty, "**", holds a blank, or starts with '$'. A
  // lone "*" and a word in non-Latin letters pass.
  const Case cases[] = {
      {"*", "obj", {"read"}, false},
      {"переменная", "*", {"read"}, false},
      {"", "*", {"read"}, true},
      {"*", "**", {"read"}, true},
      {"a b", "*", {"read"}, true},
      {"*", "$x", {"read"}, true},
      {"a b", "", {}, false},  // a rule without permissions is not looked at
  };
  for (const Case& c : cases) {
    scene::Policy p = make_policy("office");
    scene::Module m = make_module("filectl");
    m.rules.push_back(make_rule(c.subject, c.object, c.permission));
    p.modules.emplace("filectl", std::move(m));
    FakeBoxState box(false);
    RecordingSink log;
    auto r = generate_policy(p, box, log);
    // r converts to false on refusal, so !r must equal the expected refusal.
    EXPECT_EQ(!r, c.refused) << c.subject << " / " << c.object;
    if (!r) {
      // Every rejected reference gives this one message, trailing blank included.
      EXPECT_EQ(r.error().message(), "Invalid policy variable name. ");
    }
  }
}

// Module keys and declared variable names are written as they stand: a line
// break in one would add a policy line of its own.
TEST(Refusal, LineBreaksInNamesThatReachTheText) {
  struct Case {
    std::string module_key;
    std::optional<scene::Variable> variable;
    bool refused;
  };
  // Each case puts one module, under the given key, with at most one variable, into a scene named
  // office.
  const Case cases[] = {
      {"k\nallow * * * file {write} ", std::nullopt, true},
      {"k", make_variable<VariableKind::Path>("p\rallow", {"/x"}), true},
      {"k", make_variable<VariableKind::Uid>("u\n", {1}), true},
      {"k", make_variable<VariableKind::PathPackage>("x\nallow_2f", {}), true},
      {"k", device_class_variable("usb\n_disable_list", scene::DeviceClass{std::vector<scene::UsbType>{}}), true},
      // Names that are not written into the text are left alone.
      {"k", device_class_variable("device\n_disable_list", scene::DeviceClass{std::vector<scene::DeviceType>{}}),
       false},
      {"k", make_variable<VariableKind::Text>("t\n", "v"), false},
      // Exception variables whose name gives no path are left out, not refused.
      {"k", make_variable<VariableKind::PathPackage>("x\nallow", {"/x"}), false},
      {"k", make_variable<VariableKind::PathPackage>("x\nallow_zz", {"/x"}), false},
      {"k", make_variable<VariableKind::PathPackage>("x\nallow_2e2e", {"/x"}), false},
      {"k k", make_variable<VariableKind::Path>("a b", {"/x"}), false},
  };
  for (const Case& c : cases) {
    scene::Policy p = make_policy("office");
    scene::Module m = make_module("t");
    if (c.variable) m.variables.push_back(*c.variable);
    p.modules.emplace(c.module_key, std::move(m));
    FakeBoxState box(false);
    RecordingSink log;
    auto r = generate_policy(p, box, log);
    EXPECT_EQ(!r, c.refused) << c.module_key;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Invalid policy variable name. ");
    } else if (c.variable && c.variable->value.kind() == VariableKind::PathPackage) {
      // The module has no rules, so finding no "allow" shows the exception variable's name was not
      // written.
      EXPECT_EQ(r->text.find("allow"), std::string::npos) << r->text;
    }
  }
}

TEST(Refusal, RefusedGenerationRecordsNoBoxState) {
  scene::Policy p = make_policy("wyb_defender");
  // "wyb_defender" with a boxctl module is the case where the generator reads the recorded box
  // state.
  p.modules.emplace("boxctl", make_module("boxctl", true));
  scene::Module bad = make_module("zzz");
  bad.rules.push_back(make_rule("bad name", "*"));
  p.modules.emplace("zzz", std::move(bad));  // visited after boxctl
  FakeBoxState box(false);
  RecordingSink log;
  EXPECT_FALSE(generate_policy(p, box, log));
  // boxctl is visited before zzz, so the state was read once before the refusal. No write
  // followed.
  EXPECT_EQ(box.gets, 1);
  EXPECT_TRUE(box.sets.empty());
  EXPECT_EQ(box.recorded, false);
}

scene::Policy box_scene(bool enabled, bool section_changed = false) {
  // A security centre scene holding only a boxctl module, optionally marked as a changed section.
  scene::Policy p = make_policy("wyb_defender");
  scene::Module m = make_module("boxctl", enabled);
  m.section_changed = section_changed;
  p.modules.emplace("boxctl", std::move(m));
  return p;
}

TEST(BoxState, SecondGenerationAddsNoRecord) {
  // Recorded false and requested true differ, so the first run records true and reports the
  // section.
  FakeBoxState box(false);
  RecordingSink log;
  auto first = generate_policy(box_scene(true), box, log);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->section_changes.size(), 1u);
  EXPECT_EQ(box.recorded, true);
  auto second = generate_policy(box_scene(true), box, log);
  ASSERT_TRUE(second);
  // The recorded state now matches, so nothing is reported and no second write happens.
  EXPECT_TRUE(second->section_changes.empty());
  EXPECT_EQ(box.sets, std::vector<bool>{true});
  EXPECT_TRUE(log.lines.empty());
}

TEST(BoxState, FailedWriteIsLoggedAndGenerationGoesOn) {
  for (bool enabled : {true, false}) {
    // The recorded state is always the opposite of the request, so a write is attempted and fails.
    FakeBoxState box(!enabled);
    box.set_fails = true;
    RecordingSink log;
    auto r = generate_policy(box_scene(enabled), box, log);
    ASSERT_TRUE(r);
    // The write failure does not stop the change from being reported.
    EXPECT_EQ(r->section_changes, (std::vector<SectionChanged>{{"wyb_defender", "wyb_defender_boxctl"}}));
    ASSERT_EQ(log.lines.size(), 1u);
    // The failure is logged at level 3. The line joins the generator's own prefix, the context and
    // the cause with ": ".
    EXPECT_EQ(log.lines[0].first, 3);
    EXPECT_EQ(log.lines[0].second,
              std::string(enabled ? "failed to update recorded box status to enable: "
                                  : "failed to update recorded box status to disable: ") +
                  "failed to set box as enabled config: cannot save config");
  }
}

TEST(BoxState, DeferredStateIsRecordedOnlyOnCommit) {
  // A save that fails never commits: the recorded state stays, and the next
  // generation still reports the boxctl section as changed.
  FakeBoxState recorded(false);
  RecordingSink log;
  {
    // DeferredBoxState reads through to the recorded source but holds the write until commit.
    // Destroying it uncommitted writes nothing.
    DeferredBoxState box(recorded);
    auto r = generate_policy(box_scene(true), box, log);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->section_changes.size(), 1u);
    EXPECT_TRUE(recorded.sets.empty());
  }
  DeferredBoxState box(recorded);
  auto again = generate_policy(box_scene(true), box, log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->section_changes.size(), 1u);
  // The first commit writes the held state once. The second commit finds nothing held and writes
  // nothing.
  box.commit(log);
  EXPECT_EQ(recorded.sets, std::vector<bool>{true});
  EXPECT_EQ(recorded.recorded, true);
  box.commit(log);  // nothing left to record
  EXPECT_EQ(recorded.sets.size(), 1u);
  EXPECT_TRUE(log.lines.empty());

  recorded.set_fails = true;
  DeferredBoxState off(recorded);
  ASSERT_TRUE(generate_policy(box_scene(false), off, log));
  // A failed commit logs the same line as a failed direct write.
  off.commit(log);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second,
            "failed to update recorded box status to disable: "
            "failed to set box as enabled config: cannot save config");
}

TEST(BoxState, MarkedSectionCanBeReportedTwice) {
  FakeBoxState box(false);
  RecordingSink log;
  // The section is both marked changed and has a changed box state. Each cause adds an entry, and
  // duplicates are kept.
  auto r = generate_policy(box_scene(true, true), box, log);
  ASSERT_TRUE(r);
  const SectionChanged s{"wyb_defender", "wyb_defender_boxctl"};
  EXPECT_EQ(r->section_changes, (std::vector<SectionChanged>{s, s}));
}

TEST(BoxState, OnlyTheSecurityCentreBoxctlAsksForTheState) {
  FakeBoxState box(false);
  RecordingSink log;
  scene::Policy p = box_scene(true);
  // Any other scene name skips the box state entirely, so no query is made and nothing is
  // reported.
  p.scene = "office";
  auto r = generate_policy(p, box, log);
  ASSERT_TRUE(r);
  EXPECT_EQ(box.gets, 0);
  EXPECT_TRUE(r->section_changes.empty());
}

TEST(Sections, NestedModulesWithEqualKeysShareTheSectionName) {
  scene::Policy p = make_policy("s");
  scene::Module a = make_module("a");
  // Both a and b hold a nested module under key "x". Section names are built from the scene and
  // the key only, so both become "s_x".
  a.modules.emplace("x", make_module("t1"));
  a.modules.at("x").section_changed = true;
  scene::Module b = make_module("b");
  b.modules.emplace("x", make_module("t2"));
  b.modules.at("x").section_changed = true;
  b.modules.at("x").enable_dyn_changed = true;
  p.modules.emplace("a", std::move(a));
  p.modules.emplace("b", std::move(b));
  FakeBoxState box(false);
  RecordingSink log;
  auto r = generate_policy(p, box, log);
  ASSERT_TRUE(r);
  // Each marked section is reported, even though both names are equal.
  EXPECT_EQ(r->section_changes, (std::vector<SectionChanged>{{"s", "s_x"}, {"s", "s_x"}}));
  // Only b's nested x has enable_dyn_changed, so dyn_vars holds one entry.
  EXPECT_EQ(r->dyn_vars, (std::vector<DynVar>{{"s", "x", true}}));
  // Each module key gets its own dynamic bool line, in visit order, so "x" is declared twice.
  EXPECT_NE(r->text.find("dynamic bool a = true\ndynamic bool x = true\ndynamic bool b = true\n"
                         "dynamic bool x = true\n"),
            std::string::npos);
}

TEST(Rules, EmptyPermissionsStillGiveTheInteractiveLine) {
  scene::Policy p = make_policy("s");
  scene::Module m = make_module("t", true, Interactive::Notice);
  m.rules.push_back(make_rule("*", "*", {}));
  p.modules.emplace("k", std::move(m));
  FakeBoxState box(false);
  auto builder = gen_scene_policy(p, box);
  ASSERT_TRUE(builder);
  // The module mode Notice shows as "interactive = 2" in the section header. The empty-permission
  // rule gives no line of its own.
  EXPECT_EQ(finish_policy_text(std::move(*builder)),
            "string name = s\nint priority = 0\nbool audit = false\nint interactive = 0\n"
            "string module_name = s\ndynamic bool k = true\n"
            "\n# rules start: t\n\n%SECTION s_k\ninteractive = 2\nmodule_name = s\n\n%ENDSEC\n"
            "# rules end: t\n");
}

TEST(Rules, FuncValuesAreEscapedAndSubstitutedInVariableOrder) {
  scene::Policy p = make_policy("s");
  scene::Module m = make_module("t");
  // A Func variable's values are joined with "," and wrapped in one pair of quotes. Quotes inside
  // are escaped, and a newline becomes a blank.
  m.variables.push_back(make_variable<VariableKind::Func>("a", {"x\"y", "@@b@@"}));
  m.variables.push_back(make_variable<VariableKind::Func>("b", {"2\n"}));
  m.rules.push_back(make_rule("*", "*", {"r"}, "@@a@@|@@b@@|@@c@@"));
  p.modules.emplace("k", std::move(m));
  FakeBoxState box(false);
  auto r = generate_policy(p, box);
  ASSERT_TRUE(r);
  // The text put in for @@a@@ holds @@b@@, which the later variable replaces.
  EXPECT_NE(r->text.find("allow * * * file {r} \"x\\\"y,\"2 \"\"|\"2 \"|@@c@@\n"), std::string::npos);
}

TEST(Kid, EmptyValueAndTwoVariables) {
  std::string text;
  EntryWriter w(text);
  append_kid_rules(w, scene::Kid{});
  // An empty Kid value gives only the interactive line.
  EXPECT_EQ(text, "interactive = 0");

  scene::Policy p = make_policy("s");
  scene::Module m = make_module("kidctl");
  m.variables.push_back(make_variable<VariableKind::Kid>("one", scene::Kid{}));
  m.variables.push_back(make_variable<VariableKind::Kid>("two", scene::Kid{}));
  p.modules.emplace("kidctl", std::move(m));
  FakeBoxState box(false);
  auto r = generate_policy(p, box);
  ASSERT_TRUE(r);
  // Two Kid variables give two interactive lines in the same section.
  EXPECT_NE(r->text.find("module_name = s\ninteractive = 0\ninteractive = 0\n\n%ENDSEC"), std::string::npos);
}

// The devctl module of the security centre, with its lines as one text.
struct UsbCase {
  std::string title;
  std::optional<VariableTypes> group_perm;  // the usb_group_perm value, or no variable
  Interactive mode;
  // The usb_enable_list, usb_disable_list and usb_readonly_list values. An empty list adds no
  // variable.
  std::vector<scene::UsbType> enable, disable, readonly;
  std::string lines;
  // Whether the single level-3 "not found or invalid" warning is expected.
  bool warned;
};

// Lets gtest print the case title in failure messages.
std::ostream& operator<<(std::ostream& os, const UsbCase& c) { return os << c.title; }

class UsbRulesTest : public ::testing::TestWithParam<UsbCase> {};

TEST_P(UsbRulesTest, GroupPermissionAndLists) {
  const UsbCase& c = GetParam();
  scene::Module m = make_module("devctl", true, c.mode);
  if (c.group_perm) m.variables.push_back({"usb_group_perm", *c.group_perm});
  auto add = [&](const char* name, const std::vector<scene::UsbType>& types) {
    // Empty lists are left out, so a case can also test a missing list variable.
    if (!types.empty()) m.variables.push_back(device_class_variable(name, scene::DeviceClass{types}));
  };
  add("usb_enable_list", c.enable);
  add("usb_disable_list", c.disable);
  add("usb_readonly_list", c.readonly);

  PolicyTextBuilder builder("wyb_defender");
  RecordingSink log;
  gen_devctl_usb_rules(m, builder, log);
  EXPECT_EQ(rules_of(std::move(builder)), c.lines);
  if (c.warned) {
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{
                             {3, "devctl usb group perm not found or invalid"}}));
  } else {
    EXPECT_TRUE(log.lines.empty());
  }
}

using U = scene::UsbType;
// Every case except "enable" starts with these lines, whatever the lists hold.
const std::string kAlwaysAllowed =
    "interactive = 0\nallow * * \"hid\" usb {use, write}\nallow * * \"hub\" usb {use, write}";

// The cases show several rules. "enable" writes nothing. "disable" ignores the lists. An absent,
// wrongly cased or non-text permission warns and acts like "default". Hid is dropped from the
// disable and readonly lists, but Hub in the enable list is written again. The interactive values
// differ by type and by mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbRulesTest,
    ::testing::Values(
        UsbCase{"enable writes nothing", VariableTypes::make<VariableKind::Text>("enable"),
                Interactive::Authorize, {U::Hub}, {U::Audio}, {}, "", false},
        UsbCase{"disable blocks all and ignores the lists", VariableTypes::make<VariableKind::Text>("disable"),
                Interactive::Authorize, {}, {U::MassStorage}, {},
                kAlwaysAllowed + "\ninteractive = 1\ndisallow * * * usb {use, write}", false},
        UsbCase{"missing permission warns and counts as default", std::nullopt, Interactive::Disabled, {}, {}, {},
                kAlwaysAllowed, true},
        UsbCase{"unknown text warns", VariableTypes::make<VariableKind::Text>("Enable"), Interactive::Disabled, {},
                {}, {}, kAlwaysAllowed, true},
        UsbCase{"a number is no permission", VariableTypes::make<VariableKind::Int>(1), Interactive::Disabled, {},
                {}, {}, kAlwaysAllowed, true},
        UsbCase{"disable list, mode 0", VariableTypes::make<VariableKind::Text>("default"), Interactive::Disabled,
                {}, {U::Hid, U::MassStorage, U::Audio}, {},
                kAlwaysAllowed + "\ndisallow * * \"mass_storage\" usb {use, write}"
                                 "\ndisallow * * \"audio\" usb {use, write}",
                false},
        UsbCase{"disable list, mode 1", VariableTypes::make<VariableKind::Text>("default"),
                Interactive::Authorize, {}, {U::Hid, U::MassStorage, U::Audio}, {},
                kAlwaysAllowed + "\ninteractive = 1\ndisallow * * \"mass_storage\" usb {use, write}"
                                 "\ninteractive = 2\ndisallow * * \"audio\" usb {use, write}",
                false},
        UsbCase{"readonly list, mode 0", VariableTypes::make<VariableKind::Text>("default"), Interactive::Disabled,
                {}, {}, {U::MassStorage, U::Hid},
                kAlwaysAllowed + "\ninteractive = 0\nallow * * \"mass_storage\" usb {use}"
                                 "\ninteractive = 0\ndisallow * * \"mass_storage\" usb {write}",
                false},
        UsbCase{"readonly alert type, mode 2", VariableTypes::make<VariableKind::Text>("default"),
                Interactive::Notice, {}, {}, {U::Usb8020},
                kAlwaysAllowed + "\ninteractive = 0\nallow * * \"8020\" usb {use}"
                                 "\ninteractive = 2\ndisallow * * \"8020\" usb {write}",
                false},
        UsbCase{"enable list repeats hub", VariableTypes::make<VariableKind::Text>("default"),
                Interactive::Disabled, {U::Hub}, {}, {},
                kAlwaysAllowed + "\ninteractive = 0\nallow * * \"hub\" usb {use, write}", false}));

TEST(DeviceRules, ListsOfAnotherClassOrEmptyAreSkipped) {
  using scene::DeviceType;
  using scene::InterfaceType;
  scene::Module m = make_module("devctl", true, Interactive::Authorize);
  // Holds interface types: no device rules.
  m.variables.push_back(device_class_variable("device_disable_list",
                                              scene::DeviceClass{std::vector<InterfaceType>{InterfaceType::Hdmi}}));
  // Only the first variable of a name counts, even when it is empty.
  m.variables.push_back(
      device_class_variable("interface_enable_list", scene::DeviceClass{std::vector<InterfaceType>{}}));
  m.variables.push_back(device_class_variable("interface_enable_list",
                                              scene::DeviceClass{std::vector<InterfaceType>{InterfaceType::Dp}}));
  m.variables.push_back(device_class_variable("device_readonly_list",
                                              scene::DeviceClass{std::vector<DeviceType>{DeviceType::Ethernet}}));
  PolicyTextBuilder builder("wyb_defender");
  gen_devctl_device_rules(m, builder);
  gen_devctl_interface_rules(m, builder);
  // Only the readonly list yields rules. Ethernet's write denial carries interactive = 2 under
  // Authorize.
  EXPECT_EQ(rules_of(std::move(builder)),
            "interactive = 0\nallow * * * ethernet {use}\ninteractive = 2\ndisallow * * * ethernet {write}");
}

TEST(DeviceRules, DisableListByMode) {
  using scene::DeviceType;
  // Under Authorize, each type has its own interactive value: 2 for ethernet, 1 for modem. Under
  // Disabled, no interactive lines are written.
  for (auto [mode, expected] : {std::pair{Interactive::Authorize,
                                          "interactive = 2\ndisallow * * * ethernet {use, write}\n"
                                          "interactive = 1\ndisallow * * * modem {use, write}"},
                                std::pair{Interactive::Disabled,
                                          "disallow * * * ethernet {use, write}\n"
                                          "disallow * * * modem {use, write}"}}) {
    scene::Module m = make_module("devctl", true, mode);
    m.variables.push_back(device_class_variable(
        "device_disable_list", scene::DeviceClass{std::vector<DeviceType>{DeviceType::Ethernet, DeviceType::Modem}}));
    PolicyTextBuilder builder("wyb_defender");
    gen_devctl_device_rules(m, builder);
    EXPECT_EQ(rules_of(std::move(builder)), expected);
  }
}

}  // namespace
}  // namespace pexar::policygen
