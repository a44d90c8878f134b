#include "pexar/daemon/config.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <vector>

#include <pexar/daemon/environment.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/fs/file.hpp>

namespace pexar::daemon {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 4> kFields = {"version", "initialized", "sync_pexar_utils",
                                                     "box_enabled"};

// How a value that does not fit is named in an error ("integer `1`").
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return Error::foreign("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<std::optional<bool>> read_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return std::optional<bool>{v.get<bool>()};
}

Result<std::optional<std::uint32_t>> read_version(const json& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return Error::foreign("invalid value: integer `" + v.dump() + "`, expected u32");
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(n)};
  }
  if (v.is_number_integer())  // negative
    return Error::foreign("invalid value: integer `" + v.dump() + "`, expected u32");
  return invalid_type(v, "u32");
}

Result<void> set_field(Config& c, size_t index, const json& v) {
  if (index == 0) {
    auto r = read_version(v);
    if (!r) return std::move(r.error());
    c.version = *r;
    return ok();
  }
  auto r = read_bool(v);
  if (!r) return std::move(r.error());
  (index == 1 ? c.initialized : index == 2 ? c.sync_pexar_utils : c.box_enabled) = *r;
  return ok();
}

// Parses the text, refusing a key that appears twice in one object.
Result<json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end: keys.pop_back(); break;
      case json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception& e) {
    return Error::foreign(e.what());
  }
  if (!duplicate.empty()) return Error::foreign("duplicate field `" + duplicate + "`");
  return document;
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  auto document = parse_strict(text);
  if (!document) return std::move(document.error());
  Config config;
  const json& v = *document;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (it.key() != kFields[i]) continue;
        if (auto r = set_field(config, i, it.value()); !r) return std::move(r.error());
      }
    }
    return config;
  }
  if (v.is_array()) {
    if (v.size() != kFields.size())
      return Error::foreign("invalid length " + std::to_string(v.size()) +
                            ", expected struct Config with 4 elements");
    for (size_t i = 0; i < kFields.size(); ++i)
      if (auto r = set_field(config, i, v[i]); !r) return std::move(r.error());
    return config;
  }
  return invalid_type(v, "struct Config");
}

std::string serialize_config(const Config& c) {
  auto boolean = [](const std::optional<bool>& b) {
    return b ? (*b ? std::string("true") : std::string("false")) : std::string("null");
  };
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
  if (auto refused = check_not_symlink(path); !refused.empty())
    return Error::message(refused).context("security check failed for config file");
  auto written = fs::write_file_atomic(path, serialize_config(config));
  if (!written) {
    // A link put in place after the check is refused by the writer itself.
    if (auto refused = check_not_symlink(path); !refused.empty())
      return Error::message(refused).context("security check failed for config file");
    return std::move(written.error()).context("failed to save config to file");
  }
  return ok();
}

Result<bool> ConfigBoxState::get_box_recorded_status() {
  auto config = load_config();
  if (!config) return std::move(config.error()).context("failed to load config");
  return config->box_enabled.value_or(false);
}

Result<void> ConfigBoxState::set_box_recorded_status(bool enabled) {
  auto config = load_config();
  if (!config) return std::move(config.error()).context("failed to set box as enabled config");
  config->box_enabled = enabled;
  if (auto saved = save_config(*config); !saved)
    return std::move(saved.error()).context("failed to set box as enabled config");
  return ok();
}

}  // namespace pexar::daemon
