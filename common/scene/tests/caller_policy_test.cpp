/*
 * Checks the scene caller list reader and writer: parse_caller_policy turns JSON text into a
 * PolicyPath of named entries, each with programs, packages and a pair of policy file paths, and
 * write_caller_policy turns that back into text. The round-trip test pins the writer's exact
 * layout. The forms test shows what the reader tolerates: surrounding whitespace, unknown keys at
 * any depth, keys in any order, and structs written as positional arrays. The error table pins
 * each reader message together with its line and column.
 */
#include <pexar/scene/caller_policy.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pexar::scene {
namespace {

// Two entries share a name, and the first lists one program twice; the writer keeps both copies in
// their order, so the text comes back unchanged.
const std::string kFile = R"({
  "scene": [
    {
      "name": "sm_enhancement",
      "programs": [
        "/usr/bin/sm-tool",
        "/usr/bin/sm-tool"
      ],
      "packages": [],
      "scene_file": {
        "policy_path": "/etc/pexar-scene/scene/sm.json",
        "policy_zive_path": "/etc/pexar-scene/scene/sm_zive.json"
      }
    },
    {
      "name": "sm_enhancement",
      "programs": [],
      "packages": [
        "pkg"
      ],
      "scene_file": {
        "policy_path": "",
        "policy_zive_path": ""
      }
    }
  ]
})";

TEST(CallerPolicyTest, ReadsAndWritesBack) {
  auto p = parse_caller_policy(kFile);
  ASSERT_TRUE(p) << p.error().short_form();
  ASSERT_EQ(p->scene.size(), 2u);
  EXPECT_EQ(p->scene[0].programs.size(), 2u);
  // find returns a pointer to the first entry with that name, or nullptr when none matches.
  EXPECT_EQ(p->find("sm_enhancement"), &p->scene[0]);
  EXPECT_EQ(p->find("wyb_defender"), nullptr);
  auto text = write_caller_policy(*p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kFile);
}

TEST(CallerPolicyTest, AcceptedForms) {
  struct Case {
    std::string json;
    PolicyPath expected;
  };
  // Positional order of an entry: name, programs, packages, then policy_path and policy_zive_path.
  const PolicyPathItem item{"n", {"/bin/a"}, {"p"}, {"/s.json", "/z.json"}};
  const std::vector<Case> cases = {
      {R"({"scene":[]})", PolicyPath{}},
      {" \n{\"scene\":[]}\n\t ", PolicyPath{}},
      {R"({"x":{"deep":[1,null]},"scene":[{"name":"n","programs":["/bin/a"],"extra":1,"packages":["p"],)"
       R"("scene_file":{"policy_zive_path":"/z.json","policy_path":"/s.json","y":[]}}]})",
       PolicyPath{{item}}},
      {R"({"scene":[["n",["/bin/a"],["p"],["/s.json","/z.json"]]]})", PolicyPath{{item}}},
      {R"([[["n",["/bin/a"],["p"],{"policy_path":"/s.json","policy_zive_path":"/z.json"}]]])", PolicyPath{{item}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parse_caller_policy(c.json);
    ASSERT_TRUE(r) << r.error().short_form();
    EXPECT_EQ(*r, c.expected);
  }
}

// Positions point at the last character read. For a value of the wrong type, that is its last
// character. For an object missing a field, it is the closing brace. For a repeated key, it is the
// colon after it, and for trailing text, the first character after the root. Of several missing
// fields, the first in field order is named. A skipped unknown key's value must still be
// well-formed JSON.
TEST(CallerPolicyTest, ErrorTable) {
  const std::string sf = R"("scene_file":{"policy_path":"a","policy_zive_path":"b"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `scene` at line 1 column 2"},
      {R"({"scene":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"scene":[{"name":"n","programs":[]}]})", "missing field `packages` at line 1 column 36"},
      {R"({"scene":[{"name":"n","programs":[],"packages":[]}]})", "missing field `scene_file` at line 1 column 50"},
      {R"({"scene":[{"name":"n","programs":[],"programs":[]}]})", "duplicate field `programs` at line 1 column 47"},
      {R"({"scene":[{"name":"n","programs":[5],"packages":[],)" + sf + "}]}",
       "invalid type: integer `5`, expected a string at line 1 column 35"},
      {R"({"scene":[{"name":1}]})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"scene":[7]})", "invalid type: integer `7`, expected struct PolicyPathItem at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected struct PolicyPath at line 1 column 3"},
      {R"({"scene":[{"name":"n","programs":[],"packages":[],"scene_file":["a"]}]})",
       "invalid length 1, expected struct PolicySceneFile with 2 elements at line 1 column 68"},
      {R"({"scene":[["n",[],[]]]})", "invalid length 3, expected struct PolicyPathItem with 4 elements at line 1 column 21"},
      {R"([])", "invalid length 0, expected struct PolicyPath with 1 element at line 1 column 2"},
      {R"([[],1])", "invalid length 2, expected fewer elements in array at line 1 column 6"},
      {R"({"scene":[]}x)", "trailing characters at line 1 column 13"},
      {R"({"scene":[]} {})", "trailing characters at line 1 column 14"},
      {"\xEF\xBB\xBF{\"scene\":[]}", "expected value at line 1 column 1"},
      {R"({"scene":[],"x":[1,]})", "trailing comma at line 1 column 20"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    auto r = parse_caller_policy(json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), error);
    // Reader errors hold a single message with no added context.
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
}

}  // namespace
}  // namespace pexar::scene
