// Stand-in for libpexar2_exectl: execution-control objects and the
// execution-control attribute of files.
//
// Journal (one line per call, see standin.hpp), library name "libpexar2_exectl":
//   exectl_xattr_set <path>                  exectl_xattr_clear <path>
//   exectl_xattr_set_for_dir <dir>           exectl_xattr_clear_for_dir <dir>
//   exectl_xattr_multi_set <count> <path>... exectl_xattr_multi_clear <count> <path>...
//   exectl_xattr_get <path>
//   exectl_objs_free <number of nodes>       exectl_obj_free <path> <hash>
// A NULL text or array is journaled as (null).
//
// Scripted results (results/<function>): a nonzero value is returned without any
// change; exectl_xattr_get still stores the attribute text when the file has one,
// so a caller can see a text together with a failure.
//
// The attributes live in state/exectl_xattrs (format in store.hpp), not on the
// files: the value recorded for a file is the SHA-256 of its content when the
// attribute was set.
#include <cerrno>
#include <cstdlib>

#include "pexar2/exectl.h"
#include "standin/standin.hpp"
#include "store.hpp"

#define EXECTL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace exectl_standin;

namespace {

constexpr std::string_view kLib = "libpexar2_exectl";

int set_one(std::vector<Attr>& attrs, const std::optional<std::string>& path) {
  if (!path || !valid_path(path->c_str())) return -EINVAL;
  FileFacts facts;
  if (int r = inspect_file(*path, facts)) return r;
  for (auto& a : attrs)
    if (a.path == *path) {
      a.value = facts.hash;
      return 0;
    }
  attrs.push_back({*path, facts.hash});
  return 0;
}

int clear_one(std::vector<Attr>& attrs, const std::optional<std::string>& path) {
  if (!path || !valid_path(path->c_str())) return -EINVAL;
  return std::erase_if(attrs, [&](const Attr& a) { return a.path == *path; }) ? 0 : -ENODATA;
}

template <class One>
int single(std::string_view function, const char* path, One one) {
  if (int s = begin_call(kLib, function, {text_arg(path)})) return s;
  if (!valid_path(path)) return -EINVAL;
  return update_rows<Attr>([&](std::vector<Attr>& attrs) { return one(attrs, std::string(path)); });
}

template <class One>
int multi(std::string_view function, char** paths, int count, One one) {
  if (int s = begin_call(kLib, function, array_args(paths, count))) return s;
  if (!valid_array(paths, count)) return -EINVAL;
  auto elements = array_elements(paths, count);
  return update_rows<Attr>([&](std::vector<Attr>& attrs) {
    return count_failures(elements, [&](const auto& p) { return one(attrs, p); });
  });
}

}  // namespace

EXECTL_EXPORT void exectl_objs_free(struct exectl_objs** head) {
  size_t nodes = 0;
  for (auto* n = head ? *head : nullptr; n; n = n->next) ++nodes;
  standin::journal(kLib, "exectl_objs_free", {head ? std::to_string(nodes) : std::string(kNullText)});
  if (!head) return;
  for (auto* n = *head; n;) {
    auto* next = n->next;
    std::free(n->obj.path);
    std::free(n->obj.hash);
    std::free(n);
    n = next;
  }
  *head = nullptr;
}

EXECTL_EXPORT void exectl_obj_free(struct exectl_obj* obj) {
  if (!obj) {
    standin::journal(kLib, "exectl_obj_free", {std::string(kNullText)});
    return;
  }
  standin::journal(kLib, "exectl_obj_free", {text_arg(obj->path), text_arg(obj->hash)});
  std::free(obj->path);
  std::free(obj->hash);
  obj->path = nullptr;
  obj->hash = nullptr;
}

EXECTL_EXPORT int exectl_xattr_set(const char* path) {
  return single("exectl_xattr_set", path, set_one);
}

EXECTL_EXPORT int exectl_xattr_multi_set(char** paths, int count) {
  return multi("exectl_xattr_multi_set", paths, count, set_one);
}

EXECTL_EXPORT int exectl_xattr_set_for_dir(const char* dir) {
  if (int s = begin_call(kLib, "exectl_xattr_set_for_dir", {text_arg(dir)})) return s;
  if (!valid_path(dir)) return -EINVAL;
  std::vector<std::string> files;
  if (int r = regular_files_below(dir, files)) return r;
  return update_rows<Attr>([&](std::vector<Attr>& attrs) {
    return count_failures(files, [&](const std::string& f) { return set_one(attrs, f); });
  });
}

EXECTL_EXPORT int exectl_xattr_clear(const char* path) {
  return single("exectl_xattr_clear", path, clear_one);
}

EXECTL_EXPORT int exectl_xattr_multi_clear(char** paths, int count) {
  return multi("exectl_xattr_multi_clear", paths, count, clear_one);
}

EXECTL_EXPORT int exectl_xattr_clear_for_dir(const char* dir) {
  return single("exectl_xattr_clear_for_dir", dir, [](std::vector<Attr>& attrs, const std::string& d) {
    std::erase_if(attrs, [&](const Attr& a) { return below(a.path, d); });
    return 0;
  });
}

EXECTL_EXPORT int exectl_xattr_get(const char* path, char** value) {
  standin::journal(kLib, "exectl_xattr_get", {text_arg(path)});
  int scripted = standin::scripted("exectl_xattr_get", 0);
  auto result = [&](int natural) { return scripted ? scripted : natural; };
  if (!valid_path(path) || !value) return result(-EINVAL);
  auto attrs = read_rows<Attr>(Attr::kState);
  if (!attrs) return result(-EIO);
  for (const auto& a : *attrs)
    if (a.path == path) {
      *value = dup_text(a.value);
      return result(*value ? 0 : -ENOMEM);
    }
  return result(-ENODATA);
}
