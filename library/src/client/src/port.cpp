// The typed requests of the library, each one line over the generic call.
#include "pexar/client/port.hpp"

#include <map>
#include <utility>
#include <vector>

#include <pexar/json/value.hpp>
#include <pexar/policygen/box_state.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/scene/scene_json.hpp>

namespace pexar::client {

namespace m = bus::methods;

namespace {

constexpr const char* kDecodeReplyContext = "failed to deserialize dbus reply";
constexpr const char* kLoadFailedContext = "when loading policy";
constexpr const char* kReadPolicyContext = "when deserializing loaded json bytes to policy";
constexpr const char* kReadMapContext = "when deserializing loaded json bytes to map";
constexpr const char* kWritePolicyContext = "when serializing policy for dbus";
constexpr const char* kWriteCallerPolicyContext = "when serializing caller policy for dbus";
constexpr const char* kSaveCallerPolicyContext = "when saveing caller policy";

// Empty-reply failures of the whitelist loads and text queries (under the
// method's reply context).
constexpr const char* kEmptyEntriesText = "empty file entry data";
constexpr const char* kLoadByPathEmptyText = "empty data";
constexpr const char* kHashEmptyText = "empty hash data";
constexpr const char* kXattrEmptyText = "empty xattr data";

bus::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error empty_reply(const bus::MethodDef& method, const char* text) {
  return Error(SceneError::dbus_reply_failure(text)).context(std::string(method.reply_context));
}

// A list or text that must not be empty.
template <class T>
Result<T> non_empty(const bus::MethodDef& method, const char* empty_text, Result<T> reply) {
  if (reply && reply->empty()) return unexpected(empty_reply(method, empty_text));
  return reply;
}

// The most room for a text that a thread keeps from one save to the next.
constexpr std::size_t kKeptTextBytes = std::size_t{4} << 20;

// Room for one of the large texts of a save (the scene's JSON text, the policy
// text), kept by each thread from one save to the next, so that every save of a
// large scene does not get and free fresh pages for it. Room larger than
// kKeptTextBytes is let go after use, so that one huge scene does not hold its
// memory for good.
class TextRoom {
 public:
  // The kept room (the writers drop the old text in it); a nested save meanwhile
  // finds none and makes its own.
  std::string take() { return std::exchange(kept_, std::string()); }
  // Keeps the room of a text that is no longer needed, if it is the larger.
  void keep(std::string&& text) {
    if (text.capacity() > kept_.capacity() && text.capacity() <= kKeptTextBytes) kept_ = std::move(text);
  }

 private:
  std::string kept_;
};
thread_local TextRoom t_scene_text, t_policy_text;

// The scene's own generator, its box state read through `port` and recorded
// there only once `save` has succeeded, so that a failed save leaves the
// recorded state matching the policy in force.
template <class Save>
Result<void> save_generated(DaemonPort& port, Save&& save) {
  PortBoxState recorded(port);
  policygen::DeferredBoxState box_state(recorded);
  auto saved = save(PolicyGenerator([&box_state](const scene::Policy& policy) {
    return policygen::gen_scene_policy(policy, box_state, policygen::syslog_sink(), t_policy_text.take());
  }));
  if (saved) box_state.commit();
  return saved;
}

}  // namespace

std::string reply_code_text(std::int32_t code) {
  switch (code) {
    case 1: return "io error";
    case 2: return "sync command error";
    case 4: return "invalid parameter";
    case 5: return "invalid dyn var data";
    case 6: return "invalid section changes data";
    default: return "unknown err code " + std::to_string(code);
  }
}

Result<void> map_status_reply(std::int32_t code, std::string_view reply_context) {
  if (code == 0) return ok();
  return unexpected(Error(SceneError::dbus_reply_failure(reply_code_text(code))).context(std::string(reply_context)));
}

Result<bus::ByteView> decode_load_json_reply(std::string_view file_path, bus::ByteView reply) {
  auto decoded = bus::read_load_json_reply(reply);
  if (!decoded) return unexpected(Error::foreign(decoded.error().message).context(kDecodeReplyContext));
  if (auto* content = std::get_if<bus::ByteView>(&*decoded)) return *content;
  // The daemon's code is not looked at: every failure reads the same.
  const auto& failure = std::get<bus::LoadJsonFailure>(*decoded);
  return unexpected(Error(SceneError::load_json_failed(file_path, failure.message)).context(kLoadFailedContext));
}

Error argument_mismatch(const bus::MethodDef& method, std::string_view got) {
  return Error::message("arguments '" + std::string(got) + "' to " + std::string(method.name) + ", expecting '" +
                        method.in_signature() + "'");
}

Error reply_mismatch(const bus::MethodDef& method, std::string_view got) {
  Error e = Error::foreign("unexpected body signature '" + std::string(got) + "', expected '" +
                           std::string(method.out) + "'");
  if (!method.transport_context.empty()) e.context(std::string(method.transport_context));
  return e;
}

// ---- scopes ----

namespace {

// The files loaded in the open scopes of the calling thread, by port.
struct ScopeLoads {
  const DaemonPort* port;
  int depth;
  // LoadJson replies by path: the received message itself, shared, not a copy.
  std::map<std::string, bus::Value, std::less<>> replies;
};
thread_local std::vector<ScopeLoads> t_scopes;

ScopeLoads* scope_of(const DaemonPort* port) {
  for (auto& scope : t_scopes)
    if (scope.port == port) return &scope;
  return nullptr;
}

// The JSON text of a scene saved where it was loaded is about the size it was
// loaded with: room for that and for a few more values, reserved once.
std::size_t scene_text_hint(std::size_t loaded) { return loaded == 0 ? 0 : loaded + loaded / 16 + 4096; }

}  // namespace

void DaemonPort::begin_scope() {
  if (ScopeLoads* scope = scope_of(this))
    ++scope->depth;
  else
    t_scopes.push_back({this, 1, {}});
  enter_scope();
}

void DaemonPort::end_scope() noexcept {
  leave_scope();
  ScopeLoads* scope = scope_of(this);
  if (scope != nullptr && --scope->depth == 0)
    std::erase_if(t_scopes, [this](const ScopeLoads& s) { return s.port == this; });
}

std::size_t DaemonPort::loaded_size(std::string_view file_path) const {
  const ScopeLoads* scope = scope_of(this);
  if (scope == nullptr) return 0;
  auto it = scope->replies.find(file_path);
  if (it == scope->replies.end()) return 0;
  const auto bytes = bus::bytes_of(it->second);
  return bytes ? bytes->size() : 0;
}

Result<bus::Value> DaemonPort::checked_call(const bus::MethodDef& method, const bus::Values& args) {
  const std::string got = bus::signature_of(args);
  if (got != method.in_signature()) return unexpected(argument_mismatch(method, got));
  const bool loads = &method == &m::kLoadJson, saves = &method == &m::kSaveJson;
  ScopeLoads* scope = scope_of(this);
  if (scope == nullptr || (!loads && !saves)) return call(method, args);
  // A file saved in the scope is loaded anew; one loaded already is not.
  const auto& path = std::get<std::string>(args[0]);
  if (saves) {
    scope->replies.erase(path);
    return call(method, args);
  }
  if (auto it = scope->replies.find(path); it != scope->replies.end()) return it->second;
  auto reply = call(method, args);
  // Only a file the daemon handed out is kept.
  const auto bytes = reply ? bus::bytes_of(*reply) : std::nullopt;
  if (bytes && decode_load_json_reply(path, *bytes)) {
    scope = scope_of(this);  // the call may have opened scopes of its own
    if (scope != nullptr) scope->replies.emplace(path, *reply);
  }
  return reply;
}

// ---- scene, caller-policy and policy files ----

Result<bus::HeldBytes> DaemonPort::load_json(std::string_view file_path) {
  auto reply = checked_call(m::kLoadJson, bus::Values{to_value(file_path)});
  if (!reply) return unexpected(std::move(reply).error());
  const std::string_view type = bus::type_of(*reply);
  auto held = bus::take_bytes(std::move(*reply));
  if (!held) return unexpected(reply_mismatch(m::kLoadJson, type));
  auto content = decode_load_json_reply(file_path, held->view);
  if (!content) return unexpected(std::move(content).error());
  return bus::HeldBytes{*content, std::move(held->owner)};
}

Result<scene::Policy> DaemonPort::load_policy(std::string_view file_path) {
  auto bytes = load_json(file_path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return with_context(scene::read_policy_json(bytes->text()), kReadPolicyContext);
}

Result<scene::PolicyPath> DaemonPort::load_caller_policy(std::string_view file_path) {
  auto bytes = load_json(file_path);
  if (!bytes) return unexpected(std::move(bytes).error());
  return with_context(scene::parse_caller_policy(bytes->text()), kReadPolicyContext);
}

Result<nlohmann::json> DaemonPort::load_json_value(std::string_view file_path) {
  auto bytes = load_json(file_path);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto document = json::parse_document(bytes->text());
  if (!document) return unexpected(document.error().to_error().context(kReadMapContext));
  if (!document->is_object())
    return unexpected(Error::foreign("invalid type: " + std::string(document->type_name()) + ", expected a map")
                          .context(kReadMapContext));
  return std::move(*document);
}

Result<void> DaemonPort::save_json(std::string_view file_path, const scene::Policy& policy) {
  Scope one_connection(*this);
  auto text = with_context(
      scene::write_policy_json(policy, scene_text_hint(loaded_size(file_path)), t_scene_text.take()),
      kWritePolicyContext);
  if (!text) return unexpected(std::move(text).error());
  auto saved = status(m::kSaveJson, file_path, as_bytes(*text));
  t_scene_text.keep(std::move(*text));
  return saved;
}

Result<void> DaemonPort::save_caller_policy(std::string_view file_path, const scene::PolicyPath& policy) {
  Scope one_connection(*this);
  auto text = with_context(scene::write_caller_policy(policy), kWriteCallerPolicyContext);
  if (!text) return unexpected(std::move(text).error());
  return status_under(m::kSaveJson, kSaveCallerPolicyContext, file_path, as_bytes(*text));
}

Result<void> DaemonPort::save_policy(std::string_view scene_path, std::string_view policy_path,
                                     const scene::Policy& policy) {
  return save_generated(*this, [&](const PolicyGenerator& generate) {
    return save_policy(scene_path, policy_path, policy, generate);
  });
}

Result<void> DaemonPort::save_policy(std::string_view scene_path, std::string_view policy_path,
                                     const scene::Policy& policy, const PolicyGenerator& generate) {
  Scope one_connection(*this);
  if (auto saved = save_json(scene_path, policy); !saved) return saved;  // no policy after a failed scene save
  auto builder = generate(policy);
  if (!builder) return unexpected(std::move(builder).error());
  const bus::Bytes dyn_var_data = bus::encode_dyn_vars(builder->dyn_vars());
  const bus::Bytes section_changed_data = bus::encode_section_changes(builder->section_changes());
  std::string text = policygen::finish_policy_text(std::move(*builder));
  auto saved = status(m::kSavePolicy, policy_path, as_bytes(text), dyn_var_data, section_changed_data);
  t_policy_text.keep(std::move(text));
  return saved;
}

Result<void> DaemonPort::save_convert_policy(std::string_view policy_path, const scene::Policy& policy, bool sync) {
  return save_generated(*this, [&](const PolicyGenerator& generate) {
    return save_convert_policy(policy_path, policy, sync, generate);
  });
}

Result<void> DaemonPort::save_convert_policy(std::string_view policy_path, const scene::Policy& policy, bool sync,
                                             const PolicyGenerator& generate) {
  Scope one_connection(*this);
  auto builder = generate(policy);
  if (!builder) return unexpected(std::move(builder).error());
  // The lists of changed variables and sections are not sent with this save.
  std::string text = policygen::finish_policy_text(std::move(*builder));
  auto saved = status(m::kSaveConvertPolicy, policy_path, as_bytes(text), sync);
  t_policy_text.keep(std::move(text));
  return saved;
}

// ---- add-on records and the execution-control strategy ----

Result<void> DaemonPort::save_addon(std::string_view file_path, AddonAction action, bus::ByteView data) {
  return status(m::kSaveAddon, file_path, action, data);
}
Result<void> DaemonPort::update_exectl_strategy_state(std::string_view file_path, std::string_view data) {
  return status(m::kUpdateExectlStrategyState, file_path, data);
}

// ---- execution whitelist and attributes ----

Result<void> DaemonPort::exectl_xattr_set(std::string_view p) { return status(m::kExectlXattrSet, p); }
Result<std::int32_t> DaemonPort::exectl_xattr_multi_set(const std::vector<std::string>& p) {
  return number(m::kExectlXattrMultiSet, p);
}
Result<void> DaemonPort::exectl_xattr_set_for_dir(std::string_view d) { return status(m::kExectlXattrSetForDir, d); }
Result<void> DaemonPort::exectl_xattr_clear(std::string_view p) { return status(m::kExectlXattrClear, p); }
Result<std::int32_t> DaemonPort::exectl_xattr_multi_clear(const std::vector<std::string>& p) {
  return number(m::kExectlXattrMultiClear, p);
}
Result<void> DaemonPort::exectl_xattr_clear_for_dir(std::string_view d) {
  return status(m::kExectlXattrClearForDir, d);
}
Result<void> DaemonPort::exectl_wlist_add(std::string_view p) { return status(m::kExectlWlistAdd, p); }
Result<std::int32_t> DaemonPort::exectl_wlist_multi_add(const std::vector<std::string>& p) {
  return number(m::kExectlWlistMultiAdd, p);
}
Result<std::int32_t> DaemonPort::exectl_wlist_add_by_dir(std::string_view d) {
  return number(m::kExectlWlistAddByDir, d);
}
Result<void> DaemonPort::exectl_wlist_update(std::string_view p) { return status(m::kExectlWlistUpdate, p); }
Result<std::int32_t> DaemonPort::exectl_wlist_multi_update(const std::vector<std::string>& p) {
  return number(m::kExectlWlistMultiUpdate, p);
}
Result<std::int32_t> DaemonPort::exectl_wlist_update_by_dir(std::string_view d) {
  return number(m::kExectlWlistUpdateByDir, d);
}
Result<void> DaemonPort::exectl_wlist_delete(std::string_view p) { return status(m::kExectlWlistDelete, p); }
Result<std::int32_t> DaemonPort::exectl_wlist_multi_delete(const std::vector<std::string>& p) {
  return number(m::kExectlWlistMultiDelete, p);
}
Result<std::int32_t> DaemonPort::exectl_wlist_delete_by_dir(std::string_view d) {
  return number(m::kExectlWlistDeleteByDir, d);
}
Result<void> DaemonPort::exectl_wlist_change_status(std::string_view p, std::int32_t s) {
  return status(m::kExectlWlistChangeStatus, p, s);
}
Result<void> DaemonPort::exectl_wlist_multi_change_status(const std::vector<std::string>& p, std::int32_t s) {
  return status(m::kExectlWlistMultiChangeStatus, p, s);
}

Result<std::vector<FileEntry>> DaemonPort::exectl_wlist_load_all() {
  return non_empty(m::kExectlWlistLoadAll, kEmptyEntriesText, request<std::vector<FileEntry>>(m::kExectlWlistLoadAll));
}
Result<std::vector<FileEntry>> DaemonPort::exectl_wlist_load(std::string_view key) {
  return non_empty(m::kExectlWlistLoad, kEmptyEntriesText, request<std::vector<FileEntry>>(m::kExectlWlistLoad, key));
}
Result<FileEntry> DaemonPort::exectl_wlist_load_by_path(std::string_view fpath) {
  auto entries = non_empty(m::kExectlWlistLoadByPath, kLoadByPathEmptyText,
                           request<std::vector<FileEntry>>(m::kExectlWlistLoadByPath, fpath));
  if (!entries) return unexpected(std::move(entries).error());
  return std::move(entries->front());
}
Result<std::string> DaemonPort::exectl_wlist_get_hash_by_path(std::string_view fpath) {
  return non_empty(m::kExectlWlistGetHashByPath, kHashEmptyText,
                   request<std::string>(m::kExectlWlistGetHashByPath, fpath));
}
Result<std::string> DaemonPort::exectl_xattr_get(std::string_view fpath) {
  return non_empty(m::kExectlXattrGet, kXattrEmptyText, request<std::string>(m::kExectlXattrGet, fpath));
}

// ---- framework status, initial policy, permission, audit, sm and boxes ----

Result<void> DaemonPort::zorv_set_status_permanent(std::int32_t s) { return status(m::kZorvSetStatusPermanent, s); }
Result<void> DaemonPort::zorv_set_status_temporary(std::int32_t s) { return status(m::kZorvSetStatusTemporary, s); }
Result<std::int32_t> DaemonPort::zorv_get_status() { return number(m::kZorvGetStatus); }
Result<void> DaemonPort::compile_init_policy() { return status(m::kCompileInitPolicy); }
Result<std::int32_t> DaemonPort::tdv_get_permission_bypid(std::uint32_t pid, std::uint32_t permission_type) {
  return number(m::kTdvGetPermissionBypid, pid, permission_type);
}
Result<void> DaemonPort::pexar_log_v2_for_scene(std::int32_t level, std::string_view op, std::string_view obj,
                                                std::string_view msg) {
  return request<void>(m::kPexarLogV2ForScene, level, op, obj, msg);
}
Result<bool> DaemonPort::is_sm_enabled(bool need_update) { return request<bool>(m::kIsSmEnabled, need_update); }
Result<bool> DaemonPort::get_box_recorded_status() { return request<bool>(m::kGetBoxRecordedStatus); }
Result<void> DaemonPort::set_box_recorded_status(bool enable) { return status(m::kSetBoxRecordedStatus, enable); }

}  // namespace pexar::client
