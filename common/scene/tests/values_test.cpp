/*
 * Tests for reading, writing, comparing and describing scene variable values, and for the name and
 * number tables behind them. Most value tests read each input two ways and require the same
 * outcome: as text spliced into a whole scene, through read_value_text and read_policy_json, and
 * from an nlohmann document through read_variable_value. Errors read from text carry a position
 * suffix, so text checks compare only a message prefix, while document errors are compared whole.
 * The other tests cover write and read round trips, enum tables, identity predicates, debug texts,
 * kid record readers and the module type table. No test shares state with another.
 */
#include <pexar/scene/debug.hpp>
#include <pexar/scene/scene_json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pexar::scene {
namespace {

using VK = VariableKind;

// Reads `value_json` as the value of a variable inside a whole scene text.
Result<VariableTypes> read_value_text(const std::string& value_json) {
  // The value is spliced into an otherwise valid scene with one module "m" holding one variable
  // "v", so any failure comes from the value itself. The result is that variable's value.
  std::string text = R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,)"
                     R"("interactive":"disabled","third_party":false,"version":3,"modules":{"m":)"
                     R"({"type":"t","enabled":true,"interactive":"notice","modules":{},"rules":[],)"
                     R"("variables":[{"name":"v","value":)" +
                     value_json + R"(}],"addon":""}}})";
  auto p = read_policy_json(text);
  // A failed scene read passes its error through unchanged. On success the module and variable
  // looked up below are the ones the fixed text declares.
  if (!p) return p.error();
  return p->modules.at("m").variables.at(0).value;
}

// One input text and what reading it must yield.
struct ValueCase {
  std::string json;
  std::optional<VariableTypes> expected;  // nothing: fails with the one message
  bool text_only = false;                 // repeated keys: the parsed document cannot hold them
};

// Builds a DeviceClass value from a list of USB classes, used as an expected result.
VariableTypes usb(std::vector<UsbType> t) { return VariableTypes::make<VK::DeviceClass>(DeviceClass{std::move(t)}); }

// Covers tagged objects, whose members may come in any order and whose unknown members are
// ignored. It also covers two-element tagged arrays and untagged scalars read as Text, Int or
// Bool. A tag is a lowercase name or a numeric kind, so 0 reads as Uid, 3 as Path, and 12 or -1
// fail. Uid entries accept 2147483647 and reject 2147483648, so they are 32-bit signed. Every
// failure must give the single untagged-enum message.
TEST(VariableValueTest, TaggedArrayAndUntaggedForms) {
  // Numbers inside payloads count variants from zero. Interface 0 is serial and 11 is rejected,
  // inner device class tag 2 is usb and 3 is rejected, and netcard_type 0 is WirelessCard. The
  // *_from_code functions tested later count interface and netcard codes from 1. An enum entry may
  // also be a one-key object whose value is null or {}, as in {"hub":null}; {"hid":1} and two keys
  // fail. Pvid arrays need all five fields, pid must fit u32, and box and kid records need every
  // field.
  const std::vector<ValueCase> cases = {
      // tagged objects
      {R"({"type":"uid","value":[]})", VariableTypes::make<VK::Uid>({})},
      {R"({"type":"uid","value":[-1,2147483647]})", VariableTypes::make<VK::Uid>({-1, 2147483647})},
      {R"({"type":"uid","value":[2147483648]})", std::nullopt},
      {R"({"type":"uid","value":["1"]})", std::nullopt},
      {R"({"type":"uid","value":[1.0]})", std::nullopt},
      {R"({"type":"uid","value":null})", std::nullopt},
      {R"({"value":["m"],"type":"kmod"})", VariableTypes::make<VK::Kmod>({"m"})},
      {R"({"type":"kmod","value":["m"],"extra":{"a":[1]}})", VariableTypes::make<VK::Kmod>({"m"})},
      {R"({"type":"Kmod","value":["m"]})", std::nullopt},
      {R"({"type":0,"value":[7]})", VariableTypes::make<VK::Uid>({7})},
      {R"({"type":3,"value":["/p"]})", VariableTypes::make<VK::Path>({"/p"})},
      {R"({"type":12,"value":"x"})", std::nullopt},
      {R"({"type":-1,"value":[]})", std::nullopt},
      {R"({"type":"uid"})", std::nullopt},
      {R"({"value":[]})", std::nullopt},
      {R"({"type":"uid","type":"uid","value":[]})", std::nullopt, true},
      {R"({"type":"uid","value":[],"value":[]})", std::nullopt, true},
      {R"({"type":"func","value":["f"]})", VariableTypes::make<VK::Func>({"f"})},
      {R"({"type":"package","value":["p"]})", VariableTypes::make<VK::Package>({"p"})},
      {R"({"type":"path_package","value":["pp"]})", VariableTypes::make<VK::PathPackage>({"pp"})},
      {R"({"type":"username","value":[1]})", std::nullopt},
      // tagged arrays
      {R"(["username",["a","b"]])", VariableTypes::make<VK::Username>({"a", "b"})},
      {R"([1,["a"]])", VariableTypes::make<VK::Username>({"a"})},
      {R"(["username"])", std::nullopt},
      {R"(["username",["a"],1])", std::nullopt},
      {R"([])", std::nullopt},
      // device classes
      {R"({"type":"device_class","value":{"type":"device","value":[]}})",
       VariableTypes::make<VK::DeviceClass>(DeviceClass{std::vector<DeviceType>{}})},
      {R"({"type":"device_class","value":{"value":["hid","hub"],"type":"usb","x":0}})", usb({UsbType::Hid, UsbType::Hub})},
      {R"({"type":"device_class","value":{"type":2,"value":[4,{"hub":null},{"8020":{}}]}})",
       usb({UsbType::Hid, UsbType::Hub, UsbType::Usb8020})},
      {R"({"type":"device_class","value":["interface",["mmc",0]]})",
       VariableTypes::make<VK::DeviceClass>(
           DeviceClass{std::vector<InterfaceType>{InterfaceType::Mmc, InterfaceType::Serial}})},
      {R"({"type":"device_class","value":{"type":"device","value":["mmc","audio_mic"]}})",
       VariableTypes::make<VK::DeviceClass>(DeviceClass{std::vector<DeviceType>{DeviceType::Mmc, DeviceType::AudioMic}})},
      {R"({"type":"device_class","value":[{"type":"usb","value":[]}]})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"usb","value":["HID"]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"usb","value":[21]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"interface","value":[11]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"usb","value":[{"hid":1}]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"usb","value":[{"hid":null,"hub":null}]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"usb","value":["hdmi"]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"USB","value":[]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":3,"value":[]}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"usb"}})", std::nullopt},
      {R"({"type":"device_class","value":{"type":"usb","type":"usb","value":[]}})", std::nullopt, true},
      // USB devices
      {R"({"type":"pvid","value":[{"usb_type":8,"pid":1,"vid":2}]})",
       VariableTypes::make<VK::Pvid>({Pvid{8, 1, 2, std::nullopt, std::nullopt}})},
      {R"({"type":"pvid","value":[{"vid":2,"serial":null,"pid":1,"usb_type":-1,"name":"n","x":[]}]})",
       VariableTypes::make<VK::Pvid>({Pvid{-1, 1, 2, std::nullopt, "n"}})},
      {R"({"type":"pvid","value":[[99,4294967295,0,"s",null]]})",
       VariableTypes::make<VK::Pvid>({Pvid{99, 4294967295u, 0, "s", std::nullopt}})},
      {R"({"type":"pvid","value":[[8,1,2]]})", std::nullopt},
      {R"({"type":"pvid","value":[{"usb_type":8,"pid":-1,"vid":2}]})", std::nullopt},
      {R"({"type":"pvid","value":[{"usb_type":8,"pid":4294967296,"vid":2}]})", std::nullopt},
      {R"({"type":"pvid","value":[{"usb_type":8,"pid":1.5,"vid":2}]})", std::nullopt},
      {R"({"type":"pvid","value":[{"usb_type":8,"pid":1}]})", std::nullopt},
      {R"({"type":"pvid","value":[{"usb_type":8,"pid":1,"vid":2,"serial":5}]})", std::nullopt},
      {R"({"type":"pvid","value":[{"usb_type":8,"pid":1,"pid":1,"vid":2}]})", std::nullopt, true},
      {R"({"type":"pvid","value":{"usb_type":8,"pid":1,"vid":2}})", std::nullopt},
      // network cards
      {R"({"type":"netcard","value":[{"name":"eth0","netcard_type":"netcard"},["wlan0","wireless_card"]]})",
       VariableTypes::make<VK::Netcard>({Netcard{"eth0", NetcardType::Netcard},
                                         Netcard{"wlan0", NetcardType::WirelessCard}})},
      {R"({"type":"netcard","value":[{"name":"a","netcard_type":0},{"name":"b","netcard_type":{"netcard":null}}]})",
       VariableTypes::make<VK::Netcard>({Netcard{"a", NetcardType::WirelessCard}, Netcard{"b", NetcardType::Netcard}})},
      {R"({"type":"netcard","value":[{"name":"a","netcard_type":2}]})", std::nullopt},
      {R"({"type":"netcard","value":[{"name":"a","netcard_type":"Netcard"}]})", std::nullopt},
      {R"({"type":"netcard","value":[{"name":"a"}]})", std::nullopt},
      // boxes
      {R"({"type":"box","value":[{"hide":false,"box":"b","username":"u","x":1},["v","c",true]]})",
       VariableTypes::make<VK::Box>({BoxItem{"u", "b", false}, BoxItem{"v", "c", true}})},
      {R"({"type":"box","value":[{"username":"u","box":"b"}]})", std::nullopt},
      {R"({"type":"box","value":[{"username":"u","box":"b","hide":"true"}]})", std::nullopt},
      {R"({"type":"box","value":[["u","b"]]})", std::nullopt},
      // kid
      {R"({"type":"kid","value":{"policy":[],"app":[],"resource":[],"device":[]}})",
       VariableTypes::make<VK::Kid>(Kid{})},
      {R"({"type":"kid","value":[[],[{"path":"/bin/x"}],["/r"],[]]})",
       VariableTypes::make<VK::Kid>(Kid{{}, {App{AppPath{"/bin/x"}}}, {"/r"}, {}})},
      {R"({"type":"kid","value":{"policy":[],"app":[],"resource":[]}})", std::nullopt},
      {R"({"type":"kid","value":{"policy":[],"app":[{"x":"/b"}],"resource":[],"device":[]}})", std::nullopt},
      {R"({"type":"kid","value":{"policy":[{"subject":"s","user":"u","object":"o","permission":[0]}],)"
       R"("app":[],"resource":[],"device":[]}})",
       std::nullopt},
      {R"({"type":"kid","value":{"policy":[],"app":[],"resource":[],)"
       R"("device":[{"subject":"s","uid":1,"object":"Camera"}]}})",
       std::nullopt},
      // untagged
      {R"("")", VariableTypes::make<VK::Text>("")},
      {R"("uid")", VariableTypes::make<VK::Text>("uid")},
      {R"(42)", VariableTypes::make<VK::Int>(42)},
      {R"(-42)", VariableTypes::make<VK::Int>(-42)},
      {R"(-2147483648)", VariableTypes::make<VK::Int>(-2147483648)},
      {R"(true)", VariableTypes::make<VK::Bool>(true)},
      {R"(1.0)", std::nullopt},
      {R"(3000000000)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({})", std::nullopt},
  };
  // Each case is checked from text first and then, unless it is text-only, from a parsed document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto from_text = read_value_text(c.json);
    if (c.expected) {
      // On an unexpected failure the short form of the error is printed to show why.
      ASSERT_TRUE(from_text) << from_text.error().short_form();
      EXPECT_EQ(*from_text, *c.expected);
    } else {
      ASSERT_FALSE(from_text);
      // rfind at position 0 tests for a prefix: the text reader appends the line and column, which
      // vary with the input.
      EXPECT_EQ(from_text.error().message().rfind("data did not match any variant of untagged enum VariableTypes at line ", 0), 0u)
          << from_text.error().message();
    }
    // Inputs with repeated keys have no distinct parsed-document form, so only the text path can
    // check them.
    if (c.text_only) continue;
    auto from_doc = read_variable_value(nlohmann::json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(from_doc) << from_doc.error().short_form();
      EXPECT_EQ(*from_doc, *c.expected);
    } else {
      ASSERT_FALSE(from_doc);
      // Document reading has no text positions, so the message must match exactly.
      EXPECT_EQ(from_doc.error().message(), "data did not match any variant of untagged enum VariableTypes");
    }
  }
}

// Read from text, a tagged value is taken straight from the text when its tag
// comes first and read again from a buffered copy otherwise; a syntax error
// anywhere in the value is still the error, wherever a tagged reading failed.
TEST(VariableValueTest, SyntaxErrorsInsideValuesWinOverMismatches) {
  // Each case hides a syntax error inside or after a value that would also fail to match. The
  // value may carry a tag followed by a bad member, an unknown tag, a tag after the value, a
  // repeated tag, or be a tagged array. The last case nests 130 brackets to pass the recursion
  // limit. The syntax error's prefix must be what is reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"uid","value":["a"],"x":[1,]})", "trailing comma at line 1 column "},
      {R"({"type":"nope","value":[1,]})", "trailing comma at line 1 column "},
      {R"({"value":[1,],"type":"uid"})", "trailing comma at line 1 column "},
      {R"({"type":"uid","type":"uid","value":[1 2]})", "expected `,` or `]` at line 1 column "},
      {R"(["uid",[1],[}])", "expected value at line 1 column "},
      {R"({"type":"kid","value":)" + std::string(130, '[') + std::string(130, ']') + "}",
       "recursion limit exceeded at line 1 column "},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    auto r = read_value_text(json);
    ASSERT_FALSE(r);
    // Only the message prefix is compared, because the column differs between cases.
    EXPECT_EQ(r.error().message().rfind(error, 0), 0u) << r.error().message();
  }
}

// Random tagged and untagged values, members in any order, read alike from text
// and from a parsed document.
TEST(VariableValueTest, RandomValuesReadAlikeFromTextAndDocument) {
  // The fixed seed makes the 3000 generated inputs the same on every run, so a failure named by
  // SCOPED_TRACE can be reproduced.
  std::mt19937 rng(19);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The tags mix valid names and numbers with a wrong-case name, out-of-range numbers, a float,
  // null and an array, so many tag and payload pairs must be rejected alike by both readers.
  const std::vector<std::string> tags = {"\"uid\"", "\"username\"", "\"path\"", "\"device_class\"", "\"pvid\"",
                                         "\"netcard\"", "\"box\"", "\"kid\"", "\"Path\"", "0", "3", "11", "12",
                                         "-1", "1.0", "null", "[\"uid\"]"};
  // The payloads cover each kind's valid forms plus near misses. An out-of-range uid, a mixed
  // list, a string escape with a quote, a missing pid and a wrong container shape check that
  // rejection agrees too.
  const std::vector<std::string> payloads = {
      "[]", "[1,-2,2147483647]", "[2147483648]", "[\"a\",\"\\u00e9\\\"\"]", "[\"a\",1]", "\"a\"", "null", "{}",
      R"({"type":"usb","value":["hid",4]})", R"(["device",["mmc"]])", R"([{"type":"usb","value":[]}])",
      R"([{"usb_type":8,"pid":1,"vid":2},[1,2,3,null,"n"]])", R"([{"usb_type":8,"pid":1}])",
      R"([{"name":"w","netcard_type":"netcard"}])", R"([{"username":"u","box":"b","hide":true}])",
      R"({"policy":[],"app":[{"path":"/x"}],"resource":[],"device":[]})", R"([[],[],[],[]])"};
  // The unknown members include one shaped like a tagged value, checking that extras are skipped
  // and not read as the value.
  const std::vector<std::string> extras = {R"("x":1)", R"("y":{"type":"uid","value":[]})", R"("z":[[],{}])"};
  const std::vector<std::string> scalars = {"\"text\"", "\"uid\"", "7", "-7", "3000000000", "true", "1.5", "null",
                                            "[]", "{}"};
  int read = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string json;
    const std::string tag = tags[pick(tags.size())], payload = payloads[pick(payloads.size())];
    // The shape is a tagged object, a tagged array or a bare scalar, one in three each.
    switch (pick(3)) {
      case 0: {
        std::vector<std::string> members = {"\"type\":" + tag, "\"value\":" + payload};
        // One object in three loses either its type or its value member, which must then fail.
        if (pick(3) == 0) members.erase(members.begin() + static_cast<long>(pick(2)));
        // Appends the first e extras, with e from 0 to 2. For e = 2 that is extras[1] and then
        // extras[0].
        for (std::size_t e = pick(3); e > 0; --e) members.push_back(extras[e - 1]);
        // Shuffling can put the tag after the value, which the text reader handles by buffering
        // and reading again.
        std::shuffle(members.begin(), members.end(), rng);
        json = "{";
        for (std::size_t m = 0; m < members.size(); ++m) json += (m ? "," : "") + members[m];
        json += "}";
        break;
      }
      // The payload is added three times in four and a trailing ",1" once in four. This yields
      // one-, two- and three-element arrays, and only two elements can read.
      case 1: json = "[" + tag + (pick(4) ? "," + payload : "") + (pick(4) ? "" : ",1") + "]"; break;
      default: json = scalars[pick(scalars.size())];
    }
    SCOPED_TRACE(json);
    auto from_text = read_value_text(json);
    // Every tag, payload and scalar is valid JSON, so the parse here always succeeds.
    auto from_doc = read_variable_value(nlohmann::json::parse(json));
    // When the two readers disagree, the ternary picks the one that failed, so its error is
    // printed.
    ASSERT_EQ(bool(from_text), bool(from_doc)) << (from_text ? from_doc : from_text).error().short_form();
    if (from_text) {
      EXPECT_EQ(*from_text, *from_doc);
      ++read;
    }
  }
  // Unless enough inputs read successfully, the equality check above would cover only a few
  // values.
  EXPECT_GT(read, 300);  // the values that read are many, not a few
}

// Each value must write to JSON and read back equal through the whole-scene text path.
TEST(VariableValueTest, EveryKindWritesAndReadsBack) {
  // The list holds one value per kind in kind-number order. The check on kind() below pins that
  // order, so a kind added to VariableTypes must be added here in its place. Duplicate paths and
  // an empty serial, as distinct from null, must survive the round trip.
  const std::vector<VariableTypes> values = {
      VariableTypes::make<VK::Uid>({-5, 0}),
      VariableTypes::make<VK::Username>({"root"}),
      VariableTypes::make<VK::Kmod>({}),
      VariableTypes::make<VK::Path>({"/a", "/a"}),
      VariableTypes::make<VK::Package>({"p"}),
      usb({UsbType::Usb, UsbType::Usb8020}),
      VariableTypes::make<VK::Pvid>({Pvid{8, 4660, 22136, "", "x"}}),
      VariableTypes::make<VK::Netcard>({Netcard{"w", NetcardType::WirelessCard}}),
      VariableTypes::make<VK::Box>({BoxItem{"u", "b", true}}),
      VariableTypes::make<VK::Func>({"f"}),
      VariableTypes::make<VK::Kid>(Kid{{KidPolicy{"s", "u", "/o", {KidPermission::Rename, KidPermission::Read}}},
                                       {App{AppPackage{"n", "r", PackageType::App}}},
                                       {},
                                       {DeviceBlacklist{"s", 4294967295u, DeviceResource::Camera}}}),
      VariableTypes::make<VK::PathPackage>({"pp"}),
      VariableTypes::make<VK::Text>("text"),
      VariableTypes::make<VK::Int>(-2147483648),
      VariableTypes::make<VK::Bool>(false),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::size_t>(values[i].kind()), i);
    auto text = write_variable_value_json(values[i]);
    ASSERT_TRUE(text);
    auto back = read_value_text(*text);
    ASSERT_TRUE(back) << back.error().short_form();
    EXPECT_EQ(*back, values[i]);
  }
  // The exact writer output uses two-space indentation and members in record order. Absent
  // optional fields are written as null, not left out.
  EXPECT_EQ(*write_variable_value_json(VariableTypes::make<VK::Pvid>({Pvid{8, 1, 2, std::nullopt, std::nullopt}})),
            R"({
  "type": "pvid",
  "value": [
    {
      "usb_type": 8,
      "pid": 1,
      "vid": 2,
      "serial": null,
      "name": null
    }
  ]
})");
}

TEST(VariableValueTest, TextListAccessAndDeepCopy) {
  // The copy from clone_variable must be deep: changing the clone's nested permission list and
  // resource list must leave the original's sizes unchanged.
  Variable v{"k", VariableTypes::make<VK::Kid>(Kid{{KidPolicy{"s", "u", "o", {KidPermission::Read}}}, {}, {"/r"}, {}})};
  Variable copy = clone_variable(v);
  copy.value.get_if<VK::Kid>()->policy[0].permission.push_back(KidPermission::Write);
  copy.value.get_if<VK::Kid>()->resource.clear();
  EXPECT_EQ(v.value.get_if<VK::Kid>()->policy[0].permission.size(), 1u);
  EXPECT_EQ(v.value.get_if<VK::Kid>()->resource.size(), 1u);
  // text_list gives a pointer to the string list only for list-of-text kinds, and null for Kid.
  EXPECT_EQ(v.value.text_list(), nullptr);
  // Each of the six list-of-text kinds must expose its list through text_list.
  for (VK k : {VK::Username, VK::Kmod, VK::Path, VK::Package, VK::Func, VK::PathPackage}) {
    VariableTypes t;
    t.value.emplace<1>();  // any text list, then moved to kind k below
    switch (k) {
      case VK::Username: t = VariableTypes::make<VK::Username>({"x"}); break;
      case VK::Kmod: t = VariableTypes::make<VK::Kmod>({"x"}); break;
      case VK::Path: t = VariableTypes::make<VK::Path>({"x"}); break;
      case VK::Package: t = VariableTypes::make<VK::Package>({"x"}); break;
      case VK::Func: t = VariableTypes::make<VK::Func>({"x"}); break;
      default: t = VariableTypes::make<VK::PathPackage>({"x"}); break;
    }
    ASSERT_NE(t.text_list(), nullptr);
    EXPECT_EQ(t.text_list()->front(), "x");
  }
  EXPECT_EQ(VariableTypes::make<VK::Uid>({1}).text_list(), nullptr);
  // Two kinds with the same payload are different values.
  EXPECT_NE(VariableTypes::make<VK::Path>({"x"}), VariableTypes::make<VK::Kmod>({"x"}));
}

// Interactive values number 0 to 2 and their names round-trip through parse_interactive. Parsing
// is case-sensitive, and failures quote the argument in a fixed message.
TEST(InteractiveTest, NamesNumbersAndParse) {
  for (auto [i, name, number] : std::vector<std::tuple<Interactive, std::string, int>>{
           {Interactive::Disabled, "disabled", 0}, {Interactive::Authorize, "authorize", 1}, {Interactive::Notice, "notice", 2}}) {
    EXPECT_EQ(interactive_name(i), name);
    EXPECT_EQ(static_cast<int>(i), number);
    auto parsed = parse_interactive(name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, i);
  }
  EXPECT_EQ(parse_interactive("NOTICE").error(), "failed to convert to Interactive :invalid value \"NOTICE\"");
  EXPECT_EQ(parse_interactive("").error(), "failed to convert to Interactive :invalid value \"\"");
}

// ---- device tables ----

TEST(DeviceTablesTest, TextsAndNumbers) {
  // Interface codes run from 1 to 11 and device codes from 1 to 18, in list order. USB codes start
  // at 0, so "usb" is code 0 and "8020" is code 20.
  const std::vector<std::string> interfaces = {"serial", "parallel", "ieee1394", "pcmcia", "typec", "hdmi",
                                               "dp",     "scanner",  "pcie",     "sata",   "mmc"};
  const std::vector<std::string> devices = {
      "bluetooth", "infrared", "modem",   "mmc",           "scsi_raid",   "wince", "floppy_drive", "video", "multi_serial_card",
      "ethernet",  "wireless", "printer", "printer_local", "printer_net", "cdrom", "volume_shadow", "tape", "audio_mic"};
  const std::vector<std::string> usbs = {"usb",      "per_interface", "audio",      "comm",    "hid",
                                         "physical", "still_image",   "printer",    "mass_storage", "hub",
                                         "cdc_data", "cscid",         "content_sec", "video",  "wireless_controller",
                                         "misc",     "app_spec",      "vendor_spec", "personal_health", "diagnostic",
                                         "8020"};
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    auto t = interface_type_from_code(static_cast<int64_t>(i) + 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(interface_type_name(*t), interfaces[i]);
    EXPECT_EQ(*parse_interface_type(interfaces[i]), *t);
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto t = device_type_from_code(static_cast<int64_t>(i) + 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(device_type_name(*t), devices[i]);
    EXPECT_EQ(*parse_device_type(devices[i]), *t);
  }
  for (std::size_t i = 0; i < usbs.size(); ++i) {
    auto t = usb_type_from_code(static_cast<int64_t>(i));
    ASSERT_TRUE(t);
    EXPECT_EQ(usb_type_name(*t), usbs[i]);
    EXPECT_EQ(*parse_usb_type(usbs[i]), *t);
  }
  // These are the codes just outside each range, each of which must be rejected.
  EXPECT_FALSE(interface_type_from_code(0));
  EXPECT_FALSE(interface_type_from_code(12));
  EXPECT_FALSE(device_type_from_code(19));
  EXPECT_FALSE(usb_type_from_code(-1));
  EXPECT_FALSE(usb_type_from_code(21));
  // Each enum's numeric value equals its code, as for mmc, which is 4 as a device type and 11 as
  // an interface type.
  EXPECT_EQ(static_cast<int>(*parse_usb_type("8020")), 20);
  EXPECT_EQ(static_cast<int>(*parse_usb_type("usb")), 0);
  EXPECT_EQ(static_cast<int>(*parse_device_type("mmc")), 4);
  EXPECT_EQ(static_cast<int>(*parse_interface_type("mmc")), 11);
}

// Error texts embed the argument exactly as given, with no trimming, case folding or escaping. The
// embedded quote in x"y appears as is.
TEST(DeviceTablesTest, ParseErrorsCarryTheArgumentUnchanged) {
  EXPECT_EQ(parse_interface_type("HDMI").error(), "failed to convert to InterfaceType :invalid value \"HDMI\"");
  EXPECT_EQ(parse_interface_type("hdmi ").error(), "failed to convert to InterfaceType :invalid value \"hdmi \"");
  EXPECT_EQ(parse_device_type("x\"y").error(), "failed to convert to DeviceType :invalid value \"x\"y\"");
  EXPECT_EQ(parse_usb_type("").error(), "failed to convert to UsbType :invalid value \"\"");
  EXPECT_EQ(parse_usb_group_perm("Enable").error(), "failed to convert to UsbGroupPerm :invalid value \"Enable\"");
  EXPECT_EQ(*parse_usb_group_perm("default"), UsbGroupPerm::Default);
  EXPECT_EQ(parse_device_resource("Camera").error(), "failed to convert to DeviceResource :invalid value \"Camera\"");
}

TEST(DeviceTablesTest, KindNamesPermsAndVariableNames) {
  // device_class_kind_name maps 1 and 2 to interface and device, and any other number, including 0
  // and negatives, to usb. usb_group_perm_name likewise maps every number past 1 to disable.
  EXPECT_EQ(device_class_kind_name(1), "interface");
  EXPECT_EQ(device_class_kind_name(2), "device");
  EXPECT_EQ(device_class_kind_name(3), "usb");
  EXPECT_EQ(device_class_kind_name(0), "usb");
  EXPECT_EQ(device_class_kind_name(-7), "usb");
  EXPECT_EQ(usb_group_perm_name(0), "default");
  EXPECT_EQ(usb_group_perm_name(1), "enable");
  EXPECT_EQ(usb_group_perm_name(2), "disable");
  EXPECT_EQ(usb_group_perm_name(9), "disable");
  // The device permission codes are 1, 2 and 5 to 8. The gaps 0, 3 and 4 and the value 9 are
  // rejected.
  const std::vector<std::pair<int, std::string>> perms = {{1, "enable"},     {2, "disable"},   {5, "readonly"},
                                                          {6, "read_write"}, {7, "read_exec"}, {8, "read_write_exec"}};
  for (auto [code, name] : perms) {
    auto p = device_perm_from_code(code);
    ASSERT_TRUE(p);
    EXPECT_EQ(device_perm_name(*p), name);
    EXPECT_EQ(parse_device_perm(name), p);
  }
  for (int code : {0, 3, 4, 9}) EXPECT_FALSE(device_perm_from_code(code));
  // List variable names join the class kind name, the permission name and "_list".
  EXPECT_EQ(type_list_variable_name(1, Perm::Enable), "interface_enable_list");
  EXPECT_EQ(type_list_variable_name(3, Perm::ReadWriteExec), "usb_read_write_exec_list");
  EXPECT_EQ(pvid_list_variable_name(Perm::Readonly), "pvid_readonly_list");
  EXPECT_EQ(netcard_type_name(*netcard_type_from_code(1)), "wireless_card");
  EXPECT_EQ(netcard_type_name(*netcard_type_from_code(2)), "netcard");
  EXPECT_FALSE(netcard_type_from_code(0));
  // class_number follows the 1-based kind numbering: 3 for a USB list and 1 for an interface list.
  EXPECT_EQ(DeviceClass{std::vector<UsbType>{}}.class_number(), 3);
  EXPECT_EQ(DeviceClass{std::vector<InterfaceType>{}}.class_number(), 1);
}

// ---- identity and debug texts ----

TEST(IdentityTest, Rules) {
  // same_device compares usb_type, pid, vid and serial but not name. An empty serial and an absent
  // one count as different devices.
  Pvid a{8, 1, 2, "s", "n1"};
  Pvid b{8, 1, 2, "s", "n2"};
  EXPECT_TRUE(same_device(a, b));
  EXPECT_FALSE(same_device(Pvid{8, 1, 2, "", std::nullopt}, Pvid{8, 1, 2, std::nullopt, std::nullopt}));
  EXPECT_FALSE(same_device(a, Pvid{9, 1, 2, "s", "n1"}));
  // same_card needs both the name and the card type to match.
  EXPECT_FALSE(same_card(Netcard{"e", NetcardType::Netcard}, Netcard{"e", NetcardType::WirelessCard}));
  EXPECT_TRUE(same_card(Netcard{"e", NetcardType::Netcard}, Netcard{"e", NetcardType::Netcard}));
  // same_box ignores hide and compares the username case-sensitively.
  EXPECT_TRUE(same_box(BoxItem{"u", "b", true}, BoxItem{"u", "b", false}));
  EXPECT_FALSE(same_box(BoxItem{"u", "b", true}, BoxItem{"U", "b", true}));
  // Packages count as the same app by name alone, regardless of readable name and package type. A
  // path app never matches a package app, even with the same text.
  App p1{AppPackage{"n", "r1", PackageType::System}};
  App p2{AppPackage{"n", "r2", PackageType::App}};
  EXPECT_TRUE(same_app(p1, p2));
  EXPECT_FALSE(same_app(p1, App{AppPath{"n"}}));
  // Kid policies are identified by subject, user and object, so the permission lists may differ.
  // Device entries compare their object as well.
  EXPECT_TRUE(same_kid_policy(KidPolicy{"s", "u", "o", {KidPermission::Read}}, KidPolicy{"s", "u", "o", {}}));
  EXPECT_FALSE(same_kid_policy(KidPolicy{"s", "u", "o", {}}, KidPolicy{"s", "u", "o2", {}}));
  EXPECT_TRUE(same_device_entry(DeviceBlacklist{"s", 1, DeviceResource::Camera}, DeviceBlacklist{"s", 1, DeviceResource::Camera}));
  EXPECT_FALSE(same_device_entry(DeviceBlacklist{"s", 1, DeviceResource::Camera}, DeviceBlacklist{"s", 1, DeviceResource::Microphone}));
}

// debug_text prints records as a name with fields in braces, quoting strings and writing optionals
// as Some(...) or None. Enums appear by variant name. KidPolicy is labelled Policy, and an App
// shows only the alternative it holds.
TEST(DebugTextTest, Records) {
  EXPECT_EQ(debug_text(Pvid{8, 4660, 22136, "abc", std::nullopt}),
            "Pvid { usb_type: 8, pid: 4660, vid: 22136, serial: Some(\"abc\"), name: None }");
  EXPECT_EQ(debug_text(Pvid{-1, 0, 4294967295u, std::nullopt, "n"}),
            "Pvid { usb_type: -1, pid: 0, vid: 4294967295, serial: None, name: Some(\"n\") }");
  EXPECT_EQ(debug_text(Netcard{"wlan0", NetcardType::WirelessCard}),
            "Netcard { name: \"wlan0\", netcard_type: WirelessCard }");
  EXPECT_EQ(debug_text(BoxItem{"alice", "work", true}), "BoxItem { username: \"alice\", box_name: \"work\", hide: true }");
  EXPECT_EQ(debug_text(KidPolicy{"s", "u", "/o", {KidPermission::Read, KidPermission::Delete}}),
            "Policy { subject: \"s\", user: \"u\", object: \"/o\", permission: [Read, Delete] }");
  EXPECT_EQ(debug_text(App{AppPath{"/usr/bin/x"}}), "Path(\"/usr/bin/x\")");
  EXPECT_EQ(debug_text(App{AppPackage{"n", "r", PackageType::System}}),
            "Package { name: \"n\", readable_name: \"r\", package_type: System }");
  EXPECT_EQ(debug_text(DeviceBlacklist{"s", 1000, DeviceResource::Microphone}),
            "DeviceBlacklist { subject: \"s\", uid: 1000, object: Microphone }");
  EXPECT_EQ(debug_resource("/home/kid"), "\"/home/kid\"");
}

TEST(DebugTextTest, QuotingEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"é 中 😀 '", "\"é 中 😀 '\""},
      {"\xC2\xA0|\xE2\x80\x8B|\xCC\x81", "\"\\u{a0}|\\u{200b}|\\u{301}\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out);
}

// ---- kid records read on their own ----

struct KidErrorCase {
  std::string json;
  std::string error;
};

// The record readers work on parsed documents, so their messages carry no position. DeviceResource
// names must be lowercase, uid must fit u32, and each missing field is named.
TEST(KidReadTest, RecordErrors) {
  const std::vector<KidErrorCase> blacklist = {
      {R"({"subject":"s","uid":1,"object":"Camera"})", "failed to convert to DeviceResource :invalid value \"Camera\""},
      {R"({"subject":"s","uid":1,"object":1})", "invalid type: integer `1`, expected string representation of DeviceResource enum"},
      {R"({"subject":"s","uid":-1,"object":"camera"})", "invalid value: integer `-1`, expected u32"},
      {R"({"subject":"s","object":"camera"})", "missing field `uid`"},
  };
  for (const auto& c : blacklist) {
    SCOPED_TRACE(c.json);
    auto r = read_device_blacklist(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An App object's single key chooses its variant, and only package and path are accepted.
  auto app = read_app(nlohmann::json::parse(R"({"folder":"/x"})"));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "unknown variant `folder`, expected `package` or `path`");
  auto perm = read_kid_policy(nlohmann::json::parse(R"({"subject":"s","user":"u","object":"o","permission":["read","fly"]})"));
  ASSERT_FALSE(perm);
  EXPECT_EQ(perm.error().message(),
            "unknown variant `fly`, expected one of `read`, `write`, `execute`, `delete`, `rename`");
  auto num = read_kid_policy(nlohmann::json::parse(R"({"subject":"s","user":"u","object":"o","permission":[1]})"));
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().message(), "invalid type: integer `1`, expected a string");
  // A package may be an object or a three-element array. The type names "app" and "system" read as
  // 3 and 2.
  auto pkg = read_app(nlohmann::json::parse(R"({"package":{"name":"n","readable_name":"r","package_type":"app"}})"));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(std::get<AppPackage>(pkg->value).package_type, PackageType::App);
  EXPECT_EQ(static_cast<int>(PackageType::App), 3);
  auto sys = read_app(nlohmann::json::parse(R"({"package":["n","r","system"]})"));
  ASSERT_TRUE(sys);
  EXPECT_EQ(static_cast<int>(std::get<AppPackage>(sys->value).package_type), 2);
  // Repeated permissions are kept, not merged.
  auto twice = read_kid_policy(nlohmann::json::parse(R"({"subject":"s","user":"u","object":"o","permission":["read","read"]})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->permission.size(), 2u);
  auto kid = read_kid(nlohmann::json::parse(R"({"policy":[],"app":[],"resource":[]})"));
  ASSERT_FALSE(kid);
  EXPECT_EQ(kid.error().message(), "missing field `device`");
  EXPECT_EQ(kid_permission_mask_bit(KidPermission::Execute), 0x10000u);
}

// kid_value_of_scene fails with "module not found" and no scene kind when there is no kidctl
// module. It gives a General error when the module's first variable is not a kid value. Only that
// first variable is examined, whatever its name.
TEST(KidValueOfSceneTest, FirstVariableOfKidctl) {
  Policy p;
  auto none = kid_value_of_scene(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "module not found");
  EXPECT_FALSE(none.error().root_scene_kind().has_value());
  Module& kidctl = p.modules["kidctl"];
  auto empty = kid_value_of_scene(p);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Error: failed to match kid variable");
  EXPECT_TRUE(empty.error().root_is(SceneErrorKind::General));
  // A kid value named "policy" that is not the first variable does not count.
  kidctl.variables.push_back(Variable{"paths", VariableTypes::make<VK::Path>({})});
  kidctl.variables.push_back(Variable{"policy", VariableTypes::make<VK::Kid>(Kid{})});
  EXPECT_FALSE(kid_value_of_scene(p));
  kidctl.variables.erase(kidctl.variables.begin());
  auto found = kid_value_of_scene(p);
  ASSERT_TRUE(found);
  (*found)->resource.push_back("/home/kid/Documents");
  EXPECT_EQ(kidctl.variables[0].value.get_if<VK::Kid>()->resource.size(), 1u);
}

// The *_items_from_json readers keep, in order, only the elements that read as records and skip
// the rest. Input that is not an array gives an empty list.
TEST(ItemsFromJsonTest, BadElementsAreSkipped) {
  auto items = box_items_from_json(nlohmann::json::parse(
      R"([{"username":"a","box":"b","hide":true},{"username":"a"},7,["c","d",false],{"username":"x","box":"y","hide":1}])"));
  EXPECT_EQ(items, (std::vector<BoxItem>{{"a", "b", true}, {"c", "d", false}}));
  EXPECT_TRUE(box_items_from_json(nlohmann::json::parse(R"({"a":1})")).empty());
  auto pvids = pvid_items_from_json(nlohmann::json::parse(R"([{"usb_type":1,"pid":2,"vid":3},{"pid":2}])"));
  EXPECT_EQ(pvids.size(), 1u);
  // Netcard type 2 is rejected here as it is in variable values, so only the first card is kept.
  auto cards = netcard_items_from_json(nlohmann::json::parse(R"([{"name":"e","netcard_type":"netcard"},{"name":"f","netcard_type":2}])"));
  EXPECT_EQ(cards, (std::vector<Netcard>{{"e", NetcardType::Netcard}}));
}

}  // namespace
}  // namespace pexar::scene

// ---- the module-type table ----

#include <pexar/scene/module_types.hpp>
#include <pexar/scene/paths.hpp>

// kModuleTypes is indexed by ModuleType number, and each key maps back to its type. The permission
// column is optional: Netctl has 7 and Boxctl has none. Key lookup is case-sensitive.
TEST(ModuleTypes, OneRowPerTypeInItsNumberOrder) {
  using namespace pexar::scene;
  for (std::size_t i = 0; i < kModuleTypes.size(); ++i) {
    const ModuleTypeInfo& info = kModuleTypes[i];
    EXPECT_EQ(static_cast<std::size_t>(info.type), i);
    EXPECT_EQ(module_type_of_key(info.key), info.type) << info.key;
    // The dotted path ends in the module's own key.
    EXPECT_TRUE(info.json_path.ends_with(info.key)) << info.json_path;
  }
  EXPECT_EQ(module_type_info(ModuleType::TemporaryFiles).json_path, "exectl.temporary_files");
  EXPECT_EQ(module_type_info(ModuleType::Netctl).permission, 7u);
  EXPECT_FALSE(module_type_info(ModuleType::Boxctl).permission);
  EXPECT_FALSE(module_type_of_key("Exectl"));
  EXPECT_EQ(kDefaultSceneFile, "/etc/pexar-scene/scene/wyb-defender.json");
  EXPECT_EQ(kGlobalSceneFile, "/etc/pexar-scene/scene/pexar-global.json");
}
