/*
 * Reads and writes the daemon's configuration as a four-field JSON text, and gives the policy text
 * generator the stored box state. parse_config runs the text through the shared struct reader with
 * a per-field callback, then requires the source to be used up. serialize_config builds the fixed
 * layout by concatenation. load_config and save_config wrap the file read and the atomic write
 * with context messages. ConfigBoxState always goes load, modify, save, so the other settings
 * survive a change of box_enabled.
 */
#include "pexar/daemon/config.hpp"


#include <pexar/daemon/environment.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/json/source.hpp>
#include <pexar/json/struct_reader.hpp>

namespace pexar::daemon {
namespace {

// Every key may be missing (or null) in the object form; the array form holds all four.
constexpr json::FieldSpec kFields[] = {
    {"version", false, true},
    {"initialized", false, true},
    {"sync_pexar_utils", false, true},
    {"box_enabled", false, true},
};

// The index is the position in kFields: 0 is version, a u32; the rest are booleans. A null is
// skipped, so the field stays absent and a later save writes null again.
json::ReadResult<void> read_field(Config& c, std::size_t index, json::TextSource& value) {
  auto kind = value.kind();
  if (!kind) return unexpected(std::move(kind).error());
  if (*kind == json::Kind::Null) return value.skip();
  if (index == 0) {
    auto v = value.read_u32();
    if (!v) return unexpected(std::move(v).error());
    c.version = *v;
    return {};
  }
  auto b = value.read_bool();
  if (!b) return unexpected(std::move(b).error());
  (index == 1 ? c.initialized : index == 2 ? c.sync_pexar_utils : c.box_enabled) = *b;
  return {};
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  Config config;
  json::TextSource source(text);
  auto read = json::read_struct(source, "Config", kFields, [&](std::size_t i, json::TextSource& v) {
    return read_field(config, i, v);
  });
  if (!read) return read.error().to_error();
  // Without this check, trailing text such as `{...} x` would be accepted; finish refuses anything
  // but white space after the value.
  if (auto end = source.finish(); !end) return end.error().to_error();
  return config;
}

std::string serialize_config(const Config& c) {
  auto boolean = [](const std::optional<bool>& b) {
    return b ? (*b ? std::string("true") : std::string("false")) : std::string("null");
  };
  // For version 1 with every boolean absent this gives "{\n  \"version\": 1,\n  \"initialized\":
  // null,\n  \"sync_pexar_utils\": null,\n  \"box_enabled\": null\n}".
  return "{\n  \"version\": " + (c.version ? std::to_string(*c.version) : std::string("null")) +
         ",\n  \"initialized\": " + boolean(c.initialized) +
         ",\n  \"sync_pexar_utils\": " + boolean(c.sync_pexar_utils) +
         ",\n  \"box_enabled\": " + boolean(c.box_enabled) + "\n}";
}

Result<Config> load_config() {
  auto text = fs::read_file(std::string(kConfigPath));
  if (!text) return std::move(text.error()).context("failed to load config from file");
  auto config = parse_config(*text);
  if (!config) return std::move(config.error()).context("falied to deserialize config data");
  return config;
}

Result<void> save_config(const Config& config) {
  const std::string path(kConfigPath);
  auto written = fs::write_file_atomic(path, serialize_config(config));
  // The link test runs only after the write has failed. When it finds a link, its text replaces
  // the writer's error.
  if (!written) {
    // The writer refuses a link at the path; the link test gives the refusal its text.
    if (auto refused = check_not_symlink(path); !refused.empty())
      return Error::message(refused).context("security check failed for config file");
    return std::move(written.error()).context("failed to save config to file");
  }
  return ok();
}

Result<bool> ConfigBoxState::get_box_recorded_status() {
  auto config = load_config();
  if (!config) return std::move(config.error()).context("failed to load config");
  // A box_enabled that is absent or null reads as false.
  return config->box_enabled.value_or(false);
}

Result<void> ConfigBoxState::set_box_recorded_status(bool enabled) {
  // Because load_config treats a missing file as an error, a set fails when there is no file
  // rather than creating one.
  auto config = load_config();
  if (!config) return std::move(config.error()).context("failed to set box as enabled config");
  config->box_enabled = enabled;
  if (auto saved = save_config(*config); !saved)
    return std::move(saved.error()).context("failed to set box as enabled config");
  return ok();
}

}  // namespace pexar::daemon
