// The execution whitelist and attribute change methods: each hands its arguments
// to one function of the execution-control library pair and replies the
// function's result unchanged.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "pexar/daemon/method_handlers.hpp"
#include "pexar2/exectl.h"
#include "pexar2/exectl_wlist.h"

namespace pexar::daemon {
namespace {

// What a method replies when its argument cannot become a C string (a text with
// a NUL byte, which a conforming bus never delivers): the library's own answer to
// an invalid argument. The library is not called.
constexpr std::int32_t kInvalidArgument = -EINVAL;

bool passable(const std::string& text) { return text.find('\0') == std::string::npos; }

// A counted array of C strings lent to the library for one call: `count`
// pointers, no terminating NULL entry; NULL for an empty list.
class CStringArray {
 public:
  explicit CStringArray(const std::vector<std::string>& texts) : texts_(texts) {
    pointers_.reserve(texts_.size());
    for (auto& t : texts_) pointers_.push_back(t.data());
  }
  bool passable() const {
    if (texts_.size() > static_cast<std::size_t>(INT_MAX)) return false;
    for (const auto& t : texts_)
      if (!daemon::passable(t)) return false;
    return true;
  }
  char** data() { return pointers_.empty() ? nullptr : pointers_.data(); }
  int count() const { return static_cast<int>(pointers_.size()); }

 private:
  std::vector<std::string> texts_;  // the copies the pointers point into
  std::vector<char*> pointers_;
};

// Lends the path argument to `call`; a path that cannot be lent is refused.
template <class Call>
ReplyValue with_path(CallContext& ctx, Call call) {
  const std::string& path = ctx.text(0);
  if (!passable(path)) {
    ctx.log_error("path holds a NUL byte");
    return kInvalidArgument;
  }
  return static_cast<std::int32_t>(call(path.c_str()));
}

// Lends the path-list argument to `call` as a counted array.
template <class Call>
ReplyValue with_paths(CallContext& ctx, Call call) {
  CStringArray paths(ctx.texts(0));
  if (!paths.passable()) {
    ctx.log_error("path list cannot be handed over");
    return kInvalidArgument;
  }
  return static_cast<std::int32_t>(call(paths.data(), paths.count()));
}

template <int (*Fn)(const char*)>
ReplyValue single_path(CallContext& ctx) {
  return with_path(ctx, Fn);
}

template <int (*Fn)(char**, int)>
ReplyValue path_list(CallContext& ctx) {
  return with_paths(ctx, Fn);
}

}  // namespace

ReplyValue handle_exectl_xattr_set(CallContext& ctx) { return single_path<exectl_xattr_set>(ctx); }
ReplyValue handle_exectl_xattr_multi_set(CallContext& ctx) { return path_list<exectl_xattr_multi_set>(ctx); }
ReplyValue handle_exectl_xattr_set_for_dir(CallContext& ctx) { return single_path<exectl_xattr_set_for_dir>(ctx); }
ReplyValue handle_exectl_xattr_clear(CallContext& ctx) { return single_path<exectl_xattr_clear>(ctx); }
ReplyValue handle_exectl_xattr_multi_clear(CallContext& ctx) { return path_list<exectl_xattr_multi_clear>(ctx); }
ReplyValue handle_exectl_xattr_clear_for_dir(CallContext& ctx) {
  return single_path<exectl_xattr_clear_for_dir>(ctx);
}
ReplyValue handle_exectl_wlist_add(CallContext& ctx) { return single_path<exectl_wlist_add>(ctx); }
ReplyValue handle_exectl_wlist_multi_add(CallContext& ctx) { return path_list<exectl_wlist_multi_add>(ctx); }
ReplyValue handle_exectl_wlist_add_by_dir(CallContext& ctx) { return single_path<exectl_wlist_add_by_dir>(ctx); }
ReplyValue handle_exectl_wlist_update(CallContext& ctx) { return single_path<exectl_wlist_update>(ctx); }
ReplyValue handle_exectl_wlist_multi_update(CallContext& ctx) { return path_list<exectl_wlist_multi_update>(ctx); }
ReplyValue handle_exectl_wlist_update_by_dir(CallContext& ctx) {
  return single_path<exectl_wlist_update_by_dir>(ctx);
}
ReplyValue handle_exectl_wlist_delete(CallContext& ctx) { return single_path<exectl_wlist_delete>(ctx); }
ReplyValue handle_exectl_wlist_multi_delete(CallContext& ctx) { return path_list<exectl_wlist_multi_delete>(ctx); }
ReplyValue handle_exectl_wlist_delete_by_dir(CallContext& ctx) {
  return single_path<exectl_wlist_delete_by_dir>(ctx);
}

ReplyValue handle_exectl_wlist_change_status(CallContext& ctx) {
  return with_path(ctx, [&](const char* path) { return exectl_wlist_change_status(path, ctx.int32(1)); });
}

ReplyValue handle_exectl_wlist_multi_change_status(CallContext& ctx) {
  return with_paths(ctx, [&](char** paths, int count) {
    return exectl_wlist_multi_change_status(paths, count, ctx.int32(1));
  });
}

}  // namespace pexar::daemon
