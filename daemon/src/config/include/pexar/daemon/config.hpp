// The daemon's configuration file /etc/pexar-scene/config.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pexar/error/error.hpp>
#include <pexar/policygen/box_state.hpp>

namespace pexar::daemon {

// Each setting may be absent (missing or null in the file), a third state beside
// false and true that a load followed by a save keeps.
struct Config {
  std::optional<std::uint32_t> version;  // carried through, never set by the daemon
  std::optional<bool> initialized;
  std::optional<bool> sync_pexar_utils;
  std::optional<bool> box_enabled;       // the recorded box state

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads a configuration text: an object with the four keys (others skipped, none
// twice), or an array of exactly the four values in field order; surrounding
// white space allowed, nothing else after the value.
Result<Config> parse_config(std::string_view text);
// The fixed six-line layout: all four keys in order, absent ones as null, two
// blanks of indentation, no line feed after the closing brace.
std::string serialize_config(const Config& config);

// Reads the file. Errors: "failed to load config from file" over the
// operating-system error (a missing file included), "falied to deserialize config
// data" over the reader's error.
Result<Config> load_config();
// Replaces the file whole (atomically; mode and owner of the old file kept).
// Refuses a symbolic link at the path: "security check failed for config file"
// over the reason; otherwise "failed to save config to file" over the
// operating-system error.
Result<void> save_config(const Config& config);

// The recorded box state of the policy text generator, kept in the configuration.
class ConfigBoxState final : public policygen::BoxStateSource {
 public:
  // True exactly when box_enabled is stored true; "failed to load config" over a
  // load error.
  Result<bool> get_box_recorded_status() override;
  // Load, set box_enabled, save; "failed to set box as enabled config" over an error.
  Result<void> set_box_recorded_status(bool enabled) override;
};

}  // namespace pexar::daemon
