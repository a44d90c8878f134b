// The execution whitelist query methods: what the execution-control library pair
// knows about the whitelist and about a file's attribute, copied into owned data
// before the library's memory is released.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <pexar/proc/utf8.hpp>

#include "pexar/daemon/method_handlers.hpp"
#include "pexar2/exectl.h"
#include "pexar2/exectl_wlist.h"

namespace pexar::daemon {
namespace {

// A C text of the library as owned text; invalid UTF-8 becomes U+FFFD.
std::string copy_text(const char* text) { return text ? proc::utf8_lossy(text) : std::string(); }

// An entry with a path; an object without one gives none.
void append_entry(std::vector<bus::FileEntry>& out, const exectl_obj& obj) {
  if (!obj.path) return;
  out.push_back(bus::FileEntry{copy_text(obj.path), copy_text(obj.hash), obj.dtype, obj.ftype, obj.status});
}

// Copies a list the loader returned (result 0) and releases it, also when empty.
std::vector<bus::FileEntry> take_list(exectl_objs* head) {
  std::vector<bus::FileEntry> out;
  for (const exectl_objs* node = head; node; node = node->next) append_entry(out, node->obj);
  exectl_objs_free(&head);
  return out;
}

bool passable(const std::string& text) { return text.find('\0') == std::string::npos; }

}  // namespace

ReplyValue handle_exectl_wlist_load_all(CallContext&) {
  exectl_objs* head = nullptr;
  if (exectl_wlist_load_all(&head) != 0) return std::vector<bus::FileEntry>{};
  return take_list(head);
}

ReplyValue handle_exectl_wlist_load(CallContext& ctx) {
  const std::string& key = ctx.text(0);
  if (!passable(key)) return std::vector<bus::FileEntry>{};
  exectl_objs* head = nullptr;
  if (exectl_wlist_load(key.c_str(), &head) != 0) return std::vector<bus::FileEntry>{};
  return take_list(head);
}

ReplyValue handle_exectl_wlist_load_by_path(CallContext& ctx) {
  const std::string& fpath = ctx.text(0);
  std::vector<bus::FileEntry> out;
  if (!passable(fpath)) return out;
  exectl_obj obj{};
  const int ret = exectl_wlist_load_by_path(fpath.c_str(), &obj);
  if (ret == 0) append_entry(out, obj);
  // Whatever the library stored in the object is released, whether or not it
  // gave an entry (a filled hash without a path included).
  if (ret == 0 || obj.path || obj.hash) exectl_obj_free(&obj);
  return out;
}

ReplyValue handle_exectl_wlist_get_hash_by_path(CallContext& ctx) {
  const std::string& fpath = ctx.text(0);
  if (!passable(fpath)) return std::string();
  // The text stays the library's: copied, never released.
  return copy_text(exectl_wlist_get_hash_by_path(fpath.c_str()));
}

ReplyValue handle_exectl_xattr_get(CallContext& ctx) {
  const std::string& fpath = ctx.text(0);
  if (!passable(fpath)) return std::string();
  char* value = nullptr;
  (void)exectl_xattr_get(fpath.c_str(), &value);
  std::string out = copy_text(value);
  std::free(value);
  return out;
}

}  // namespace pexar::daemon
