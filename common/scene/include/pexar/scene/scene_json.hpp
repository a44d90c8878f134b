// Readers and writers of scene files.
//
// Two readers: from JSON text (strict: duplicate keys, positions, nesting limit
// 127, no byte-order mark, integers and floats kept apart) and from a parsed
// nlohmann::json document (keys in ascending byte order, the later of two equal
// keys kept, no positions). Both accept a record also as an array of its field
// values. The writer produces the fixed pretty layout (two blanks per level,
// ": " after keys, "{}" / "[]" when empty, UTF-8 as is, no final line break)
// straight from the model, members in their fixed order.
//
// Errors are one foreign Error layer with the reader's text ("missing field
// `version` at line 12 column 1"); callers add their own context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/error/error.hpp>
#include <pexar/json/pretty_writer.hpp>
#include <pexar/json/value.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::scene {

// The scene file readers and writer.
Result<Policy> read_policy_json(std::string_view bytes);
Result<Policy> read_policy_value(nlohmann::json document);  // root must be an object
// From a value of the strict reader (pexar/json/value.hpp), which keeps repeated
// keys: a member given twice is refused as in JSON text.
Result<Policy> read_policy_parsed(const json::Value& value);
// Hands the storage of the policy's text lists back to the reader of this thread,
// for the next read of lists of about their sizes.
void keep_list_storage(Policy&& policy);
// `size_hint`: the text's expected size (the size the file was read with, say),
// reserved once. `room`: a string whose capacity the text may use (its text is
// dropped).
Result<std::string> write_policy_json(const Policy& policy, std::size_t size_hint = 0, std::string room = {});

// One variable value at the writer's current position (after a key, as an array
// element or as the whole document), in the scene layout.
void write_variable_value(json::PrettyWriter& writer, const VariableTypes& value);
// One variable value as a document of its own.
Result<std::string> write_variable_value_json(const VariableTypes& value);

// Readers of single values from a parsed document (used on the results of JSON
// path queries). Same rules as inside a scene file; errors carry no position.
Result<VariableTypes> read_variable_value(const nlohmann::json& value);
Result<Variable> read_variable(const nlohmann::json& value);
Result<PolicyRule> read_rule(const nlohmann::json& value);
Result<Module> read_module(const nlohmann::json& value);
Result<Pvid> read_pvid(const nlohmann::json& value);
Result<Netcard> read_netcard(const nlohmann::json& value);
Result<BoxItem> read_box_item(const nlohmann::json& value);
Result<Kid> read_kid(const nlohmann::json& value);
Result<KidPolicy> read_kid_policy(const nlohmann::json& value);
Result<App> read_app(const nlohmann::json& value);
Result<DeviceBlacklist> read_device_blacklist(const nlohmann::json& value);
Result<DeviceClass> read_device_class(const nlohmann::json& value);

// The elements of a JSON array read one by one; elements that do not read are
// skipped without a message (a value that is not an array gives nothing).
std::vector<Pvid> pvid_items_from_json(const nlohmann::json& array);
std::vector<Netcard> netcard_items_from_json(const nlohmann::json& array);
std::vector<BoxItem> box_items_from_json(const nlohmann::json& array);

}  // namespace pexar::scene
