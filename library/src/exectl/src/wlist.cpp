/*
 * Holds the table of whitelist and trusted-attribute changes and the exports that run a row, plus
 * the readers that copy the daemon's answers into C-allocated records and strings. A change
 * converts its C argument(s) by the row's conversion, sends them to the row's daemon method (with
 * the status when the method takes two inputs) and runs inside daemon_export, whose audit is
 * described by daemon_call. Readers convert the argument, query the daemon and copy the reply; the
 * texts and records they return are released only through free_items and free_item.
 */
#include "pexar/exectl/wlist.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <pexar/lib/args.hpp>
#include <pexar/lib/outcome.hpp>

namespace pexar::exectl {

using namespace pexar::lib;
using Op = LogOperation;

namespace {

namespace m = bus::methods;
using C = Conversion;
using R = Reply;

}  // namespace

// One row per export: C symbol, daemon method, list conversion, reply handling,
// audit operation (object "exectl wlist"; no record for the attribute batches).
// clang-format off
const WlistChange kXattrSet{         "pexar_scene_exectl_xattr_set",                   m::kExectlXattrSet,               C::Single,  R::Mapped,         Op::Add};
const WlistChange kXattrMultiSet{    "pexar_scene_exectl_xattr_multi_set",             m::kExectlXattrMultiSet,          C::Strict,  R::AttributeBatch, Op::Add};
const WlistChange kXattrSetForDir{   "pexar_scene_exectl_xattr_set_for_dir",           m::kExectlXattrSetForDir,         C::Single,  R::Mapped,         Op::Add};
const WlistChange kXattrClear{       "pexar_scene_exectl_xattr_clear",                 m::kExectlXattrClear,             C::Single,  R::Mapped,         Op::Remove};
const WlistChange kXattrMultiClear{  "pexar_scene_exectl_xattr_multi_clear",           m::kExectlXattrMultiClear,        C::Strict,  R::AttributeBatch, Op::Remove};
const WlistChange kXattrClearForDir{ "pexar_scene_exectl_xattr_clear_for_dir",         m::kExectlXattrClearForDir,       C::Single,  R::Mapped,         Op::Remove};
const WlistChange kWlistAdd{         "pexar_scene_exectl_wlist_add",                   m::kExectlWlistAdd,               C::Single,  R::Mapped,         Op::Add};
const WlistChange kWlistMultiAdd{    "pexar_scene_exectl_wlist_multi_add",             m::kExectlWlistMultiAdd,          C::Strict,  R::Number,         Op::Add};
// The whitelist's directory rows pass the daemon's number through, while the attribute rows for
// directories map it.
const WlistChange kWlistAddByDir{    "pexar_scene_exectl_wlist_add_by_dir",            m::kExectlWlistAddByDir,          C::Single,  R::Number,         Op::Add};
const WlistChange kWlistUpdate{      "pexar_scene_exectl_wlist_update",                m::kExectlWlistUpdate,            C::Single,  R::Mapped,         Op::Update};
const WlistChange kWlistMultiUpdate{ "pexar_scene_exectl_wlist_multi_update",          m::kExectlWlistMultiUpdate,       C::Lenient, R::Number,         Op::Update};
const WlistChange kWlistUpdateByDir{ "pexar_scene_exectl_wlist_update_by_dir",         m::kExectlWlistUpdateByDir,       C::Single,  R::Number,         Op::Update};
const WlistChange kWlistDelete{      "pexar_scene_exectl_wlist_delete",                m::kExectlWlistDelete,            C::Single,  R::Mapped,         Op::Remove};
const WlistChange kWlistMultiDelete{ "pexar_scene_exectl_wlist_multi_delete",          m::kExectlWlistMultiDelete,       C::Lenient, R::Number,         Op::Remove};
const WlistChange kWlistDeleteByDir{ "pexar_scene_exectl_wlist_delete_by_dir",         m::kExectlWlistDeleteByDir,       C::Single,  R::Number,         Op::Remove};
const WlistChange kWlistChangeStatus{"pexar_scene_exectl_wlist_change_status",         m::kExectlWlistChangeStatus,      C::Single,  R::Mapped,         Op::Update};
// The only list row whose reply is mapped to success or failure rather than returned as a number.
const WlistChange kWlistMultiChangeStatus{"pexar_scene_exectl_wlist_multi_change_status", m::kExectlWlistMultiChangeStatus, C::Lenient, R::Mapped,    Op::Update};
// clang-format on

const std::vector<const WlistChange*> kWlistChanges = {
    &kXattrSet,         &kXattrMultiSet,    &kXattrSetForDir,    &kXattrClear,       &kXattrMultiClear,
    &kXattrClearForDir, &kWlistAdd,         &kWlistMultiAdd,     &kWlistAddByDir,    &kWlistUpdate,
    &kWlistMultiUpdate, &kWlistUpdateByDir, &kWlistDelete,       &kWlistMultiDelete, &kWlistDeleteByDir,
    &kWlistChangeStatus, &kWlistMultiChangeStatus};

DaemonCall daemon_call(const WlistChange& row) {
  // Attribute batches get no audit object, so no audit record is written for them; the last field
  // tells the frame that the row is a batch.
  const bool batch = row.reply == Reply::AttributeBatch;
  return DaemonCall{ModuleType::Exectl, batch ? std::nullopt : std::optional(LogObject::ExectlWlist), row.operation,
                    batch};
}

namespace {

// The strict batches share one context for a text that is not UTF-8.
ListArgument list_argument(const WlistChange& row) {
  // Every list row that is not lenient uses the strict rule with this one context, including the
  // whitelist's strict multi-add.
  if (row.conversion == Conversion::Lenient) return {ListRule::Lenient};
  return {ListRule::Strict, "failed to multi set exectl xattr"};
}

// The request of a row: `argument()` converts the C argument(s) (or answers the
// code that ends the export); the daemon gets them, then the status where the
// method takes one. A mapped row's number becomes success or a failure.
template <class Argument>
int request(Services& s, const WlistChange& row, Argument&& argument, std::int32_t status) noexcept {
  auto send = [&](const auto& value) -> Result<std::int32_t> {
    // The status goes to the daemon only when the method declares two inputs; for one-input
    // methods it is dropped, so the default 0 is harmless.
    if (row.method.in.size() == 2) return s.number(row.method, value, status);
    return s.number(row.method, value);
  };
  if (row.reply == Reply::Mapped) {
    // A mapped row's daemon number is turned into success or a failure by map_status_reply with
    // the method's reply context, so the export returns the frame's code, not the number.
    return daemon_export(s, daemon_call(row), [&]() -> RequestOutcome<void> {
      auto value = argument();
      // A failed conversion ends the export with the code it chose, before any daemon call.
      if (!value) return unexpected(value.error());
      auto number = send(*value);
      if (!number) return Result<void>(std::move(number).error());
      return client::map_status_reply(*number, row.method.reply_context);
    });
  }
  // Number and attribute-batch rows both return the daemon's number unchanged; they differ only in
  // the audit and batch handling set by daemon_call.
  return daemon_export(s, daemon_call(row), [&]() -> RequestOutcome<std::int32_t> {
    auto value = argument();
    if (!value) return unexpected(value.error());
    return send(*value);
  });
}

}  // namespace

int wlist_change(Services& s, const WlistChange& row, const char* path, std::int32_t status) noexcept {
  return request(s, row, [&] { return text_argument(s, path); }, status);
}

int wlist_change(Services& s, const WlistChange& row, const char* const* paths, int count,
                 std::int32_t status) noexcept {
  return request(s, row, [&] { return texts_argument(s, list_argument(row), paths, count); }, status);
}

// ---- records ----

namespace {

// A malloc'ed C copy of a text; NULL when it holds a NUL byte or memory runs out.
char* malloc_text(const std::string& text) {
  // A text with an embedded NUL would be cut short as a C string, so it is refused instead.
  if (text.find('\0') != std::string::npos) return nullptr;
  // size + 1 leaves room for the terminator, which memcpy copies from c_str().
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// A record takes ftype before dtype, the reverse of the daemon's entry. False
// (nothing kept) for an entry whose texts cannot be C strings.
bool fill_record(WlistItemRecord& record, const bus::FileEntry& entry) {
  record.fpath = malloc_text(entry.fpath);
  // The hash is copied only after the path succeeded; a null hash therefore covers both failures,
  // and freeing a null path does nothing.
  record.hash = record.fpath == nullptr ? nullptr : malloc_text(entry.hash);
  if (record.hash == nullptr) {
    std::free(record.fpath);
    record.fpath = nullptr;
    return false;
  }
  record.ftype = entry.ftype;
  record.dtype = entry.dtype;
  record.status = entry.status;
  return true;
}

void release_record(WlistItemRecord& record) {
  std::free(record.fpath);
  std::free(record.hash);
}

// The host check, then a key or path argument as text; nothing for a refused host,
// NULL or text that is not UTF-8.
std::optional<std::string> reader_argument(Services& s, const char* text) {
  // The host is checked before the argument, so a refused host gets null without a daemon query.
  if (host_refused(s) || text == nullptr) return std::nullopt;
  auto converted = c_str_to_string(text);
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

constexpr std::string_view kByPathFailed = "get wlist data by path failed";

// True after a failed reply, with the reader's line when it has one.
template <class T>
bool failed(Services& s, const Result<T>& reply, std::string_view line) {
  if (reply) return false;
  // An empty line means a failure is returned without a log line.
  if (!line.empty()) s.write_syslog(kLevelError, line);
  return true;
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
  return list_export<WlistItemRecord>(s, count, [&](std::size_t& n) -> WlistItemRecord* {
    auto entries = s.exectl_wlist_load_all();
    // load_all passes an empty line, so its failures are silent.
    if (failed(s, entries, "")) return nullptr;
    return to_records<WlistItemRecord>(*entries, &n, fill_record);
  });
}

WlistItemRecord* load(Services& s, const char* key, std::size_t* count) noexcept {
  return list_export<WlistItemRecord>(s, count, [&](std::size_t& n) -> WlistItemRecord* {
    // A NULL key or one that is not UTF-8 gives null here with no log and no daemon call.
    if (key == nullptr) return nullptr;
    auto text = c_str_to_string(key);
    if (!text) return nullptr;
    auto entries = s.exectl_wlist_load(*text);
    if (failed(s, entries, "get exectl wlist data failed")) return nullptr;
    return to_records<WlistItemRecord>(*entries, &n, fill_record);
  });
}

WlistItemRecord* load_item_by_path(Services& s, const char* path) noexcept {
  return guarded(s, static_cast<WlistItemRecord*>(nullptr), [&]() -> WlistItemRecord* {
    auto text = reader_argument(s, path);
    if (!text) return nullptr;
    auto entry = s.exectl_wlist_load_by_path(*text);
    if (failed(s, entry, kByPathFailed)) return nullptr;
    // calloc zeroes the record, so a record that fill_record cannot fill is freed with its texts
    // already null; a failed allocation also returns null.
    auto* item = static_cast<WlistItemRecord*>(std::calloc(1, sizeof(WlistItemRecord)));
    if (item != nullptr && !fill_record(*item, *entry)) {
      std::free(item);
      return nullptr;
    }
    return item;
  });
}

char* hash_by_path(Services& s, const char* path) noexcept {
  return text_reader(s, path, [&](const std::string& p) { return s.exectl_wlist_get_hash_by_path(p); });
}

char* xattr_by_path(Services& s, const char* path) noexcept {
  return text_reader(s, path, [&](const std::string& p) { return s.exectl_xattr_get(p); });
}

void free_items(WlistItemRecord* items, std::size_t count) noexcept { free_records(items, count, release_record); }
// One record is released the same way as an array of one: its two texts, then the allocation.
void free_item(WlistItemRecord* item) noexcept { free_records(item, std::size_t{1}, release_record); }

}  // namespace pexar::exectl
