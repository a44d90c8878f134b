// The interface com.vardo.PexarScene as data: each of its 39 methods once, with
// its arguments, its reply type, the documentation its introspection carries,
// the time a client waits for it and the texts a client puts over its failures.
//
// The daemon serves these definitions (its rows add the checks, the reply form
// and the handler), its introspection document is written from them, and the
// library's client calls them through one generic call (`DaemonPort::call`).
// Nothing here needs a bus connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pexar/bus/payloads.hpp"

namespace pexar::bus {

// A short list of fixed capacity that a constant expression can hold.
template <class T, std::size_t N>
class SmallList {
 public:
  constexpr SmallList() = default;
  constexpr SmallList(std::initializer_list<T> items) {
    for (const T& item : items) items_[size_++] = item;  // more than N: not a constant
  }
  constexpr const T* begin() const { return items_.data(); }
  constexpr const T* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

// One argument: its name in the introspection document and its D-Bus type
// (s, ay, as, b, i, u).
struct ArgDef {
  std::string_view name;
  std::string_view type;
};

inline constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(25);
// The methods that compile policy may take longer.
inline constexpr std::chrono::microseconds kCompileTimeout = std::chrono::seconds(120);

struct MethodDef {
  std::string_view name{};        // D-Bus member
  std::string_view snake_name{};  // in log lines
  SmallList<ArgDef, 4> in{};
  std::string_view out{};                   // the reply's type; empty: no reply value
  SmallList<std::string_view, 3> comment{};  // introspection comment lines
  std::chrono::microseconds timeout = kCallTimeout;
  // The client's texts: over a failed call (empty: the bus error stays bare) and
  // over a reply that is a failure (a nonzero status, an empty list or text).
  std::string_view transport_context{};
  std::string_view reply_context{};
  // False for the methods only the platform's sm authorisation tool calls.
  bool library_calls = true;

  std::string in_signature() const;
};

// The values that cross the bus as arguments and replies; monostate is "no value".
// A byte array is either owned (Bytes) or lent (HeldBytes: a caller's buffer
// appended as it is, or a view into a received message); both are an `ay`.
using Value = std::variant<std::monostate, std::string, Bytes, std::vector<std::string>, bool, std::int32_t,
                           std::uint32_t, std::vector<FileEntry>, HeldBytes>;
using Values = std::vector<Value>;

// The bytes of an `ay` value, owned or lent; nothing for a value of another type.
std::optional<ByteView> bytes_of(const Value& v);
// An `ay` value as lent bytes that stay alive with the result (owned bytes move
// into its owner); nothing for a value of another type.
std::optional<HeldBytes> take_bytes(Value&& v);

// The D-Bus type of a value ("" for no value).
std::string_view type_of(const Value& v);
// The concatenated types of a list of values.
std::string signature_of(const Values& values);

namespace methods {

inline constexpr std::string_view kCalling = "when calling dbus method";

// clang-format off
// ---- scene, caller-policy and policy files ----
inline constexpr MethodDef kLoadJson{.name = "LoadJson", .snake_name = "load_json",
    .in = {{"file_path", "s"}}, .out = "ay", .transport_context = kCalling};
inline constexpr MethodDef kSaveJson{.name = "SaveJson", .snake_name = "save_json",
    .in = {{"file_path", "s"}, {"data", "ay"}}, .out = "i", .transport_context = kCalling,
    .reply_context = "when saving json"};
inline constexpr MethodDef kSavePolicy{.name = "SavePolicy", .snake_name = "save_policy",
    .in = {{"file_path", "s"}, {"data", "ay"}, {"dyn_var_data", "ay"}, {"section_changed_data", "ay"}},
    .out = "i", .timeout = kCompileTimeout, .reply_context = "when saving policy"};
inline constexpr MethodDef kSaveConvertPolicy{.name = "SaveConvertPolicy", .snake_name = "save_convert_policy",
    .in = {{"file_path", "s"}, {"data", "ay"}, {"sync", "b"}}, .out = "i", .timeout = kCompileTimeout,
    .reply_context = "when saving all policy"};

// ---- device add-on records and the execution-control strategy ----
inline constexpr MethodDef kSaveAddon{.name = "SaveAddon", .snake_name = "save_addon",
    .in = {{"file_path", "s"}, {"action", "u"}, {"data", "ay"}}, .out = "i",
    .transport_context = "failed to save addon through dbus", .reply_context = "when saving addon"};
inline constexpr MethodDef kUpdateExectlStrategyState{.name = "UpdateExectlStrategyState",
    .snake_name = "update_exectl_strategy_state", .in = {{"file_path", "s"}, {"data", "s"}}, .out = "i",
    .transport_context = "failed to save exectl strategy state through dbus",
    .reply_context = "when saving exectl strategy state"};

// ---- execution whitelist and attributes ----
inline constexpr MethodDef kExectlXattrSet{.name = "ExectlXattrSet", .snake_name = "exectl_xattr_set",
    .in = {{"file_path", "s"}}, .out = "i",
    .comment = {" Wrapper for exectl_xattr_set in libvdexectl/libvdexectlwlist"},
    .transport_context = "failed to exectl xattr set through dbus", .reply_context = "when exectl xattr set"};
inline constexpr MethodDef kExectlXattrMultiSet{.name = "ExectlXattrMultiSet",
    .snake_name = "exectl_xattr_multi_set", .in = {{"file_paths", "as"}}, .out = "i",
    .comment = {" Wrapper for exectl_xattr_multi_set in libvdexectl/libvdexectlwlist"},
    .transport_context = "failed to exectl xattr multi set through dbus"};
inline constexpr MethodDef kExectlXattrSetForDir{.name = "ExectlXattrSetForDir",
    .snake_name = "exectl_xattr_set_for_dir", .in = {{"dir_path", "s"}}, .out = "i",
    .comment = {" Wrapper for exectl_xattr_set_for_dir in libvdexectl/libvdexectlwlist"},
    .transport_context = "failed to exectl xattr set for dir through dbus",
    .reply_context = "when exectl xattr set for dir"};
inline constexpr MethodDef kExectlXattrClear{.name = "ExectlXattrClear", .snake_name = "exectl_xattr_clear",
    .in = {{"file_path", "s"}}, .out = "i",
    .comment = {" Wrapper for exectl_xattr_clear in libvdexectl/libvdexectlwlist"},
    .transport_context = "failed to exectl xattr clear through dbus", .reply_context = "when exectl xattr clear"};
inline constexpr MethodDef kExectlXattrMultiClear{.name = "ExectlXattrMultiClear",
    .snake_name = "exectl_xattr_multi_clear", .in = {{"file_paths", "as"}}, .out = "i",
    .comment = {" Wrapper for exectl_xattr_multi_clear in libvdexectl/libvdexectlwlist"},
    .transport_context = "failed to exectl xattr multi clear through dbus"};
inline constexpr MethodDef kExectlXattrClearForDir{.name = "ExectlXattrClearForDir",
    .snake_name = "exectl_xattr_clear_for_dir", .in = {{"file_path", "s"}}, .out = "i",
    .comment = {" Wrapper for exectl_xattr_clear_for_dir in libvdexectl/libvdexectlwlist"},
    .transport_context = "failed to exectl xattr clear for dir through dbus",
    .reply_context = "when exectl xattr clear for dir"};
inline constexpr MethodDef kExectlWlistAdd{.name = "ExectlWlistAdd", .snake_name = "exectl_wlist_add",
    .in = {{"file_path", "s"}}, .out = "i", .comment = {" Wrapper for exectl_wlist_add in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist add through dbus", .reply_context = "when exectl wlis add"};
inline constexpr MethodDef kExectlWlistMultiAdd{.name = "ExectlWlistMultiAdd",
    .snake_name = "exectl_wlist_multi_add", .in = {{"file_paths", "as"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_multi_add in libvdexectlwlist"},
    .transport_context = "failed to wlist multi add through dbus"};
inline constexpr MethodDef kExectlWlistAddByDir{.name = "ExectlWlistAddByDir",
    .snake_name = "exectl_wlist_add_by_dir", .in = {{"dir_path", "s"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_add_by_dir in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist add by dir through dbus"};
inline constexpr MethodDef kExectlWlistUpdate{.name = "ExectlWlistUpdate", .snake_name = "exectl_wlist_update",
    .in = {{"file_path", "s"}}, .out = "i", .comment = {" Wrapper for exectl_wlist_update in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist update through dbus", .reply_context = "when exectl wlist update"};
inline constexpr MethodDef kExectlWlistMultiUpdate{.name = "ExectlWlistMultiUpdate",
    .snake_name = "exectl_wlist_multi_update", .in = {{"file_paths", "as"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_multi_update in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist multi update through dbus"};
inline constexpr MethodDef kExectlWlistUpdateByDir{.name = "ExectlWlistUpdateByDir",
    .snake_name = "exectl_wlist_update_by_dir", .in = {{"dir_path", "s"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_update_by_dir in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist update by dir through dbus"};
inline constexpr MethodDef kExectlWlistDelete{.name = "ExectlWlistDelete", .snake_name = "exectl_wlist_delete",
    .in = {{"file_path", "s"}}, .out = "i", .comment = {" Wrapper for exectl_wlist_delete in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist delete through dbus", .reply_context = "when exectl wlist delete"};
inline constexpr MethodDef kExectlWlistMultiDelete{.name = "ExectlWlistMultiDelete",
    .snake_name = "exectl_wlist_multi_delete", .in = {{"file_paths", "as"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_multi_delete in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist multi delete through dbus"};
inline constexpr MethodDef kExectlWlistDeleteByDir{.name = "ExectlWlistDeleteByDir",
    .snake_name = "exectl_wlist_delete_by_dir", .in = {{"dir_path", "s"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_delete_by_dir in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist delete by dir through dbus"};
inline constexpr MethodDef kExectlWlistChangeStatus{.name = "ExectlWlistChangeStatus",
    .snake_name = "exectl_wlist_change_status", .in = {{"file_path", "s"}, {"status", "i"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_change_status in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist change status through dbus",
    .reply_context = "when exectl wlist change status"};
inline constexpr MethodDef kExectlWlistMultiChangeStatus{.name = "ExectlWlistMultiChangeStatus",
    .snake_name = "exectl_wlist_multi_change_status", .in = {{"file_paths", "as"}, {"status", "i"}}, .out = "i",
    .comment = {" Wrapper for exectl_wlist_multi_change_status in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist multi change status dbus",
    .reply_context = "when exectl wlist multi change status"};
inline constexpr MethodDef kExectlWlistLoadAll{.name = "ExectlWlistLoadAll", .snake_name = "exectl_wlist_load_all",
    .in = {}, .out = "a(ssiii)", .comment = {" Wrapper for exectl_wlist_load_all in libvdexectlwlist"},
    .transport_context = "failed to load exectl wlist all record through dbus",
    .reply_context = "failed to load all exectl data"};
inline constexpr MethodDef kExectlWlistLoad{.name = "ExectlWlistLoad", .snake_name = "exectl_wlist_load",
    .in = {{"key", "s"}}, .out = "a(ssiii)", .comment = {" Wrapper for exectl_wlist_load in libvdexectlwlist"},
    .transport_context = "failed to get exectl wlist data through dbus", .reply_context = "failed to load exectl data"};
inline constexpr MethodDef kExectlWlistLoadByPath{.name = "ExectlWlistLoadByPath",
    .snake_name = "exectl_wlist_load_by_path", .in = {{"fpath", "s"}}, .out = "a(ssiii)",
    .comment = {" Wrapper for exectl_wlist_load_by_path in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist load by path through dbus", .reply_context = "failed to load exectl data"};
inline constexpr MethodDef kExectlWlistGetHashByPath{.name = "ExectlWlistGetHashByPath",
    .snake_name = "exectl_wlist_get_hash_by_path", .in = {{"fpath", "s"}}, .out = "s",
    .comment = {" Wrapper for exectl_wlist_get_hash_by_path in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist load by path through dbus", .reply_context = "failed to get hash by path"};
inline constexpr MethodDef kExectlXattrGet{.name = "ExectlXattrGet", .snake_name = "exectl_xattr_get",
    .in = {{"fpath", "s"}}, .out = "s", .comment = {" Wrapper for exectl_xattr_get in libvdexectlwlist"},
    .transport_context = "failed to exectl wlist load by path through dbus", .reply_context = "failed to get hash by path"};

// ---- framework status, initial policy, permission query and audit ----
inline constexpr MethodDef kZorvSetStatusPermanent{.name = "ZorvSetStatusPermanent",
    .snake_name = "zorv_set_status_permanent", .in = {{"status", "i"}}, .out = "i",
    .comment = {" Wrapper for zorv_set_status_permanent in libzorv_status"},
    .transport_context = "failed to set zorv status permanent through dbus",
    .reply_context = "when call zorv_set_status_permanent"};
inline constexpr MethodDef kZorvSetStatusTemporary{.name = "ZorvSetStatusTemporary",
    .snake_name = "zorv_set_status_temporary", .in = {{"status", "i"}}, .out = "i",
    .comment = {" Wrapper for zorv_set_status_temporary in libzorv_status"},
    .transport_context = "failed to set zorv status temporary through dbus",
    .reply_context = "when call zorv_set_status_temporary"};
inline constexpr MethodDef kZorvGetStatus{.name = "ZorvGetStatus", .snake_name = "zorv_get_status",
    .in = {}, .out = "i", .comment = {" Wrapper for zorv_get_status in libzorv_status"},
    .transport_context = "failed to get zorv status"};
inline constexpr MethodDef kCompileInitPolicy{.name = "CompileInitPolicy", .snake_name = "compile_init_policy",
    .in = {}, .out = "i", .comment = {" Wrapper for compileInitPolicy in libzorvinterpreter"},
    .timeout = kCompileTimeout, .transport_context = "failed to compile init policy through dbus",
    .reply_context = "when call compile_init_policy"};
inline constexpr MethodDef kTdvGetPermissionBypid{.name = "TdvGetPermissionBypid",
    .snake_name = "tdv_get_permission_bypid", .in = {{"pid", "u"}, {"module", "u"}}, .out = "i",
    .comment = {" Wrapper for tdv_get_permission_bypid in libvdsdk_module_authorize"},
    .transport_context = "failed to get tdv permission by pid through dbus"};
inline constexpr MethodDef kPexarLogV2ForScene{.name = "PexarLogV2ForScene", .snake_name = "pexar_log_v2_for_scene",
    .in = {{"level", "i"}, {"op", "s"}, {"obj", "s"}, {"msg", "s"}}, .out = "",
    .comment = {" Wrapper for pexar_log_v2_for_scene in libpexar_log"},
    .transport_context = "failed to send pexar log for scene through dbus"};

// ---- the sm switch and the sm and box state ----
inline constexpr MethodDef kInitSmPolicy{.name = "InitSmPolicy", .snake_name = "init_sm_policy", .in = {},
    .out = "i", .library_calls = false};
inline constexpr MethodDef kClearSmPolicy{.name = "ClearSmPolicy", .snake_name = "clear_sm_policy", .in = {},
    .out = "i", .library_calls = false};
inline constexpr MethodDef kIsSmEnabled{.name = "IsSmEnabled", .snake_name = "is_sm_enabled",
    .in = {{"need_update", "b"}}, .out = "b", .transport_context = "failed to check sm status through dbus"};
inline constexpr MethodDef kGetBoxRecordedStatus{.name = "GetBoxRecordedStatus",
    .snake_name = "get_box_recorded_status", .in = {}, .out = "b",
    .comment = {" 检查配置文件中记录的box状态是否为开启"},
    .transport_context = "failed to check box status through dbus"};
inline constexpr MethodDef kSetBoxRecordedStatus{.name = "SetBoxRecordedStatus",
    .snake_name = "set_box_recorded_status", .in = {{"enable", "b"}}, .out = "i",
    .comment = {" 更新记录的box开启与否的状态", "", " 不改变boxctl是否实际开启，只保存到配置文件作为记录"},
    .transport_context = "failed to set box status through dbus",
    .reply_context = "when setting boxctl recorded status"};
// clang-format on

// Every method in the interface's order.
inline constexpr std::array<const MethodDef*, 39> kAll = {
    &kLoadJson, &kSaveJson, &kSavePolicy, &kSaveConvertPolicy, &kSaveAddon, &kUpdateExectlStrategyState,
    &kExectlXattrSet, &kExectlXattrMultiSet, &kExectlXattrSetForDir, &kExectlXattrClear,
    &kExectlXattrMultiClear, &kExectlXattrClearForDir, &kExectlWlistAdd, &kExectlWlistMultiAdd,
    &kExectlWlistAddByDir, &kExectlWlistUpdate, &kExectlWlistMultiUpdate, &kExectlWlistUpdateByDir,
    &kExectlWlistDelete, &kExectlWlistMultiDelete, &kExectlWlistDeleteByDir, &kExectlWlistChangeStatus,
    &kExectlWlistMultiChangeStatus, &kExectlWlistLoadAll, &kExectlWlistLoad, &kExectlWlistLoadByPath,
    &kExectlWlistGetHashByPath, &kExectlXattrGet, &kZorvSetStatusPermanent, &kZorvSetStatusTemporary,
    &kZorvGetStatus, &kCompileInitPolicy, &kTdvGetPermissionBypid, &kPexarLogV2ForScene, &kInitSmPolicy,
    &kClearSmPolicy, &kIsSmEnabled, &kGetBoxRecordedStatus, &kSetBoxRecordedStatus};

// Exact, case-sensitive lookup; nullptr for any other name.
const MethodDef* find(std::string_view name);

}  // namespace methods
}  // namespace pexar::bus
