#include "pexar/daemon/file_saves.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <pexar/log/syslog.hpp>

namespace pexar::daemon {
namespace {

std::mutex g_writes;
// Guarded by g_writes: the writes of each file, by its path with its directory
// resolved, so that two spellings of one file count as one.
std::unordered_map<std::string, std::uint64_t> g_counts;

std::string resolved(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return path;
  const std::string prefix(real);
  return (prefix == "/" ? "" : prefix) + path.substr(slash);
}

std::uint64_t count_write(const std::string& key) { return ++g_counts[key]; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<void> unlink_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::os(errno);
  return ok();
}

}  // namespace

Result<void> save_file(const std::string& path, std::string_view data, mode_t new_mode) {
  std::lock_guard lock(g_writes);
  auto written = fs::write_file_atomic(path, data, new_mode);
  // Counted even when it failed: a failure after the rename has changed the file.
  count_write(resolved(path));
  return written;
}

Result<std::optional<FileWrite>> save_file_keeping(const std::string& path, std::string_view data) {
  std::lock_guard lock(g_writes);
  FileWrite write;
  write.path = resolved(path);
  auto former = fs::read_file(write.path, fs::Follow::No);
  std::string not_kept;
  if (former)
    write.before = std::move(*former);
  else if (former.error() != Error::os(ENOENT))
    not_kept = former.error().long_form();
  auto written = fs::write_file_atomic(write.path, data);
  write.count = count_write(write.path);
  if (!written) return std::move(written).error();
  if (not_kept.empty() && ::lstat(write.path.c_str(), &write.left) != 0) not_kept = Error::os(errno).long_form();
  if (!not_kept.empty()) {
    log::log_error("cannot keep the former content of " + log::escape_for_log(write.path) + " (" + not_kept +
                   "): its save cannot be undone");
    return std::optional<FileWrite>();
  }
  return std::optional<FileWrite>(std::move(write));
}

Result<void> remove_file(const std::string& path) {
  std::lock_guard lock(g_writes);
  count_write(resolved(path));
  return unlink_file(path);
}

Result<Undo> undo_writes(const std::vector<FileWrite>& writes) {
  std::lock_guard lock(g_writes);
  for (const auto& write : writes) {
    struct stat now {};
    if (g_counts[write.path] != write.count || ::lstat(write.path.c_str(), &now) != 0 || !same_file(now, write.left))
      return Undo::Superseded;
  }
  for (auto write = writes.rbegin(); write != writes.rend(); ++write) {
    count_write(write->path);
    auto put = write->before ? fs::write_file_atomic(write->path, *write->before) : unlink_file(write->path);
    if (!put) return std::move(put).error().context("failed to put back " + log::escape_for_log(write->path));
  }
  return Undo::Done;
}

}  // namespace pexar::daemon
