#include "pexar/exectl/wlist.hpp"

#include <pexar/lib/args.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

#include "pexar/exectl/wlist_records.hpp"

namespace pexar::exectl {

using namespace pexar::lib;
using Op = LogOperation;

namespace {

namespace m = bus::methods;
using C = Conversion;
using R = Reply;

}  // namespace

// One row per export: C symbol, daemon method, list conversion, reply handling,
// audit operation (object "exectl wlist"; none for the unaudited numbers).
// clang-format off
const WlistChange kXattrSet{         "pexar_scene_exectl_xattr_set",                   m::kExectlXattrSet,               C::Single,  R::Mapped,          Op::Add};
const WlistChange kXattrMultiSet{    "pexar_scene_exectl_xattr_multi_set",             m::kExectlXattrMultiSet,          C::Strict,  R::UnauditedNumber, Op::Add};
const WlistChange kXattrSetForDir{   "pexar_scene_exectl_xattr_set_for_dir",           m::kExectlXattrSetForDir,         C::Single,  R::Mapped,          Op::Add};
const WlistChange kXattrClear{       "pexar_scene_exectl_xattr_clear",                 m::kExectlXattrClear,             C::Single,  R::Mapped,          Op::Remove};
const WlistChange kXattrMultiClear{  "pexar_scene_exectl_xattr_multi_clear",           m::kExectlXattrMultiClear,        C::Strict,  R::UnauditedNumber, Op::Remove};
const WlistChange kXattrClearForDir{ "pexar_scene_exectl_xattr_clear_for_dir",         m::kExectlXattrClearForDir,       C::Single,  R::Mapped,          Op::Remove};
const WlistChange kWlistAdd{         "pexar_scene_exectl_wlist_add",                   m::kExectlWlistAdd,               C::Single,  R::Mapped,          Op::Add};
const WlistChange kWlistMultiAdd{    "pexar_scene_exectl_wlist_multi_add",             m::kExectlWlistMultiAdd,          C::Strict,  R::Number,          Op::Add};
const WlistChange kWlistAddByDir{    "pexar_scene_exectl_wlist_add_by_dir",            m::kExectlWlistAddByDir,          C::Single,  R::Number,          Op::Add};
const WlistChange kWlistUpdate{      "pexar_scene_exectl_wlist_update",                m::kExectlWlistUpdate,            C::Single,  R::Mapped,          Op::Update};
const WlistChange kWlistMultiUpdate{ "pexar_scene_exectl_wlist_multi_update",          m::kExectlWlistMultiUpdate,       C::Lenient, R::Number,          Op::Update};
const WlistChange kWlistUpdateByDir{ "pexar_scene_exectl_wlist_update_by_dir",         m::kExectlWlistUpdateByDir,       C::Single,  R::Number,          Op::Update};
const WlistChange kWlistDelete{      "pexar_scene_exectl_wlist_delete",                m::kExectlWlistDelete,            C::Single,  R::Mapped,          Op::Remove};
const WlistChange kWlistMultiDelete{ "pexar_scene_exectl_wlist_multi_delete",          m::kExectlWlistMultiDelete,       C::Lenient, R::Number,          Op::Remove};
const WlistChange kWlistDeleteByDir{ "pexar_scene_exectl_wlist_delete_by_dir",         m::kExectlWlistDeleteByDir,       C::Single,  R::Number,          Op::Remove};
const WlistChange kWlistChangeStatus{"pexar_scene_exectl_wlist_change_status",         m::kExectlWlistChangeStatus,      C::Single,  R::Mapped,          Op::Update};
const WlistChange kWlistMultiChangeStatus{"pexar_scene_exectl_wlist_multi_change_status", m::kExectlWlistMultiChangeStatus, C::Lenient, R::Mapped,     Op::Update};
// clang-format on

const std::vector<const WlistChange*> kWlistChanges = {
    &kXattrSet,         &kXattrMultiSet,    &kXattrSetForDir,    &kXattrClear,       &kXattrMultiClear,
    &kXattrClearForDir, &kWlistAdd,         &kWlistMultiAdd,     &kWlistAddByDir,    &kWlistUpdate,
    &kWlistMultiUpdate, &kWlistUpdateByDir, &kWlistDelete,       &kWlistMultiDelete, &kWlistDeleteByDir,
    &kWlistChangeStatus, &kWlistMultiChangeStatus};

std::string number_failure_message(std::int32_t number) {
  return "daemon replied " + std::to_string(number) + ", operation failed";
}

namespace {

constexpr LogObject kObject = LogObject::ExectlWlist;
constexpr std::string_view kStrictContext = "failed to multi set exectl xattr";

// The list of a Strict row: every entry non-NULL and UTF-8, else the code.
Expected<std::vector<std::string>, int> strict_list(Services& s, const char* const* paths, std::uint32_t count) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) {
      s.write_syslog(kLevelError, "found null pointer in file_paths array");
      return unexpected(kCodeInvalidArgument);
    }
    const std::string_view text(paths[i]);
    if (auto fault = first_utf8_fault(text)) {
      const Error e = Error::foreign(utf8_fault_text(*fault)).context(std::string(kStrictContext));
      s.write_syslog(kLevelError, "failed to parse path c_str: " + e.long_form());
      return unexpected(scene_error_code(SceneErrorKind::General));
    }
    out.emplace_back(text);
  }
  return out;
}

// The daemon's number for the request: its path or list, then its status where
// the method takes one.
template <class Argument>
Result<std::int32_t> send(Services& s, const WlistChange& row, const Argument& argument, std::int32_t status) {
  if (row.method.in.size() == 2) return s.number(row.method, argument, status);
  return s.number(row.method, argument);
}

// The request and its outcome, after the arguments were converted.
template <class Argument>
int reply_code(Services& s, const WlistChange& row, const Argument& argument, std::int32_t status) {
  Result<std::int32_t> outcome = send(s, row, argument, status);
  switch (row.reply) {
    case Reply::Mapped: {
      const Result<void> done =
          outcome ? client::map_status_reply(*outcome, row.method.reply_context) : Result<void>(outcome.error());
      return audit_error_to_code(s, done, kObject, row.operation);
    }
    case Reply::Number:
      if (!outcome) return audit_result_to_code(s, outcome, kObject, row.operation);
      // Success is a record of its own; any other number is recorded as a failure
      // with that number and returned as it is.
      if (*outcome == 0) {
        send_audit_record(s, kObject, row.operation, nullptr);
      } else {
        (void)s.pexar_log_v2_for_scene(kAuditFailure, log_operation_name(row.operation), log_object_name(kObject),
                                       number_failure_message(*outcome));
      }
      return *outcome;
    case Reply::UnauditedNumber:
      if (!outcome) {
        log_error_chain(s, outcome.error());
        return kCodeInvalidArgument;
      }
      return *outcome;
  }
  return kCodeForeignFailure;
}

// The caller's right to change execution control; the scene file found is not
// used. Nothing when the export goes on, else its code.
std::optional<int> refused(Services& s) {
  auto scene_file = scene_file_for_caller(s, ModuleType::Exectl, true);
  if (!scene_file) return result_to_code(s, scene_file);
  return std::nullopt;
}

}  // namespace

int wlist_change(Services& s, const WlistChange& row, const char* path, std::int32_t status) noexcept {
  return int_export(s, [&]() -> int {
    if (auto code = refused(s)) return *code;
    if (path == nullptr) return kCodeInvalidArgument;
    auto text = c_str_to_string(path);
    if (!text) return to_code(s, text);
    return reply_code(s, row, *text, status);
  });
}

int wlist_change(Services& s, const WlistChange& row, const char* const* paths, int count,
                 std::int32_t status) noexcept {
  return int_export(s, [&]() -> int {
    if (auto code = refused(s)) return *code;
    // A negative count would be read as some four billion entries.
    if (paths == nullptr || count < 0) return kCodeInvalidArgument;
    std::vector<std::string> list;
    if (row.conversion == Conversion::Strict) {
      auto strict = strict_list(s, paths, static_cast<std::uint32_t>(count));
      if (!strict) return strict.error();
      list = std::move(*strict);
    } else {
      list = c_str_array_to_vec(paths, static_cast<std::uint32_t>(count));
      if (list.empty()) {
        s.write_syslog(kLevelError, "failed to convert data");
        return kCodeInvalidArgument;
      }
    }
    return reply_code(s, row, list, status);
  });
}

// ---- readers ----

namespace {

// The host check, then a key or path argument as text; nothing for a refused host,
// NULL or text that is not UTF-8.
std::optional<std::string> reader_argument(Services& s, const char* text) {
  if (host_refused(s) || text == nullptr) return std::nullopt;
  auto converted = c_str_to_string(text);
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

constexpr std::string_view kByPathFailed = "get wlist data by path failed";

template <class T>
bool failed(Services& s, const Result<T>& reply, std::string_view line) {
  if (reply) return false;
  if (!line.empty()) s.write_syslog(kLevelError, line);
  return true;
}

WlistItemRecord* records_of(const std::vector<bus::FileEntry>& entries, std::size_t* count) {
  std::size_t made = 0;
  WlistItemRecord* items = make_records(entries, made);
  if (items != nullptr) *count = made;
  return items;
}

// A text query's answer as a malloc'ed C string.
template <class Query>
char* text_reader(Services& s, const char* path, Query query) noexcept {
  return guarded(s, static_cast<char*>(nullptr), [&]() -> char* {
    auto text = reader_argument(s, path);
    if (!text) return nullptr;
    auto reply = query(*text);
    if (failed(s, reply, kByPathFailed)) return nullptr;
    return malloc_text(*reply);
  });
}

}  // namespace

WlistItemRecord* load_all(Services& s, std::size_t* count) noexcept {
  return guarded(s, static_cast<WlistItemRecord*>(nullptr), [&]() -> WlistItemRecord* {
    if (host_refused(s) || count == nullptr) return nullptr;
    auto entries = s.exectl_wlist_load_all();
    if (failed(s, entries, "")) return nullptr;
    return records_of(*entries, count);
  });
}

WlistItemRecord* load(Services& s, const char* key, std::size_t* count) noexcept {
  return guarded(s, static_cast<WlistItemRecord*>(nullptr), [&]() -> WlistItemRecord* {
    auto text = reader_argument(s, key);
    if (!text || count == nullptr) return nullptr;
    auto entries = s.exectl_wlist_load(*text);
    if (failed(s, entries, "get exectl wlist data failed")) return nullptr;
    return records_of(*entries, count);
  });
}

WlistItemRecord* load_item_by_path(Services& s, const char* path) noexcept {
  return guarded(s, static_cast<WlistItemRecord*>(nullptr), [&]() -> WlistItemRecord* {
    auto text = reader_argument(s, path);
    if (!text) return nullptr;
    auto entry = s.exectl_wlist_load_by_path(*text);
    if (failed(s, entry, kByPathFailed)) return nullptr;
    return make_record(*entry);
  });
}

char* hash_by_path(Services& s, const char* path) noexcept {
  return text_reader(s, path, [&](const std::string& p) { return s.exectl_wlist_get_hash_by_path(p); });
}

char* xattr_by_path(Services& s, const char* path) noexcept {
  return text_reader(s, path, [&](const std::string& p) { return s.exectl_xattr_get(p); });
}

}  // namespace pexar::exectl
