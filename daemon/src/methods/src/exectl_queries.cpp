// The execution whitelist query methods: what the execution-control library pair
// knows about the whitelist and about a file's attribute, copied into owned data
// before the library's memory is released. The function runs on a platform-call
// thread (platform_call.hpp), which also copies and releases what it handed out;
// one that has not returned within the one-file limit (exectl_limits) answers as
// the library's own failure does: an empty list or text.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/proc/utf8.hpp>

#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/platform_call.hpp"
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

// What `fill` made of the library's answer, or `Out{}` when it failed or did not
// return in time. `fill` writes into its own copy, which the call's thread keeps
// alive should the call be left behind.
template <class Out>
Out ask_exectl(const CallContext& ctx, std::string_view function, std::function<int(Out&)> fill) {
  auto out = std::make_shared<Out>();
  auto r = call_platform(ctx.method.snake_name, function, [out, fill = std::move(fill)] { return fill(*out); },
                         exectl_limits().one_file, ctx.caller_user());
  return r && *r == 0 ? std::move(*out) : Out{};
}

using Entries = std::vector<bus::FileEntry>;

}  // namespace

ReplyValue handle_exectl_wlist_load_all(CallContext& ctx) {
  return ask_exectl<Entries>(ctx, "exectl_wlist_load_all", [](Entries& out) {
    exectl_objs* head = nullptr;
    const int ret = exectl_wlist_load_all(&head);
    if (ret == 0) out = take_list(head);
    return ret;
  });
}

ReplyValue handle_exectl_wlist_load(CallContext& ctx) {
  const std::string& key = ctx.text(0);
  if (!passable(key)) return Entries{};
  return ask_exectl<Entries>(ctx, "exectl_wlist_load", [key](Entries& out) {
    exectl_objs* head = nullptr;
    const int ret = exectl_wlist_load(key.c_str(), &head);
    if (ret == 0) out = take_list(head);
    return ret;
  });
}

ReplyValue handle_exectl_wlist_load_by_path(CallContext& ctx) {
  const std::string& fpath = ctx.text(0);
  if (!passable(fpath)) return Entries{};
  return ask_exectl<Entries>(ctx, "exectl_wlist_load_by_path", [fpath](Entries& out) {
    exectl_obj obj{};
    const int ret = exectl_wlist_load_by_path(fpath.c_str(), &obj);
    if (ret == 0) append_entry(out, obj);
    // Whatever the library stored in the object is released, whether or not it
    // gave an entry (a filled hash without a path included).
    if (ret == 0 || obj.path || obj.hash) exectl_obj_free(&obj);
    return 0;
  });
}

ReplyValue handle_exectl_wlist_get_hash_by_path(CallContext& ctx) {
  const std::string& fpath = ctx.text(0);
  if (!passable(fpath)) return std::string();
  return ask_exectl<std::string>(ctx, "exectl_wlist_get_hash_by_path", [fpath](std::string& out) {
    // The text stays the library's: copied, never released.
    out = copy_text(exectl_wlist_get_hash_by_path(fpath.c_str()));
    return 0;
  });
}

ReplyValue handle_exectl_xattr_get(CallContext& ctx) {
  const std::string& fpath = ctx.text(0);
  if (!passable(fpath)) return std::string();
  return ask_exectl<std::string>(ctx, "exectl_xattr_get", [fpath](std::string& out) {
    char* value = nullptr;
    (void)exectl_xattr_get(fpath.c_str(), &value);
    out = copy_text(value);
    std::free(value);
    return 0;
  });
}

}  // namespace pexar::daemon
