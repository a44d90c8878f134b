// The library's way to the daemon com.vardo.PexarScene: one generic call by
// method definition (<pexar/bus/interface.hpp>), and over it one typed call per
// request the library makes.
//
// `call` is the only thing a port implements: the product's port goes over the
// system bus (<pexar/client/client.hpp>), the frame's tests use an in-memory
// daemon. Everything else here is written once, on top of `call`, and so is the
// same for both: how arguments are put, how replies are read, and which texts
// stand over a failure:
//   - no connection:           "when initializing session" over the bus error;
//   - a failed call (no owner of the name, an error reply, a reply of another
//     type, a timeout):         the method's transport context over the bus error
//                              (none for SavePolicy and SaveConvertPolicy);
//   - a nonzero status reply:  the method's reply context over the SceneError
//                              DBusReplyFailure with the text of reply_code_text;
//   - an empty list or text where one is needed: the same, with the call's text.
// A bus error is not a SceneError, so it maps to the C code 1; a reply failure
// maps to -100.
//
// Requests made inside a `Scope` share one connection, opened at the first of
// them and closed when the outermost scope ends, and a file is loaded at most
// once (LoadJson of a path already loaded in the scope, and not saved since,
// answers from the first load). Outside a scope each request has a connection
// of its own. A port keeps nothing between scopes.
//
// A port puts nothing back after a failure: the one save that is undone (a scene
// save whose policy save fails, SaveJson and SavePolicy of save_policy on one
// connection) is undone by the daemon, which serialises the saves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/bus/interface.hpp>
#include <pexar/bus/payloads.hpp>
#include <pexar/error/error.hpp>
#include <pexar/policygen/box_state.hpp>
#include <pexar/policygen/builder.hpp>
#include <pexar/scene/caller_policy.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::client {

using bus::AddonAction;
using bus::FileEntry;
using bus::kCallTimeout;
using bus::kCompileTimeout;

inline constexpr const char* kSessionContext = "when initializing session";

// The text of a nonzero status reply: 1 "io error", 2 "sync command error",
// 4 "invalid parameter", 5 "invalid dyn var data", 6 "invalid section changes
// data"; any other value (3, the refusal, included) "unknown err code <value>".
std::string reply_code_text(std::int32_t code);

// 0 is success; any other value a DBusReplyFailure under `reply_context`.
Result<void> map_status_reply(std::int32_t code, std::string_view reply_context);

// The bytes of a LoadJson reply: the file (a view into `reply`), or
// LoadJsonFailed under "when loading policy"; a malformed reply fails under
// "failed to deserialize dbus reply".
Result<bus::ByteView> decode_load_json_reply(std::string_view file_path, bus::ByteView reply);

// The generator step of the policy saves: a scene becomes its policy text
// builder (declarations, rules, changed dynamic variables and sections).
using PolicyGenerator = std::function<Result<policygen::PolicyTextBuilder>(const scene::Policy&)>;

// An argument as the bus carries it. A byte array is lent, not copied: the
// caller's buffer outlives the call and is appended to the message from there.
inline bus::Value to_value(std::string_view v) { return std::string(v); }
inline bus::Value to_value(const char* v) { return std::string(v); }
inline bus::Value to_value(const std::string& v) { return v; }
inline bus::Value to_value(bus::ByteView v) { return bus::HeldBytes{v, nullptr}; }
inline bus::Value to_value(const bus::Bytes& v) { return bus::HeldBytes{v, nullptr}; }
inline bus::Value to_value(const std::vector<std::string>& v) { return v; }
inline bus::Value to_value(bool v) { return v; }
inline bus::Value to_value(std::int32_t v) { return v; }
inline bus::Value to_value(std::uint32_t v) { return v; }
// An add-on action goes on the bus as its variant index, a `u`.
inline bus::Value to_value(AddonAction v) { return static_cast<std::uint32_t>(v); }

// A call of the wrong types for its method: a fault of the caller, never sent.
Error argument_mismatch(const bus::MethodDef& m, std::string_view got);
// A reply of another type than the method's.
Error reply_mismatch(const bus::MethodDef& m, std::string_view got);

class DaemonPort {
 public:
  virtual ~DaemonPort() = default;

  // The one generic call: `args` of the method's argument types, the reply of
  // its reply type (monostate for none). Failures as described above.
  virtual Result<bus::Value> call(const bus::MethodDef& m, const bus::Values& args) = 0;

  // Requests made while a scope lives (on the thread that made it) share one
  // connection and their file loads.
  class Scope {
   public:
    explicit Scope(DaemonPort& port) : port_(port) { port_.begin_scope(); }
    ~Scope() { port_.end_scope(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DaemonPort& port_;
  };

  // ---- generic typed forms ----

  // The reply read as `Reply` (void: no reply value).
  template <class Reply, class... Args>
  Result<Reply> request(const bus::MethodDef& m, const Args&... args);
  // A status reply: 0 success, any other code a reply failure under the
  // method's reply context (or `reply_context` when given).
  template <class... Args>
  Result<void> status(const bus::MethodDef& m, const Args&... args) {
    return status_under(m, m.reply_context, args...);
  }
  template <class... Args>
  Result<void> status_under(const bus::MethodDef& m, std::string_view reply_context, const Args&... args);
  // A number reply, handed back unchanged.
  template <class... Args>
  Result<std::int32_t> number(const bus::MethodDef& m, const Args&... args) {
    return request<std::int32_t>(m, args...);
  }

  // ---- scene, caller-policy and policy files ----

  // LoadJson: the file's bytes, in place in the reply, which they keep alive
  // (inside a scope, the scope's copy of that reply).
  Result<bus::HeldBytes> load_json(std::string_view file_path);
  // LoadJson read as a scene / as the caller policy ("when deserializing loaded
  // json bytes to policy") / as a JSON object ("... to map"; a document that is
  // not an object is refused there with "expected a map").
  Result<scene::Policy> load_policy(std::string_view file_path);
  Result<scene::PolicyPath> load_caller_policy(std::string_view file_path);
  Result<nlohmann::json> load_json_value(std::string_view file_path);

  // SaveJson of a scene ("when saving json") / of the caller policy ("when
  // saveing caller policy").
  Result<void> save_json(std::string_view file_path, const scene::Policy& policy);
  Result<void> save_caller_policy(std::string_view file_path, const scene::PolicyPath& policy);

  // SaveJson of the scene, then SavePolicy of the text that `generate` makes of
  // it with the encoded lists of changed dynamic variables and sections ("when
  // saving policy"); both on one connection. Without a generator the scene's
  // own generator is used, its recorded box state read and, once the save has
  // succeeded, recorded through this port.
  Result<void> save_policy(std::string_view scene_path, std::string_view policy_path,
                           const scene::Policy& policy);
  Result<void> save_policy(std::string_view scene_path, std::string_view policy_path,
                           const scene::Policy& policy, const PolicyGenerator& generate);
  // SaveConvertPolicy of the generated text alone ("when saving all policy").
  Result<void> save_convert_policy(std::string_view policy_path, const scene::Policy& policy, bool sync);
  Result<void> save_convert_policy(std::string_view policy_path, const scene::Policy& policy, bool sync,
                                   const PolicyGenerator& generate);

  // ---- add-on records and the execution-control strategy ----

  Result<void> save_addon(std::string_view file_path, AddonAction action, bus::ByteView data);
  Result<void> update_exectl_strategy_state(std::string_view file_path, std::string_view data);

  // ---- execution whitelist and attributes ----
  // Status calls map the reply; number calls hand back the daemon's integer,
  // whatever it is.

  Result<void> exectl_xattr_set(std::string_view file_path);
  Result<std::int32_t> exectl_xattr_multi_set(const std::vector<std::string>& file_paths);
  Result<void> exectl_xattr_set_for_dir(std::string_view dir_path);
  Result<void> exectl_xattr_clear(std::string_view file_path);
  Result<std::int32_t> exectl_xattr_multi_clear(const std::vector<std::string>& file_paths);
  Result<void> exectl_xattr_clear_for_dir(std::string_view dir_path);
  Result<void> exectl_wlist_add(std::string_view file_path);
  Result<std::int32_t> exectl_wlist_multi_add(const std::vector<std::string>& file_paths);
  Result<std::int32_t> exectl_wlist_add_by_dir(std::string_view dir_path);
  Result<void> exectl_wlist_update(std::string_view file_path);
  Result<std::int32_t> exectl_wlist_multi_update(const std::vector<std::string>& file_paths);
  Result<std::int32_t> exectl_wlist_update_by_dir(std::string_view dir_path);
  Result<void> exectl_wlist_delete(std::string_view file_path);
  Result<std::int32_t> exectl_wlist_multi_delete(const std::vector<std::string>& file_paths);
  Result<std::int32_t> exectl_wlist_delete_by_dir(std::string_view dir_path);
  Result<void> exectl_wlist_change_status(std::string_view file_path, std::int32_t status);
  Result<void> exectl_wlist_multi_change_status(const std::vector<std::string>& file_paths, std::int32_t status);
  // Never empty: an empty reply is a DBusReplyFailure ("empty file entry data").
  Result<std::vector<FileEntry>> exectl_wlist_load_all();
  Result<std::vector<FileEntry>> exectl_wlist_load(std::string_view key);
  // The first entry ("empty data" when there is none).
  Result<FileEntry> exectl_wlist_load_by_path(std::string_view fpath);
  // Never empty ("empty hash data", "empty xattr data").
  Result<std::string> exectl_wlist_get_hash_by_path(std::string_view fpath);
  Result<std::string> exectl_xattr_get(std::string_view fpath);

  // ---- framework status, initial policy, permission, audit, sm and boxes ----

  Result<void> zorv_set_status_permanent(std::int32_t status);
  Result<void> zorv_set_status_temporary(std::int32_t status);
  Result<std::int32_t> zorv_get_status();
  Result<void> compile_init_policy();
  // The daemon's permission answer (1 permitted), unchanged.
  Result<std::int32_t> tdv_get_permission_bypid(std::uint32_t pid, std::uint32_t permission_type);
  // One audit record; the reply carries nothing, its arrival is the success.
  Result<void> pexar_log_v2_for_scene(std::int32_t level, std::string_view op, std::string_view obj,
                                      std::string_view msg);
  Result<bool> is_sm_enabled(bool need_update);
  Result<bool> get_box_recorded_status();
  Result<void> set_box_recorded_status(bool enable);

 protected:
  // Scope bookkeeping of a port that keeps connections; nested scopes are counted.
  virtual void enter_scope() {}
  virtual void leave_scope() {}

 private:
  void begin_scope();
  void end_scope() noexcept;
  // The size of the LoadJson reply this scope holds for the file (0: none).
  std::size_t loaded_size(std::string_view file_path) const;
  Result<bus::Value> checked_call(const bus::MethodDef& m, const bus::Values& args);
};

template <class Reply, class... Args>
Result<Reply> DaemonPort::request(const bus::MethodDef& m, const Args&... args) {
  auto reply = checked_call(m, bus::Values{to_value(args)...});
  if (!reply) return unexpected(std::move(reply).error());
  if constexpr (std::is_void_v<Reply>) {
    if (!std::holds_alternative<std::monostate>(*reply)) return unexpected(reply_mismatch(m, bus::type_of(*reply)));
    return {};
  } else {
    auto* value = std::get_if<Reply>(&*reply);
    if (value == nullptr) return unexpected(reply_mismatch(m, bus::type_of(*reply)));
    return std::move(*value);
  }
}

template <class... Args>
Result<void> DaemonPort::status_under(const bus::MethodDef& m, std::string_view reply_context,
                                      const Args&... args) {
  auto code = request<std::int32_t>(m, args...);
  if (!code) return unexpected(std::move(code).error());
  return map_status_reply(*code, reply_context);
}

// The recorded box state through a port: GetBoxRecordedStatus and
// SetBoxRecordedStatus of the daemon.
//
// Only for the library: the daemon answers the generator from its own
// configuration and never calls its own service from inside a method call.
class PortBoxState final : public policygen::BoxStateSource {
 public:
  explicit PortBoxState(DaemonPort& port) : port_(port) {}
  Result<bool> get_box_recorded_status() override { return port_.get_box_recorded_status(); }
  Result<void> set_box_recorded_status(bool enabled) override { return port_.set_box_recorded_status(enabled); }

 private:
  DaemonPort& port_;
};

}  // namespace pexar::client
