// The execution whitelist and the execution-control attributes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.hpp"
#include "methods.hpp"

namespace pexar::client {

using namespace detail;
namespace m = detail::methods;

namespace {

// Builds the error for a reply that arrived but held nothing: a DBusReplyFailure carrying `text`,
// with `context` laid over it. For example, an empty full load reads "failed to load all exectl
// data" over "empty file entry data".
pexar::Error empty_reply(const char* text, const char* context) {
  return Error(SceneError::dbus_reply_failure(text)).context(context);
}

// A whitelist load: the entries in the daemon's order, never none.
template <class... Args>
Result<std::vector<FileEntry>> load_entries(const Method& method, const char* empty_context,
                                            const Args&... args) {
  // Each load opens a connection of its own through call_once. A bus failure already carries the
  // method's transport context and is handed back untouched.
  auto entries = call_once<std::vector<FileEntry>>(method, args...);
  if (!entries) return entries;
  // An empty list is turned into an error, so a successful result always holds at least one entry.
  // The loader's own empty context is used here, because these methods have no reply context.
  if (entries->empty()) return unexpected(empty_reply(m::kEmptyEntriesText, empty_context));
  return entries;
}

// A text query: the text, never empty.
Result<std::string> query_text(const Method& method, std::string_view fpath, const char* empty_text,
                               const char* empty_context) {
  // Has the same shape as load_entries, for a single string looked up by path. An empty string
  // becomes an error under the given text and context.
  auto text = call_once<std::string>(method, fpath);
  if (!text) return text;
  if (text->empty()) return unexpected(empty_reply(empty_text, empty_context));
  return text;
}

}  // namespace

// Single-path and directory calls of this kind go through status_call: a reply of 0 is success,
// and any other code becomes an error under the method's reply context.
Result<void> call_exectl_xattr_set(std::string_view file_path) {
  return status_call(m::kExectlXattrSet, file_path);
}
// Multi-path calls go through number_call, which hands the daemon's integer back unmapped, so the
// caller decides what it means.
Result<std::int32_t> call_exectl_xattr_multi_set(const std::vector<std::string>& file_paths) {
  return number_call(m::kExectlXattrMultiSet, file_paths);
}
Result<void> call_exectl_xattr_set_for_dir(std::string_view dir_path) {
  return status_call(m::kExectlXattrSetForDir, dir_path);
}
Result<void> call_exectl_xattr_clear(std::string_view file_path) {
  return status_call(m::kExectlXattrClear, file_path);
}
Result<std::int32_t> call_exectl_xattr_multi_clear(const std::vector<std::string>& file_paths) {
  return number_call(m::kExectlXattrMultiClear, file_paths);
}
Result<void> call_exectl_xattr_clear_for_dir(std::string_view dir_path) {
  return status_call(m::kExectlXattrClearForDir, dir_path);
}

Result<void> call_exectl_wlist_add(std::string_view file_path) {
  return status_call(m::kExectlWlistAdd, file_path);
}
Result<std::int32_t> call_exectl_wlist_multi_add(const std::vector<std::string>& file_paths) {
  return number_call(m::kExectlWlistMultiAdd, file_paths);
}
// By-directory whitelist calls also return the raw integer, unlike the by-directory xattr calls
// above, which are status calls.
Result<std::int32_t> call_exectl_wlist_add_by_dir(std::string_view dir_path) {
  return number_call(m::kExectlWlistAddByDir, dir_path);
}
Result<void> call_exectl_wlist_update(std::string_view file_path) {
  return status_call(m::kExectlWlistUpdate, file_path);
}
Result<std::int32_t> call_exectl_wlist_multi_update(const std::vector<std::string>& file_paths) {
  return number_call(m::kExectlWlistMultiUpdate, file_paths);
}
Result<std::int32_t> call_exectl_wlist_update_by_dir(std::string_view dir_path) {
  return number_call(m::kExectlWlistUpdateByDir, dir_path);
}
Result<void> call_exectl_wlist_delete(std::string_view file_path) {
  return status_call(m::kExectlWlistDelete, file_path);
}
Result<std::int32_t> call_exectl_wlist_multi_delete(const std::vector<std::string>& file_paths) {
  return number_call(m::kExectlWlistMultiDelete, file_paths);
}
Result<std::int32_t> call_exectl_wlist_delete_by_dir(std::string_view dir_path) {
  return number_call(m::kExectlWlistDeleteByDir, dir_path);
}

// The path is sent first and the status second.
Result<void> call_exectl_wlist_change_status(std::string_view file_path, std::int32_t status) {
  return status_call(m::kExectlWlistChangeStatus, file_path, status);
}
// This is the one multi-path call that maps a status code, so a nonzero reply fails instead of
// being returned as a number.
Result<void> call_exectl_wlist_multi_change_status(const std::vector<std::string>& file_paths,
                                                   std::int32_t status) {
  return status_call(m::kExectlWlistMultiChangeStatus, file_paths, status);
}

// A full load and a keyed load differ only in the context placed over an empty reply.
Result<std::vector<FileEntry>> call_exectl_wlist_load_all() {
  return load_entries(m::kExectlWlistLoadAll, m::kLoadAllEmptyContext);
}
Result<std::vector<FileEntry>> call_exectl_wlist_load(std::string_view key) {
  return load_entries(m::kExectlWlistLoad, m::kLoadEmptyContext, key);
}
// The load by path goes through the list-returning method and keeps only the first entry, dropping
// any further ones. The empty check comes before front(), so front() is only ever reached on a
// non-empty vector.
Result<FileEntry> call_exectl_wlist_load_by_path(std::string_view fpath) {
  auto entries = call_once<std::vector<FileEntry>>(m::kExectlWlistLoadByPath, fpath);
  if (!entries) return unexpected(std::move(entries).error());
  if (entries->empty()) return unexpected(empty_reply(m::kLoadByPathEmptyText, m::kLoadEmptyContext));
  return std::move(entries->front());
}

// The hash and xattr lookups differ only in the method called and in the texts of their
// empty-reply failure.
Result<std::string> call_exectl_wlist_get_hash_by_path(std::string_view fpath) {
  return query_text(m::kExectlWlistGetHashByPath, fpath, m::kHashEmptyText, m::kHashEmptyContext);
}
Result<std::string> call_exectl_xattr_get(std::string_view fpath) {
  return query_text(m::kExectlXattrGet, fpath, m::kXattrEmptyText, m::kXattrEmptyContext);
}

}  // namespace pexar::client
