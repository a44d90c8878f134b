// The execution whitelist and attribute change methods: each hands its arguments
// to one function of the execution-control library pair and replies the
// function's result unchanged. The function runs on a platform-call thread
// (platform_call.hpp); one that has not returned within its limit (exectl_limits:
// one file, or a directory or a list) gives kPlatformCallDidNotReturn, a failure
// like the library's own.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/platform_call.hpp"
#include "pexar2/exectl.h"
#include "pexar2/exectl_wlist.h"

namespace pexar::daemon {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_one_file_limit{kExectlCallLimit.count()};
std::atomic<std::chrono::milliseconds::rep> g_tree_limit{kExectlTreeCallLimit.count()};

// What a call works on, which sets how long it is waited for.
enum class Reach { OneFile, Tree };

std::chrono::milliseconds limit_for(Reach reach) {
  const ExectlLimits limits = exectl_limits();
  return reach == Reach::Tree ? limits.tree : limits.one_file;
}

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

std::int32_t call_exectl(const CallContext& ctx, std::string_view function, std::function<int()> call, Reach reach) {
  return call_platform(ctx.method.snake_name, function, std::move(call), limit_for(reach), ctx.caller_user())
      .value_or(kPlatformCallDidNotReturn);
}

// Lends a copy of the path argument to `call`; a path that cannot be lent is refused.
template <class Call>
ReplyValue with_path(CallContext& ctx, std::string_view function, Call call, Reach reach = Reach::OneFile) {
  const std::string& path = ctx.text(0);
  if (!passable(path)) {
    ctx.log_error("path holds a NUL byte");
    return kInvalidArgument;
  }
  return call_exectl(ctx, function, [path, call] { return call(path.c_str()); }, reach);
}

// Lends a copy of the path-list argument to `call` as a counted array.
template <class Call>
ReplyValue with_paths(CallContext& ctx, std::string_view function, Call call) {
  auto paths = std::make_shared<CStringArray>(ctx.texts(0));
  if (!paths->passable()) {
    ctx.log_error("path list cannot be handed over");
    return kInvalidArgument;
  }
  return call_exectl(ctx, function, [paths, call] { return call(paths->data(), paths->count()); }, Reach::Tree);
}

// A library function's symbol name, then the function.
#define SYMBOL(fn) #fn, fn

}  // namespace

void set_exectl_limits(const ExectlLimits& limits) {
  g_one_file_limit.store(limits.one_file.count(), std::memory_order_relaxed);
  g_tree_limit.store(limits.tree.count(), std::memory_order_relaxed);
}

ExectlLimits exectl_limits() {
  return {std::chrono::milliseconds(g_one_file_limit.load(std::memory_order_relaxed)),
          std::chrono::milliseconds(g_tree_limit.load(std::memory_order_relaxed))};
}

ReplyValue handle_exectl_xattr_set(CallContext& ctx) { return with_path(ctx, SYMBOL(exectl_xattr_set)); }
ReplyValue handle_exectl_xattr_multi_set(CallContext& ctx) { return with_paths(ctx, SYMBOL(exectl_xattr_multi_set)); }
ReplyValue handle_exectl_xattr_set_for_dir(CallContext& ctx) { return with_path(ctx, SYMBOL(exectl_xattr_set_for_dir), Reach::Tree); }
ReplyValue handle_exectl_xattr_clear(CallContext& ctx) { return with_path(ctx, SYMBOL(exectl_xattr_clear)); }
ReplyValue handle_exectl_xattr_multi_clear(CallContext& ctx) { return with_paths(ctx, SYMBOL(exectl_xattr_multi_clear)); }
ReplyValue handle_exectl_xattr_clear_for_dir(CallContext& ctx) {
  return with_path(ctx, SYMBOL(exectl_xattr_clear_for_dir), Reach::Tree);
}
ReplyValue handle_exectl_wlist_add(CallContext& ctx) { return with_path(ctx, SYMBOL(exectl_wlist_add)); }
ReplyValue handle_exectl_wlist_multi_add(CallContext& ctx) { return with_paths(ctx, SYMBOL(exectl_wlist_multi_add)); }
ReplyValue handle_exectl_wlist_add_by_dir(CallContext& ctx) { return with_path(ctx, SYMBOL(exectl_wlist_add_by_dir), Reach::Tree); }
ReplyValue handle_exectl_wlist_update(CallContext& ctx) { return with_path(ctx, SYMBOL(exectl_wlist_update)); }
ReplyValue handle_exectl_wlist_multi_update(CallContext& ctx) { return with_paths(ctx, SYMBOL(exectl_wlist_multi_update)); }
ReplyValue handle_exectl_wlist_update_by_dir(CallContext& ctx) {
  return with_path(ctx, SYMBOL(exectl_wlist_update_by_dir), Reach::Tree);
}
ReplyValue handle_exectl_wlist_delete(CallContext& ctx) { return with_path(ctx, SYMBOL(exectl_wlist_delete)); }
ReplyValue handle_exectl_wlist_multi_delete(CallContext& ctx) { return with_paths(ctx, SYMBOL(exectl_wlist_multi_delete)); }
ReplyValue handle_exectl_wlist_delete_by_dir(CallContext& ctx) {
  return with_path(ctx, SYMBOL(exectl_wlist_delete_by_dir), Reach::Tree);
}

ReplyValue handle_exectl_wlist_change_status(CallContext& ctx) {
  const int status = ctx.int32(1);
  return with_path(ctx, "exectl_wlist_change_status",
                   [status](const char* path) { return exectl_wlist_change_status(path, status); });
}

ReplyValue handle_exectl_wlist_multi_change_status(CallContext& ctx) {
  const int status = ctx.int32(1);
  return with_paths(ctx, "exectl_wlist_multi_change_status", [status](char** paths, int count) {
    return exectl_wlist_multi_change_status(paths, count, status);
  });
}

}  // namespace pexar::daemon
