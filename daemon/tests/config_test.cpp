/*
 * Checks parse_config and serialize_config, which turn JSON text into a Config with four optional
 * fields and back again. Parsing accepts an object keyed by field name, or an array that gives
 * version, initialized, sync_pexar_utils and box_enabled by position. Errors expose long_form
 * text, which the tests match against fragments. Serializing writes all four keys in a fixed
 * two-space layout, so a Config survives a round trip.
 */
#include "pexar/daemon/config.hpp"

#include <gtest/gtest.h>

using pexar::daemon::Config;
using pexar::daemon::parse_config;
using pexar::daemon::serialize_config;

// Missing keys and JSON null both become nullopt, unknown keys are ignored whatever they hold, and
// whitespace around the value is allowed; version can go up to 4294967295, the u32 maximum.
TEST(ConfigText, ReadsObjectsAndArraysWithAbsentFields) {
  struct Case {
    const char* text;
    Config expected;
  };
  // Config aggregates list version, initialized, sync_pexar_utils, box_enabled in that order, so
  // {nullopt, nullopt, nullopt, true} means that only box_enabled is set.
  const Case cases[] = {
      {"{}", {}},
      {" \n\t{\"box_enabled\": true, \"extra\": [1, 2, {\"x\": 1}]}\r\n ", {std::nullopt, std::nullopt, std::nullopt, true}},
      {"{\"version\": 4294967295, \"initialized\": false, \"sync_pexar_utils\": null}",
       {4294967295u, false, std::nullopt, std::nullopt}},
      {"[null, true, null, false]", {std::nullopt, true, std::nullopt, false}},
      {"[3, null, false, true]", {3u, std::nullopt, false, true}},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().long_form();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// version must be a whole number from 0 to 4294967295, and booleans must be JSON true or false,
// not 1 or a string. Duplicate keys are refused even when the key is unknown. Arrays must have
// exactly four elements and are checked by position.
TEST(ConfigText, RefusesValuesThatAreNotAConfig) {
  struct Case {
    const char* text;
    const char* fragment;  // part of the reader's message
  };
  // An empty fragment matches any message, so trailing text, leading extra bytes and empty input
  // only need to fail; true in the first array slot fails because that slot is version.
  const Case cases[] = {
      {"{\"version\": -1}", "expected u32"},
      {"{\"version\": 4294967296}", "expected u32"},
      {"{\"version\": 1.5}", "expected u32"},
      {"{\"initialized\": 1}", "expected a boolean"},
      {"{\"box_enabled\": \"true\"}", "expected a boolean"},
      {"{} x", ""},
      {"{\"box_enabled\": true, \"box_enabled\": false}", "duplicate field `box_enabled`"},
      {"{\"other\": 1, \"other\": 2}", "duplicate field `other`"},
      {"[null, false]", "invalid length 2, expected struct Config with 4 elements"},
      {"[true, null, null, null]", "expected u32"},
      {"[null, null, null, null, null]", "invalid length 5"},
      {"\xef\xbb\xbf{}", ""},
      {"true", "expected struct Config"},
      {"\"{}\"", "expected struct Config"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().long_form().find(c.fragment), std::string::npos)
        << c.text << " gave " << r.error().long_form();
  }
}

// Absent fields are written as null instead of being left out, and nothing follows the closing
// brace. The round trip uses the u32 maximum and a mix of set and absent fields.
TEST(ConfigText, WritesTheFixedLayout) {
  EXPECT_EQ(serialize_config({}),
            "{\n  \"version\": null,\n  \"initialized\": null,\n  \"sync_pexar_utils\": null,\n"
            "  \"box_enabled\": null\n}");
  EXPECT_EQ(serialize_config({7u, true, false, true}),
            "{\n  \"version\": 7,\n  \"initialized\": true,\n  \"sync_pexar_utils\": false,\n"
            "  \"box_enabled\": true\n}");
  Config c{4294967295u, std::nullopt, true, false};
  EXPECT_EQ(*parse_config(serialize_config(c)), c);
}
