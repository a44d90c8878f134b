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

// The call column: each adaptor makes one daemon request through the service's
// call for that method, a status method's success counting as the number 0.
template <Result<void> (Services::*Call)(std::string_view)>
Result<std::int32_t> status_of_path(Services& s, const Request& r) {
  auto done = (s.*Call)(r.path);
  if (!done) return std::move(done).error();
  return 0;
}
template <Result<void> (Services::*Call)(std::string_view, std::int32_t)>
Result<std::int32_t> status_of_path_and_status(Services& s, const Request& r) {
  auto done = (s.*Call)(r.path, r.status);
  if (!done) return std::move(done).error();
  return 0;
}
template <Result<void> (Services::*Call)(const std::vector<std::string>&, std::int32_t)>
Result<std::int32_t> status_of_list_and_status(Services& s, const Request& r) {
  auto done = (s.*Call)(r.paths, r.status);
  if (!done) return std::move(done).error();
  return 0;
}
template <Result<std::int32_t> (Services::*Call)(std::string_view)>
Result<std::int32_t> number_of_path(Services& s, const Request& r) {
  return (s.*Call)(r.path);
}
template <Result<std::int32_t> (Services::*Call)(const std::vector<std::string>&)>
Result<std::int32_t> number_of_list(Services& s, const Request& r) {
  return (s.*Call)(r.paths);
}

using S = Services;
using C = Conversion;
using R = Reply;

}  // namespace

// clang-format off
//                                  daemon method                   call                                                          list conversion  reply handling      audit (exectl wlist)
const WlistChange kXattrSet{        "ExectlXattrSet",               status_of_path<&S::exectl_xattr_set>,                        C::Single,  R::Mapped,          Op::Add};
const WlistChange kXattrMultiSet{   "ExectlXattrMultiSet",          number_of_list<&S::exectl_xattr_multi_set>,                  C::Strict,  R::UnauditedNumber, Op::Add};
const WlistChange kXattrSetForDir{  "ExectlXattrSetForDir",         status_of_path<&S::exectl_xattr_set_for_dir>,                C::Single,  R::Mapped,          Op::Add};
const WlistChange kXattrClear{      "ExectlXattrClear",             status_of_path<&S::exectl_xattr_clear>,                      C::Single,  R::Mapped,          Op::Remove};
const WlistChange kXattrMultiClear{ "ExectlXattrMultiClear",        number_of_list<&S::exectl_xattr_multi_clear>,                C::Strict,  R::UnauditedNumber, Op::Remove};
const WlistChange kXattrClearForDir{"ExectlXattrClearForDir",       status_of_path<&S::exectl_xattr_clear_for_dir>,              C::Single,  R::Mapped,          Op::Remove};
const WlistChange kWlistAdd{        "ExectlWlistAdd",               status_of_path<&S::exectl_wlist_add>,                        C::Single,  R::Mapped,          Op::Add};
const WlistChange kWlistMultiAdd{   "ExectlWlistMultiAdd",          number_of_list<&S::exectl_wlist_multi_add>,                  C::Strict,  R::Number,          Op::Add};
const WlistChange kWlistAddByDir{   "ExectlWlistAddByDir",          number_of_path<&S::exectl_wlist_add_by_dir>,                 C::Single,  R::Number,          Op::Add};
const WlistChange kWlistUpdate{     "ExectlWlistUpdate",            status_of_path<&S::exectl_wlist_update>,                     C::Single,  R::Mapped,          Op::Update};
const WlistChange kWlistMultiUpdate{"ExectlWlistMultiUpdate",       number_of_list<&S::exectl_wlist_multi_update>,               C::Lenient, R::Number,          Op::Update};
const WlistChange kWlistUpdateByDir{"ExectlWlistUpdateByDir",       number_of_path<&S::exectl_wlist_update_by_dir>,              C::Single,  R::Number,          Op::Update};
const WlistChange kWlistDelete{     "ExectlWlistDelete",            status_of_path<&S::exectl_wlist_delete>,                     C::Single,  R::Mapped,          Op::Remove};
const WlistChange kWlistMultiDelete{"ExectlWlistMultiDelete",       number_of_list<&S::exectl_wlist_multi_delete>,               C::Lenient, R::Number,          Op::Remove};
const WlistChange kWlistDeleteByDir{"ExectlWlistDeleteByDir",       number_of_path<&S::exectl_wlist_delete_by_dir>,              C::Single,  R::Number,          Op::Remove};
const WlistChange kWlistChangeStatus{"ExectlWlistChangeStatus",     status_of_path_and_status<&S::exectl_wlist_change_status>,   C::Single,  R::Mapped,          Op::Update};
const WlistChange kWlistMultiChangeStatus{"ExectlWlistMultiChangeStatus", status_of_list_and_status<&S::exectl_wlist_multi_change_status>, C::Lenient, R::Mapped, Op::Update};
// clang-format on

std::string number_failure_message(std::int32_t number) {
  return "daemon replied " + std::to_string(number) + ", operation failed";
}

namespace {

constexpr LogObject kObject = LogObject::ExectlWlist;
constexpr std::string_view kStrictContext = "failed to multi set exectl xattr";

// The list of a Strict row: every entry non-NULL and UTF-8, else the code.
Expected<std::vector<std::string>, int> strict_list(Services& s, const char* const* paths, std::uint32_t count) {
  std::vector<std::string> out;
  out.reserve(count);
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

// The request and its outcome, after the arguments were converted.
int reply_code(Services& s, const WlistChange& row, const Request& request) {
  Result<std::int32_t> outcome = row.call(s, request);
  switch (row.reply) {
    case Reply::Mapped: {
      const Result<void> done = outcome ? Result<void>{} : Result<void>(outcome.error());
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

// The host check and the caller's right to change execution control; the scene
// file found is not used. Nothing when the export goes on, else its code.
std::optional<int> refused(Services& s) {
  if (host_refused(s)) return kCodePermissionDenied;
  auto scene_file = scene_file_for_caller(s, ModuleType::Exectl, true);
  if (!scene_file) return result_to_code(s, scene_file);
  return std::nullopt;
}

}  // namespace

int wlist_change(Services& s, const WlistChange& row, const char* path, std::int32_t status) noexcept {
  return guarded(s, kCodeForeignFailure, [&]() -> int {
    if (auto code = refused(s)) return *code;
    if (path == nullptr) return kCodeInvalidArgument;
    auto text = c_str_to_string(path);
    if (!text) return to_code(s, text);
    return reply_code(s, row, Request{std::move(*text), {}, status});
  });
}

int wlist_change(Services& s, const WlistChange& row, const char* const* paths, int count,
                 std::int32_t status) noexcept {
  return guarded(s, kCodeForeignFailure, [&]() -> int {
    if (auto code = refused(s)) return *code;
    // A negative count would be read as some four billion entries.
    if (paths == nullptr || count < 0) return kCodeInvalidArgument;
    Request request{{}, {}, status};
    if (row.conversion == Conversion::Strict) {
      auto list = strict_list(s, paths, static_cast<std::uint32_t>(count));
      if (!list) return list.error();
      request.paths = std::move(*list);
    } else {
      request.paths = c_str_array_to_vec(paths, static_cast<std::uint32_t>(count));
      if (request.paths.empty()) {
        s.write_syslog(kLevelError, "failed to convert data");
        return kCodeInvalidArgument;
      }
    }
    return reply_code(s, row, request);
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
