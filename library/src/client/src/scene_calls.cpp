// Scene and caller-policy files through the daemon: LoadJson, SaveJson and the
// policy saves.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pexar/json/value.hpp>
#include <pexar/scene/scene_json.hpp>

#include "call.hpp"
#include "methods.hpp"

namespace pexar::client {

using namespace detail;
namespace m = detail::methods;

namespace {

// Each string becomes the outer context of an error at one stage of a load or save, so a failure's
// text names the stage it came from.
constexpr const char* kDecodeReplyContext = "failed to deserialize dbus reply";
constexpr const char* kLoadFailedContext = "when loading policy";
constexpr const char* kReadPolicyContext = "when deserializing loaded json bytes to policy";
constexpr const char* kReadMapContext = "when deserializing loaded json bytes to map";
constexpr const char* kWritePolicyContext = "when serializing policy for dbus";
constexpr const char* kWriteCallerPolicyContext = "when serializing caller policy for dbus";

// Views the reply bytes as text without copying. The view is valid only while `bytes` lives, and
// each caller parses it inside the same expression.
std::string_view as_text(const bus::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reverse view, which sends a serialized string as a byte argument. `text` must stay alive
// until the call that receives it returns.
bus::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies each generator variable field by field into the bus type, keeping their order, so
// encode_dyn_vars sees them exactly as the generator listed them.
std::vector<bus::DynVar> to_bus(const std::vector<policygen::DynVar>& vars) {
  std::vector<bus::DynVar> out;
  out.reserve(vars.size());
  for (const auto& v : vars) out.push_back({v.scene, v.name, v.value});
  return out;
}

// The same field-by-field copy for changed sections, again keeping the generator's order.
std::vector<bus::SectionChanged> to_bus(const std::vector<policygen::SectionChanged>& sections) {
  std::vector<bus::SectionChanged> out;
  out.reserve(sections.size());
  for (const auto& s : sections) out.push_back({s.scene, s.name});
  return out;
}

}  // namespace

// An undecodable reply becomes a foreign error under the decode context. A decoded reply is either
// the file's content, which is moved out, or a failure that is turned into a scene load error
// naming `file_path`.
Result<bus::Bytes> decode_load_json_reply(std::string_view file_path, bus::ByteView reply) {
  auto decoded = bus::decode_load_json_reply(reply);
  if (!decoded) return unexpected(Error::foreign(decoded.error().message).context(kDecodeReplyContext));
  if (auto* data = std::get_if<bus::LoadJsonData>(&*decoded)) return std::move(data->content);
  // The daemon's code is not looked at: every failure reads the same.
  const auto& failure = std::get<bus::LoadJsonFailure>(*decoded);
  // The daemon's message travels inside the scene error, and the load context is added on top of
  // it.
  return unexpected(Error(SceneError::load_json_failed(file_path, failure.message)).context(kLoadFailedContext));
}

// A transport failure is handed back unchanged. Only a delivered reply goes on to decoding.
Result<bus::Bytes> call_load_json(std::string_view file_path) {
  auto reply = call_once<bus::Bytes>(m::kLoadJson, file_path);
  if (!reply) return reply;
  return decode_load_json_reply(file_path, *reply);
}

// A load failure passes through as it is. Only a parse failure of the loaded bytes gets the
// deserializing-to-policy context.
Result<scene::Policy> call_load_policy(std::string_view file_path) {
  auto bytes = call_load_json(file_path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return with_context(scene::read_policy_json(as_text(*bytes)), kReadPolicyContext);
}

// Takes the same path as call_load_policy, but parses a caller policy, and reuses the same
// deserializing-to-policy context.
Result<scene::PolicyPath> call_load_caller_policy(std::string_view file_path) {
  auto bytes = call_load_json(file_path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return with_context(scene::parse_caller_policy(as_text(*bytes)), kReadPolicyContext);
}

// Accepts only a JSON object. For example, a file holding [1,2] parses but fails with "invalid
// type: array, expected a map" under the map context.
Result<nlohmann::json> call_load_json_value(std::string_view file_path) {
  auto bytes = call_load_json(file_path);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto document = json::parse_document(as_text(*bytes));
  if (!document) return unexpected(document.error().to_error().context(kReadMapContext));
  if (!document->is_object())
    return unexpected(Error::foreign("invalid type: " + std::string(document->type_name()) + ", expected a map")
                          .context(kReadMapContext));
  return std::move(*document);
}

// The session is opened before serializing, so an unreachable bus is reported even when the policy
// could not have been written. The text goes out as bytes, and the reply is a status.
Result<void> call_save_json(std::string_view file_path, const scene::Policy& policy) {
  auto session = open_session();
  if (!session) return unexpected(std::move(session).error());
  auto text = with_context(scene::write_policy_json(policy), kWritePolicyContext);
  if (!text) return unexpected(std::move(text).error());
  return invoke_status(*session, m::kSaveJson, file_path, as_bytes(*text));
}

// Same order as call_save_json: session first, then serialize the caller policy, then one status
// call.
Result<void> call_save_caller_policy(std::string_view file_path, const scene::PolicyPath& policy) {
  auto session = open_session();
  if (!session) return unexpected(std::move(session).error());
  auto text = with_context(scene::write_caller_policy(policy), kWriteCallerPolicyContext);
  if (!text) return unexpected(std::move(text).error());
  return invoke_status(*session, m::kSaveCallerPolicy, file_path, as_bytes(*text));
}

// Two calls share one session, scene first. SaveJson writes the scene JSON, and only after it
// succeeds is the policy generated and sent with SavePolicy, along with the encoded lists of
// changed variables and sections.
Result<void> call_save_policy(std::string_view scene_path, std::string_view policy_path,
                              const scene::Policy& policy, const PolicyGenerator& generate) {
  auto session = open_session();
  if (!session) return unexpected(std::move(session).error());
  {
    auto text = with_context(scene::write_policy_json(policy), kWritePolicyContext);
    if (!text) return unexpected(std::move(text).error());
    auto saved = invoke_status(*session, m::kSaveJson, scene_path, as_bytes(*text));
    if (!saved) return saved;  // the policy is not sent after a failed scene save
  }
  // The generator may make calls of its own (the recorded box state); each
  // opens its own connection, while this one waits for SavePolicy.
  auto builder = generate(policy);
  if (!builder) return unexpected(std::move(builder).error());
  // Both lists are read from the builder before it is moved into finish_policy_text, so this order
  // must stay.
  const bus::Bytes dyn_var_data = bus::encode_dyn_vars(to_bus(builder->dyn_vars()));
  const bus::Bytes section_changed_data = bus::encode_section_changes(to_bus(builder->section_changes()));
  const std::string text = policygen::finish_policy_text(std::move(*builder));
  return invoke_status(*session, m::kSavePolicy, policy_path, as_bytes(text), dyn_var_data,
                       section_changed_data);
}

// Generates and sends only the policy text, with `sync` passed through. Unlike call_save_policy,
// no scene file is written.
Result<void> call_save_convert_policy(std::string_view policy_path, const scene::Policy& policy, bool sync,
                                      const PolicyGenerator& generate) {
  auto session = open_session();
  if (!session) return unexpected(std::move(session).error());
  auto builder = generate(policy);
  if (!builder) return unexpected(std::move(builder).error());
  // The lists of changed variables and sections are not sent with this save.
  const std::string text = policygen::finish_policy_text(std::move(*builder));
  return invoke_status(*session, m::kSaveConvertPolicy, policy_path, as_bytes(text), sync);
}

}  // namespace pexar::client
