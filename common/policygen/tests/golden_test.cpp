// Whole scenes from tests/golden/<case>.json against the expected policy text
// in tests/golden/<case>.policy, with the change records and log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pexar/scene/scene_json.hpp>

#include "fake_box_state.hpp"
#include "pexar/policygen/generator.hpp"
#include "recording_sink.hpp"

namespace pexar::policygen {
namespace {

using testing::FakeBoxState;
using testing::RecordingSink;
using LogLines = std::vector<std::pair<int, std::string>>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden_path(const std::string& name) {
  return std::string(PEXAR_SOURCE_DIR) + "/common/policygen/tests/golden/" + name;
}

struct GoldenCase {
  std::string stem;
  std::optional<bool> recorded_box_state;  // nothing: the query fails
  std::vector<DynVar> dyn_vars;
  std::vector<SectionChanged> section_changes;
  std::vector<bool> recorded_writes;
  LogLines logs;
};

std::ostream& operator<<(std::ostream& os, const GoldenCase& c) {
  return os << c.stem << " (box state "
            << (c.recorded_box_state ? (*c.recorded_box_state ? "on" : "off") : "failing") << ")";
}

const LogLines kBadNameLogs = {
    {4, "Security Warning: Detected dangerous injection characters in name: 'bad/name'"},
    {4, "Invalid username in box list policy generation: bad/name, error: name contains dangerous "
        "injection characters"},
    {4, "Security Warning: Detected dangerous injection characters in name: 'bad/name'"},
    {3, "skip invalid username for boxctl user_protect: name contains dangerous injection characters"},
};

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, TextRecordsAndLogs) {
  const GoldenCase& c = GetParam();
  auto policy = scene::read_policy_json(read_file(golden_path(c.stem + ".json")));
  ASSERT_TRUE(policy) << policy.error().long_form();

  FakeBoxState box_state(c.recorded_box_state);
  RecordingSink log;
  auto generated = generate_policy(*policy, box_state, log);
  ASSERT_TRUE(generated) << generated.error().long_form();

  EXPECT_EQ(generated->text, read_file(golden_path(c.stem + ".policy")));
  EXPECT_EQ(generated->dyn_vars, c.dyn_vars);
  EXPECT_EQ(generated->section_changes, c.section_changes);
  EXPECT_EQ(box_state.sets, c.recorded_writes);
  EXPECT_EQ(log.lines, c.logs);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, GoldenTest,
    ::testing::Values(
        // Five header declarations and one line feed.
        GoldenCase{"header_only", false, {}, {}, {}, {}},
        // Rule lines, func values, every list kind, a child before its parent.
        GoldenCase{"modules", false, {{"office", "exectl", true}}, {{"office", "office_signature"}}, {}, {}},
        // Device lists and the four fixed lines outside the security centre.
        GoldenCase{"devctl_plain", false, {}, {}, {}, {}},
        // Exception variables: only names that decode to a safe path give text.
        GoldenCase{"exceptions", false, {}, {}, {}, {}},
        // Security centre: boxes, user protection, USB/device/interface rules, kid rules.
        GoldenCase{"security_centre", false, {}, {{"wyb_defender", "wyb_defender_boxctl"}}, {true}, kBadNameLogs},
        GoldenCase{"security_centre", true, {}, {}, {}, kBadNameLogs},
        GoldenCase{"security_centre", std::nullopt, {}, {{"wyb_defender", "wyb_defender_boxctl"}}, {true},
                   kBadNameLogs},
        // A disabled boxctl module keeps only its frame, declarations and user protection.
        GoldenCase{"box_disabled", true, {}, {{"wyb_defender", "wyb_defender_boxctl"}}, {false}, {}},
        GoldenCase{"box_disabled", std::nullopt, {}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) {
      const auto& state = info.param.recorded_box_state;
      return info.param.stem + (state ? (*state ? "_box_on" : "_box_off") : "_box_failing");
    });

}  // namespace
}  // namespace pexar::policygen
