// Stand-in for libpexar2_exectl_wlist: the execution whitelist.
//
// Journal (one line per call, see standin.hpp), library name "libpexar2_exectl_wlist":
//   exectl_wlist_add <path>            exectl_wlist_multi_add <count> <path>...
//   exectl_wlist_add_by_dir <dir>      (the same shapes for update and delete)
//   exectl_wlist_change_status <path> <status>
//   exectl_wlist_multi_change_status <count> <path>... <status>
//   exectl_wlist_load_all              exectl_wlist_load <key>
//   exectl_wlist_load_by_path <path>   exectl_wlist_get_hash_by_path <path>
// A NULL text or array is journaled as (null).
//
// Scripted results (results/<function>): a nonzero value is returned without any
// change; a loader then hands nothing out. results/exectl_wlist_load_by_path.item,
// when present, holds one entry in the state format (store.hpp) that
// exectl_wlist_load_by_path hands out for any path (so a test can have it hand out
// an entry with a NULL path or hash).
//
// The whitelist lives in state/exectl_wlist (format in store.hpp); a test may
// write entries there directly, NULL texts included.
#include <cerrno>
#include <cstdlib>

#include "pexar2/exectl_wlist.h"
#include "standin/standin.hpp"
#include "store.hpp"

#define EXECTL_EXPORT extern "C" __attribute__((visibility("default")))

using namespace exectl_standin;

namespace {

// The library name that begins each journal line of this file.
constexpr std::string_view kLib = "libpexar2_exectl_wlist";
using Path = std::optional<std::string>;

// Linear search that returns the first entry whose path equals path exactly; an entry with a NULL
// path never matches, because an empty optional compares unequal to any string.
Item* find(std::vector<Item>& items, const std::string& path) {
  for (auto& item : items)
    if (item.fpath == path) return &item;
  return nullptr;
}

// The entry's fields are set only after inspect_file succeeds, so a failure leaves the entry as it
// was.
int refresh(Item& item) {
  FileFacts facts;
  if (int r = inspect_file(*item.fpath, facts)) return r;
  item.hash = facts.hash;
  item.dtype = EXECTL_DTYPE_SHA256;
  item.ftype = facts.ftype;
  return 0;
}

int add_one(std::vector<Item>& items, const Path& path) {
  if (!path || !valid_path(path->c_str())) return -EINVAL;
  // This check comes before the file is inspected, so a listed path gives -EEXIST even when the
  // file is gone.
  if (find(items, *path)) return -EEXIST;
  // Hash and types start empty and refresh fills them; a file that cannot be inspected is not
  // appended.
  Item item{*path, std::nullopt, 0, 0, EXECTL_STATUS_ENABLED};
  if (int r = refresh(item)) return r;
  items.push_back(std::move(item));
  return 0;
}

int update_one(std::vector<Item>& items, const Path& path) {
  if (!path || !valid_path(path->c_str())) return -EINVAL;
  Item* item = find(items, *path);
  return item ? refresh(*item) : -ENOENT;
}

int delete_one(std::vector<Item>& items, const Path& path) {
  if (!path || !valid_path(path->c_str())) return -EINVAL;
  // erase_if returns the number it removed, so every entry with this path goes, and only zero
  // matches gives -ENOENT.
  return std::erase_if(items, [&](const Item& i) { return i.fpath == *path; }) ? 0 : -ENOENT;
}

int change_status_one(std::vector<Item>& items, const Path& path, int status) {
  if (!path || !valid_path(path->c_str())) return -EINVAL;
  Item* item = find(items, *path);
  if (!item) return -ENOENT;
  item->status = status;
  return 0;
}

template <class One>
int single(std::string_view function, const char* path, std::vector<std::string> args, One one) {
  // A nonzero value from begin_call is returned before validation and before any state is read;
  // the caller supplies the journal arguments, so change_status can add its status.
  if (int s = begin_call(kLib, function, args)) return s;
  if (!valid_path(path)) return -EINVAL;
  return update_rows<Item>([&](std::vector<Item>& items) { return one(items, std::string(path)); });
}

template <class One>
int multi(std::string_view function, char** paths, int count, std::vector<std::string> args, One one) {
  if (int s = begin_call(kLib, function, args)) return s;
  // Only the array is checked here; one checks each element, so a bad element counts as one
  // failure and does not stop the whole call.
  if (!valid_array(paths, count)) return -EINVAL;
  auto elements = array_elements(paths, count);
  return update_rows<Item>([&](std::vector<Item>& items) {
    // All elements work on the same loaded rows, so a path given twice to multi_add fails the
    // second time with -EEXIST.
    return count_failures(elements, [&](const Path& p) { return one(items, p); });
  });
}

// Frees a partly built list without journaling, unlike exectl_objs_free.
void free_list(exectl_objs* head) {
  while (head) {
    auto* next = head->next;
    std::free(head->obj.path);
    std::free(head->obj.hash);
    std::free(head);
    head = next;
  }
}

int fill(exectl_obj& obj, const Item& item) {
  char* path = dup_text(item.fpath);
  char* hash = dup_text(item.hash);
  // A NULL source text gives a NULL copy and is not a failure; both copies are made before obj is
  // written, so on -ENOMEM obj is untouched.
  if ((item.fpath && !path) || (item.hash && !hash)) {
    std::free(path);
    std::free(hash);
    return -ENOMEM;
  }
  obj.path = path;
  obj.hash = hash;
  obj.ftype = item.ftype;
  obj.dtype = item.dtype;
  obj.status = item.status;
  return 0;
}

// Hands out the entries that `wanted` selects as a new list.
template <class Wanted>
int load_list(exectl_objs** head, Wanted wanted) {
  auto items = read_rows<Item>(Item::kState);
  if (!items) return -EIO;
  exectl_objs* first = nullptr;
  // tail points at the link to fill next, so nodes keep state order: for entries A, B, C it moves
  // from &first to &A->next to &B->next.
  exectl_objs** tail = &first;
  for (const auto& item : *items) {
    if (!wanted(item)) continue;
    // calloc leaves next and both texts NULL, so freeing a node whose fill failed releases no
    // stray pointer.
    auto* node = static_cast<exectl_objs*>(std::calloc(1, sizeof(exectl_objs)));
    if (!node || fill(node->obj, item) != 0) {
      std::free(node);
      free_list(first);
      return -ENOMEM;
    }
    *tail = node;
    tail = &node->next;
  }
  *head = first;
  return 0;
}

std::vector<std::string> with_status(std::vector<std::string> args, int status) {
  // The status becomes the last journal argument, after the path or the array.
  args.push_back(std::to_string(status));
  return args;
}

}  // namespace

EXECTL_EXPORT int exectl_wlist_add(const char* path) {
  return single("exectl_wlist_add", path, {text_arg(path)}, add_one);
}

EXECTL_EXPORT int exectl_wlist_multi_add(char** paths, int count) {
  return multi("exectl_wlist_multi_add", paths, count, array_args(paths, count), add_one);
}

EXECTL_EXPORT int exectl_wlist_add_by_dir(const char* dir) {
  if (int s = begin_call(kLib, "exectl_wlist_add_by_dir", {text_arg(dir)})) return s;
  if (!valid_path(dir)) return -EINVAL;
  std::vector<std::string> files;
  // Files are collected before the state is loaded; a failure here returns with nothing changed.
  if (int r = regular_files_below(dir, files)) return r;
  return update_rows<Item>([&](std::vector<Item>& items) {
    return count_failures(files, [&](const std::string& f) {
      Item* listed = find(items, f);
      // A listed file is refreshed, where add_one would fail with -EEXIST.
      return listed ? refresh(*listed) : add_one(items, f);
    });
  });
}

EXECTL_EXPORT int exectl_wlist_update(const char* path) {
  return single("exectl_wlist_update", path, {text_arg(path)}, update_one);
}

EXECTL_EXPORT int exectl_wlist_multi_update(char** paths, int count) {
  return multi("exectl_wlist_multi_update", paths, count, array_args(paths, count), update_one);
}

EXECTL_EXPORT int exectl_wlist_update_by_dir(const char* dir) {
  return single("exectl_wlist_update_by_dir", dir, {text_arg(dir)},
                [](std::vector<Item>& items, const std::string& d) {
                  int failed = 0;
                  for (auto& item : items)
                    if (item.fpath && below(*item.fpath, d) && refresh(item) != 0) ++failed;
                  return failed;
                });
}

EXECTL_EXPORT int exectl_wlist_delete(const char* path) {
  return single("exectl_wlist_delete", path, {text_arg(path)}, delete_one);
}

EXECTL_EXPORT int exectl_wlist_multi_delete(char** paths, int count) {
  return multi("exectl_wlist_multi_delete", paths, count, array_args(paths, count), delete_one);
}

EXECTL_EXPORT int exectl_wlist_delete_by_dir(const char* dir) {
  return single("exectl_wlist_delete_by_dir", dir, {text_arg(dir)},
                [](std::vector<Item>& items, const std::string& d) {
                  // Entries without a path are never removed.
                  std::erase_if(items, [&](const Item& i) { return i.fpath && below(*i.fpath, d); });
                  return 0;
                });
}

EXECTL_EXPORT int exectl_wlist_change_status(const char* path, int status) {
  return single("exectl_wlist_change_status", path, with_status({text_arg(path)}, status),
                [status](std::vector<Item>& items, const Path& p) {
                  return change_status_one(items, p, status);
                });
}

EXECTL_EXPORT int exectl_wlist_multi_change_status(char** paths, int count, int status) {
  return multi("exectl_wlist_multi_change_status", paths, count,
               with_status(array_args(paths, count), status),
               [status](std::vector<Item>& items, const Path& p) {
                 return change_status_one(items, p, status);
               });
}

EXECTL_EXPORT int exectl_wlist_load_all(struct exectl_objs** head) {
  std::vector<std::string> args;
  // The journal line has no argument unless head is NULL.
  if (!head) args.emplace_back(kNullText);
  if (int s = begin_call(kLib, "exectl_wlist_load_all", args)) return s;
  if (!head) return -EINVAL;
  return load_list(head, [](const Item&) { return true; });
}

EXECTL_EXPORT int exectl_wlist_load(const char* key, struct exectl_objs** head) {
  if (int s = begin_call(kLib, "exectl_wlist_load", {text_arg(key)})) return s;
  if (!key || !head) return -EINVAL;
  std::string k(key);
  return load_list(head, [&](const Item& item) {
    // hash is compared as an optional, so an entry without a hash never matches the key.
    return (item.fpath && below(*item.fpath, k)) || item.hash == k;
  });
}

EXECTL_EXPORT int exectl_wlist_load_by_path(const char* path, struct exectl_obj* obj) {
  if (int s = begin_call(kLib, "exectl_wlist_load_by_path", {text_arg(path)})) return s;
  if (!path || !obj) return -EINVAL;
  // A scripted item replaces the lookup in state, so the path is not matched; trailing newlines
  // are dropped before parsing, and a malformed item gives -EIO.
  if (auto scripted = standin::scripted_text("exectl_wlist_load_by_path.item")) {
    while (!scripted->empty() && scripted->back() == '\n') scripted->pop_back();
    auto fields = parse_fields(*scripted);
    auto item = fields ? Item::parse(*fields) : std::nullopt;
    return item ? fill(*obj, *item) : -EIO;
  }
  auto items = read_rows<Item>(Item::kState);
  if (!items) return -EIO;
  Item* item = find(*items, path);
  return item ? fill(*obj, *item) : -ENOENT;
}

EXECTL_EXPORT char* exectl_wlist_get_hash_by_path(const char* path) {
  standin::journal(kLib, "exectl_wlist_get_hash_by_path", {text_arg(path)});
  // There is no begin_call here, so no scripted result applies; a NULL path and unreadable state
  // both give NULL.
  if (!path) return nullptr;
  auto items = read_rows<Item>(Item::kState);
  if (!items) return nullptr;
  Item* item = find(*items, path);
  if (!item || !item->hash) return nullptr;
  // Each thread has its own held string: the returned pointer stays valid until this thread calls
  // again, and calls from other threads do not overwrite it.
  thread_local std::string held;
  held = *item->hash;
  return held.data();
}
