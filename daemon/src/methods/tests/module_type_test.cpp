// Module-type texts of the daemon's command line and configuration.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pexar/daemon/sm_switch.hpp"

namespace pexar::daemon {
namespace {

// Each accepted key maps to a fixed enum number, and matching is exact: a capitalised key, a
// trailing space, empty text and an unknown key are refused.
TEST(ModuleTypeTest, ParsesTheModuleKeys) {
  const std::vector<std::pair<const char*, int>> known = {
      {"exectl", 0},  {"netctl", 1},          {"filectl", 2},         {"kmodctl", 3}, {"admctl", 4},
      {"taskctl", 5}, {"devctl", 6},          {"scripts", 7},         {"temporary_files", 8},
      {"static_measurement", 9}, {"pblkctl", 10}, {"boxctl", 11}, {"accessctl", 12}, {"kidctl", 13}};
  for (auto [text, value] : known) {
    auto t = parse_module_type(text);
    ASSERT_TRUE(t.has_value()) << text;
    // Comparing as int pins the numbering, so reordering the enumerators breaks this test even if
    // every key still parses.
    EXPECT_EQ(static_cast<int>(*t), value) << text;
  }
  for (const char* bad : {"Devctl", "devctl ", "", "usbctl"}) {
    auto t = parse_module_type(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    // The error quotes the input verbatim inside a fixed message, so "usbctl" yields one ending in
    // :invalid value "usbctl".
    EXPECT_EQ(t.error(), "failed to convert to ModuleTypes :invalid value \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace pexar::daemon
