/*
 * Exercises the scene policy JSON layer: read_policy_json parses text into a Policy of modules,
 * rules and typed variables, and write_policy_json produces the exact layout back.
 * read_policy_value and read_rule read an already parsed nlohmann::json document, and
 * write_variable_value_json writes a single variable value. The writer's layout is pinned byte for
 * byte: two-space indents, fixed field order, modules sorted by key, no trailing newline, with
 * change markers and unknown keys dropped. The reading tests cover what is tolerated, a table of
 * exact error messages, how positions are counted, and where the text and document paths disagree.
 */
#include <pexar/scene/scene_json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexar::scene {
namespace {

// The scene file of one module with one rule and one variable, in the writer's layout.
const std::string kExampleScene = R"({
  "scene": "sm",
  "enabled": true,
  "addon": "",
  "priority": 0,
  "audit": true,
  "interactive": "disabled",
  "third_party": false,
  "version": 3,
  "modules": {
    "filectl": {
      "type": "filectl",
      "enabled": true,
      "interactive": "authorize",
      "modules": {},
      "rules": [
        {
          "operation": "disallow",
          "user": "*",
          "subject": "*",
          "object": "file_protect_list",
          "object_type": "file",
          "permission": [
            "write",
            "unlink"
          ],
          "func": "",
          "eval_func": ""
        }
      ],
      "variables": [
        {
          "name": "file_protect_list",
          "value": {
            "type": "path",
            "value": [
              "/etc/zorv/policy"
            ]
          }
        }
      ],
      "addon": ""
    }
  }
})";

// A scene with every kind of value, nested modules and rules with and without names,
// in the writer's layout (modules sorted by key).
const std::string kRichScene = R"J({
  "scene": "wyb_defender",
  "enabled": false,
  "addon": "安全中心",
  "priority": -1,
  "audit": false,
  "interactive": "notice",
  "third_party": true,
  "version": 7,
  "modules": {
    "boxctl": {
      "type": "boxctl",
      "enabled": true,
      "interactive": "disabled",
      "modules": {},
      "rules": [],
      "variables": [
        {
          "name": "box_list",
          "value": {
            "type": "box",
            "value": [
              {
                "username": "alice",
                "box": "work",
                "hide": true
              }
            ]
          }
        }
      ],
      "addon": ""
    },
    "devctl": {
      "type": "devctl",
      "enabled": true,
      "interactive": "notice",
      "modules": {},
      "rules": [],
      "variables": [
        {
          "name": "interface_disable_list",
          "value": {
            "type": "device_class",
            "value": {
              "type": "interface",
              "value": [
                "serial",
                "hdmi"
              ]
            }
          }
        },
        {
          "name": "device_enable_list",
          "value": {
            "type": "device_class",
            "value": {
              "type": "device",
              "value": []
            }
          }
        },
        {
          "name": "usb_readonly_list",
          "value": {
            "type": "device_class",
            "value": {
              "type": "usb",
              "value": [
                "usb",
                "8020"
              ]
            }
          }
        },
        {
          "name": "pvid_enable_list",
          "value": {
            "type": "pvid",
            "value": [
              {
                "usb_type": -1,
                "pid": 4294967295,
                "vid": 22136,
                "serial": "SN\t1",
                "name": null
              }
            ]
          }
        },
        {
          "name": "netcard_disable_list",
          "value": {
            "type": "netcard",
            "value": [
              {
                "name": "wlan0",
                "netcard_type": "wireless_card"
              }
            ]
          }
        },
        {
          "name": "usb_group_perm",
          "value": "default"
        }
      ],
      "addon": "devctl"
    },
    "exectl": {
      "type": "exectl",
      "enabled": false,
      "interactive": "authorize",
      "modules": {
        "signature": {
          "type": "exectl",
          "enabled": true,
          "interactive": "disabled",
          "modules": {},
          "rules": [
            {
              "name": "",
              "operation": "allow",
              "user": "*",
              "subject": "*",
              "object": "*",
              "object_type": "file",
              "permission": [],
              "func": "f(\"x\\y\")",
              "eval_func": "e"
            }
          ],
          "variables": [
            {
              "name": "uids",
              "value": {
                "type": "uid",
                "value": [
                  -1,
                  2147483647
                ]
              }
            },
            {
              "name": "n",
              "value": -42
            },
            {
              "name": "b",
              "value": true
            }
          ],
          "addon": "/\u001f\b\f\n\r"
        }
      },
      "rules": [],
      "variables": [
        {
          "name": "u",
          "value": {
            "type": "username",
            "value": []
          }
        },
        {
          "name": "k",
          "value": {
            "type": "kmod",
            "value": [
              "a"
            ]
          }
        },
        {
          "name": "p",
          "value": {
            "type": "package",
            "value": [
              "b"
            ]
          }
        },
        {
          "name": "f",
          "value": {
            "type": "func",
            "value": [
              "c"
            ]
          }
        },
        {
          "name": "pp",
          "value": {
            "type": "path_package",
            "value": [
              "d"
            ]
          }
        }
      ],
      "addon": ""
    },
    "kidctl": {
      "type": "kidctl",
      "enabled": true,
      "interactive": "disabled",
      "modules": {},
      "rules": [],
      "variables": [
        {
          "name": "policy",
          "value": {
            "type": "kid",
            "value": {
              "policy": [
                {
                  "subject": "game",
                  "user": "kid",
                  "object": "/home/kid/Documents",
                  "permission": [
                    "read",
                    "write",
                    "delete",
                    "rename",
                    "execute"
                  ]
                }
              ],
              "app": [
                {
                  "path": "/usr/bin/game"
                },
                {
                  "package": {
                    "name": "org.game",
                    "readable_name": "Game",
                    "package_type": "system"
                  }
                }
              ],
              "resource": [
                "/home/kid/Documents"
              ],
              "device": [
                {
                  "subject": "game",
                  "uid": 1000,
                  "object": "microphone"
                }
              ]
            }
          }
        }
      ],
      "addon": ""
    }
  }
})J";

// Gives the written text, or an "<error ...>" marker so that a failed write shows up in the
// comparison instead of dereferencing an empty result.
std::string text_of(const Result<std::string>& r) { return r ? *r : "<error " + r.error().short_form() + ">"; }

TEST(SceneRoundTripTest, ExamplesComeBackByteForByte) {
  for (const std::string* text : {&kExampleScene, &kRichScene}) {
    auto p = read_policy_json(*text);
    ASSERT_TRUE(p) << p.error().short_form();
    EXPECT_EQ(text_of(write_policy_json(*p)), *text);
    // The parsed-document path reads the same policy.
    auto doc = read_policy_value(nlohmann::json::parse(*text));
    ASSERT_TRUE(doc) << doc.error().short_form();
    EXPECT_EQ(*doc, *p);
  }
}

// A rule with no name key reads as an empty optional, and a path variable exposes its entries
// through text_list.
TEST(SceneRoundTripTest, ExampleFields) {
  auto p = read_policy_json(kExampleScene);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scene, "sm");
  EXPECT_EQ(p->version, 3);
  const Module* filectl = p->find_module("filectl");
  ASSERT_NE(filectl, nullptr);
  EXPECT_EQ(filectl->interactive, Interactive::Authorize);
  ASSERT_EQ(filectl->rules.size(), 1u);
  EXPECT_FALSE(filectl->rules[0].name.has_value());
  EXPECT_EQ(filectl->rules[0].permission, (std::vector<std::string>{"write", "unlink"}));
  const Variable* v = filectl->find_variable("file_protect_list");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->value.is(VariableKind::Path));
  EXPECT_EQ(*v->value.text_list(), (TextList{"/etc/zorv/policy"}));
}

// A device class value nests a second type and value pair: the outer type is device_class, and the
// inner one names the class (here interface) and holds its list.
TEST(SceneRoundTripTest, DeviceClassValueLayout) {
  auto v = VariableTypes::make<VariableKind::DeviceClass>(
      DeviceClass{std::vector<InterfaceType>{InterfaceType::Serial, InterfaceType::Hdmi}});
  // The nested value uses the same two-space layout as a whole policy and ends at its closing
  // brace.
  EXPECT_EQ(text_of(write_variable_value_json(v)), R"({
  "type": "device_class",
  "value": {
    "type": "interface",
    "value": [
      "serial",
      "hdmi"
    ]
  }
})");
}

// A default Policy writes enabled false, priority 0, interactive disabled and version 3. A
// module's enable_dyn_changed and section_changed markers are left out of the text, and its empty
// rules and variables are written as [].
TEST(SceneRoundTripTest, EmptyModulesAndMarkersAreNotWritten) {
  Policy p;
  p.scene = "s";
  Module m;
  m.type = "t";
  m.enable_dyn_changed = true;
  m.section_changed = true;
  p.modules["m"] = m;
  EXPECT_EQ(text_of(write_policy_json(p)), R"({
  "scene": "s",
  "enabled": false,
  "addon": "",
  "priority": 0,
  "audit": false,
  "interactive": "disabled",
  "third_party": false,
  "version": 3,
  "modules": {
    "m": {
      "type": "t",
      "enabled": false,
      "interactive": "disabled",
      "modules": {},
      "rules": [],
      "variables": [],
      "addon": ""
    }
  }
})");
  // With no modules, the map is written as {} on one line and is the last key. The root's closing
  // brace then ends the text with no newline.
  Policy empty;
  auto text = write_policy_json(empty);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"modules\": {}\n}"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
}

TEST(SceneRoundTripTest, StringEscapes) {
  Policy p;
  p.scene = "场景é";
  // The length keeps exactly these 8 bytes: a, tab, b, 0x1f, '/', 0x7f, quote and backslash.
  p.addon = std::string("a\tb\x1f/\x7f\"\\", 8);
  auto text = write_policy_json(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"scene\": \"场景é\""), std::string::npos);
  EXPECT_NE(text->find("\"addon\": \"a\\tb\\u001f/\x7f\\\"\\\\\""), std::string::npos) << *text;
  // Text that is not UTF-8 cannot be written: an error, no text.
  p.addon = "\xff";
  EXPECT_FALSE(write_policy_json(p));
}

// ---- reading: acceptances ----

std::string policy_with(const std::string& modules, const std::string& extra = "") {
  // Writes every policy field except modules, with extra spliced in just before the modules key,
  // so extra must be empty or end with a comma.
  return R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,)"
         R"("interactive":"disabled","third_party":false,"version":3,)" +
         extra + R"("modules":)" + modules + "}";
}

// A complete module object; extra goes after addon, so it must be empty or start with a comma.
std::string module_with(const std::string& rules, const std::string& variables, const std::string& extra = "") {
  return R"({"type":"t","enabled":true,"interactive":"notice","modules":{},"rules":)" + rules +
         R"(,"variables":)" + variables + R"(,"addon":"")" + extra + "}";
}

TEST(SceneReadTest, AcceptedVariants) {
  // Extra keys at every level, with any well-formed value, are skipped.
  auto p = read_policy_json(policy_with(
      R"({"m":)" + module_with(R"([{"comment":{"a":[1]},"operation":"allow","user":"*","subject":"*",)"
                               R"("object":"*","object_type":"file","permission":[],"func":"","eval_func":""}])",
                               "[]", R"(,"comment":[1,{"a":null}],"section_changed":true)") + "}",
      R"("comment":[1,{"a":null}],)") + "\n\t \r\n");
  ASSERT_TRUE(p) << p.error().short_form();
  // A section_changed key in the text sets that marker on the module, while enable_dyn_changed
  // stays false.
  EXPECT_TRUE(p->modules.at("m").section_changed);
  EXPECT_FALSE(p->modules.at("m").enable_dyn_changed);
  auto again = read_policy_json(*write_policy_json(*p));
  ASSERT_TRUE(again);
  // The writer drops both the marker and the comment keys, so reading its output gives false and
  // finds no comment.
  EXPECT_FALSE(again->modules.at("m").section_changed);
  EXPECT_EQ(write_policy_json(*again)->find("comment"), std::string::npos);

  // Nesting of 127 levels, the root object included, still reads.
  auto deep = read_policy_json(policy_with("{}", R"("x":)" + std::string(126, '[') + std::string(126, ']') + ","));
  // One more bracket, for 128 levels, fails with the recursion limit error listed in the error
  // table.
  ASSERT_TRUE(deep) << deep.error().short_form();

  // The same module key twice: the later module.
  auto twice = read_policy_json(policy_with(R"({"m":)" + module_with("[]", "[]") + R"(,"m":)" +
                                            module_with("[]", R"([{"name":"x","value":1}])") + "}"));
  ASSERT_TRUE(twice) << twice.error().short_form();
  // Repeated module names are map keys rather than struct fields, so they are not reported as
  // duplicates; only the second module, with its one variable, remains.
  EXPECT_EQ(twice->modules.at("m").variables.size(), 1u);

  // Array forms: policy, module of 8 values, rule with null name, variable pair.
  auto arrays = read_policy_json(
      R"(["s",true,"",-1,false,"authorize",false,7,{"m":["t",true,false,"notice",{},)"
      R"([[null,"allow","*","*","*","file",["read"],"",""]],[["v",[0,[5]]]],"a"]}])");
  ASSERT_TRUE(arrays) << arrays.error().short_form();
  // The nine policy values are positional: scene, enabled, addon, priority, audit, interactive,
  // third_party, version, modules.
  EXPECT_EQ(arrays->priority, -1);
  EXPECT_EQ(arrays->version, 7);
  const Module& m = arrays->modules.at("m");
  EXPECT_FALSE(m.section_changed);
  EXPECT_EQ(m.addon, "a");
  EXPECT_FALSE(m.rules.at(0).name);
  // The variable pair [0,[5]] reads as a Uid variable holding 5, and a null first element in the
  // rule array gives no name.
  EXPECT_EQ(m.variables.at(0).value, VariableTypes::make<VariableKind::Uid>({5}));
}

struct BadScene {
  std::string name;
  std::string text;
  std::string error;  // the message, before the position
};

// When a text has several faults, the first one met in reading order is reported. A repeated key
// is caught before its value's type is checked, as in the priority 1.0 and permission string
// cases. A bad value is caught before any missing field. Of several missing fields, the first in
// field order wins: enabled before version, user before func. Arrays must match the struct's
// element count, and too short and too long arrays give different messages.
TEST(SceneReadTest, ErrorTable) {
  // Every rule field but eval_func, so cases can add a second permission or leave eval_func
  // missing.
  const std::string rule_ok =
      R"("operation":"allow","user":"*","subject":"*","object":"*","object_type":"file","permission":[],"func":"")";
  // Interactive values must match their names exactly, so upper case, an empty string or a leading
  // space fail with the raw value quoted; a number fails earlier, on type. A float such as 1.0 is
  // neither an i32 nor any variable variant. A null where a string or sequence is wanted fails on
  // type, as does a sequence where modules needs a map.
  const std::vector<BadScene> cases = {
      {"duplicate scene", R"({"scene":"a","scene":"b"})", "duplicate field `scene`"},
      {"missing version", R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,)"
                          R"("interactive":"disabled","third_party":false,"modules":{}})",
       "missing field `version`"},
      {"missing enabled and version", R"({"scene":"s","addon":"","priority":0,"audit":false,)"
                                      R"("interactive":"disabled","third_party":false,"modules":{}})",
       "missing field `enabled`"},
      {"module without modules",
       policy_with(R"({"m":{"type":"t","enabled":true,"interactive":"notice","rules":[],"variables":[],"addon":""}})"),
       "missing field `modules`"},
      {"priority 1.0", policy_with("{}", R"("priority":1.0,)"), "duplicate field `priority`"},
      {"float priority", R"({"scene":"s","enabled":true,"addon":"","priority":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {"priority out of range", R"({"scene":"s","enabled":true,"addon":"","priority":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"null field", R"({"scene":null})", "invalid type: null, expected a string"},
      {"root string", R"("scene")", "invalid type: string \"scene\", expected struct Policy"},
      {"modules array", policy_with("[]"), "invalid type: sequence, expected a map"},
      {"module true", policy_with(R"({"m":true})"), "invalid type: boolean `true`, expected struct Module"},
      {"policy array of 8", R"(["s",true,"",0,false,"disabled",false,3])",
       "invalid length 8, expected struct Policy with 9 elements"},
      {"policy array of 10", R"(["s",true,"",0,false,"disabled",false,3,{},1])",
       "invalid length 10, expected fewer elements in array"},
      {"module array of 2", policy_with(R"({"m":["t",true]})"),
       "invalid length 3, expected struct Module with 9 elements"},
      {"byte-order mark", "\xEF\xBB\xBF" + policy_with("{}"), "expected value"},
      {"second value", policy_with("{}") + " {}", "trailing characters"},
      {"comma after root", policy_with("{}") + ",", "trailing characters"},
      {"empty input", "", "EOF while parsing a value"},
      {"malformed extra key", policy_with("{}", R"("comment":[1,],)"), "trailing comma"},
      {"depth 128", policy_with("{}", R"("x":)" + std::string(127, '[') + std::string(127, ']') + ","),
       "recursion limit exceeded"},
      {"permission string",
       policy_with(R"({"m":)" + module_with("[{" + rule_ok + R"(,"permission":"read","eval_func":""}])", "[]") + "}"),
       "duplicate field `permission`"},
      {"permission not a sequence",
       policy_with(R"({"m":)" +
                   module_with(R"([{"operation":"allow","permission":"read"}])", "[]") + "}"),
       "invalid type: string \"read\", expected a sequence"},
      {"rule without eval_func", policy_with(R"({"m":)" + module_with("[{" + rule_ok + "}]", "[]") + "}"),
       "missing field `eval_func`"},
      {"rule without user and func", policy_with(R"({"m":)" + module_with(R"([{"operation":"a"}])", "[]") + "}"),
       "missing field `user`"},
      {"duplicate operation",
       policy_with(R"({"m":)" + module_with(R"([{"operation":"a","operation":"b"}])", "[]") + "}"),
       "duplicate field `operation`"},
      {"rule string", policy_with(R"({"m":)" + module_with(R"(["r"])", "[]") + "}"),
       "invalid type: string \"r\", expected struct PolicyRule"},
      {"rule array of 8",
       policy_with(R"({"m":)" + module_with(R"([[null,"allow","*","*","*","file",["read"],""]])", "[]") + "}"),
       "invalid length 8, expected struct PolicyRule with 9 elements"},
      {"rules null", policy_with(R"({"m":)" + module_with("null", "[]") + "}"),
       "invalid type: null, expected a sequence"},
      {"variable with only value", policy_with(R"({"m":)" + module_with("[]", R"([{"value":1}])") + "}"),
       "missing field `name`"},
      {"empty variable", policy_with(R"({"m":)" + module_with("[]", "[{}]") + "}"), "missing field `name`"},
      {"variable array of 1", policy_with(R"({"m":)" + module_with("[]", R"([["v"]])") + "}"),
       "invalid length 1, expected struct Variable with 2 elements"},
      {"variable number", policy_with(R"({"m":)" + module_with("[]", "[3]") + "}"),
       "invalid type: integer `3`, expected struct Variable"},
      {"value 1.0", policy_with(R"({"m":)" + module_with("[]", R"([{"name":"v","value":1.0}])") + "}"),
       "data did not match any variant of untagged enum VariableTypes"},
      {"interactive upper case", R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,"interactive":"NOTICE"})",
       "invalid interactive value NOTICE: failed to convert to Interactive :invalid value \"NOTICE\""},
      {"interactive empty", R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,"interactive":""})",
       "invalid interactive value : failed to convert to Interactive :invalid value \"\""},
      {"interactive blank", R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,"interactive":" notice"})",
       "invalid interactive value  notice: failed to convert to Interactive :invalid value \" notice\""},
      {"interactive number", R"({"scene":"s","enabled":true,"addon":"","priority":0,"audit":false,"interactive":2})",
       "invalid type: integer `2`, expected string representation of interactive enum"},
  };
  // The message is compared up to its last " at line ". The second check is needed because,
  // without that suffix, rfind gives npos and substr keeps the whole message, so the first check
  // alone would not notice a missing position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_policy_json(c.text);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.substr(0, msg.rfind(" at line ")), c.error) << msg;
    EXPECT_NE(msg.find(" at line "), std::string::npos) << "text errors carry a position: " << msg;
  }
}

TEST(SceneReadTest, PositionOfAFault) {
  auto r = read_policy_json("{\n  \"scene\": \"s\",\n  \"scene\": \"t\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `scene` at line 3 column 10");
  auto missing = read_policy_json("{\n  \"scene\": \"s\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `enabled` at line 3 column 1");
}

// A parsed document has already lost the text's details. nlohmann::json keeps only the later of
// repeated keys, errors read from it carry no position, and its objects hand back members sorted
// by key.
TEST(SceneReadTest, ParsedDocumentDifferences) {
  // A repeated key takes its later value.
  auto doc = nlohmann::json::parse(R"({"scene":"a","scene":"b","enabled":true,"addon":"","priority":0,)"
                                   R"("audit":false,"interactive":"disabled","third_party":false,"version":3,"modules":{}})");
  auto p = read_policy_value(doc);
  ASSERT_TRUE(p) << p.error().short_form();
  EXPECT_EQ(p->scene, "b");
  // An over-long array form, without position.
  auto longer = read_policy_value(nlohmann::json::parse(R"(["s",true,"",0,false,"disabled",false,3,{},1])"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "invalid length 10, expected fewer elements in array");
  // Members in ascending key order: a bad `user` before a bad `object` in the text,
  // but the document meets `object` first.
  const std::string rule = R"({"user":1,"object":2,"operation":"a"})";
  auto from_text = read_policy_json(policy_with(R"({"m":)" + module_with("[" + rule + "]", "[]") + "}"));
  auto from_doc = read_rule(nlohmann::json::parse(rule));
  ASSERT_FALSE(from_text);
  ASSERT_FALSE(from_doc);
  EXPECT_EQ(from_text.error().message().substr(0, from_text.error().message().rfind(" at line ")),
            "invalid type: integer `1`, expected a string");
  // In key order, object comes before operation and user, so the document path reports the integer
  // 2 while the text path reports 1.
  EXPECT_EQ(from_doc.error().message(), "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace pexar::scene
