/*
 * Runs every file write, removal and undo of the daemon through one process-wide mutex, so only
 * one runs at a time. save_file_keeping resolves the parent directory, reads the former content
 * without following a final link, writes the new content atomically, and records the written file
 * through an O_PATH descriptor and its stat. undo_writes later checks that every recorded file is
 * still exactly as its write left it before restoring any of them. It then writes back the former
 * content, or unlinks a file that had none.
 */
#include "pexar/daemon/file_saves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <pexar/log/syslog.hpp>

namespace pexar::daemon {
namespace {

// Taken by every write: one at a time in the process.
std::mutex g_writes;

// Only the directory part goes through realpath; the last component stays as given, so a final
// symbolic link is not followed. For "/f", dir is "/", prefix becomes "" and the result is "/f".
// If realpath fails, the path is returned unchanged.
std::string resolved(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return path;
  const std::string prefix(real);
  return (prefix == "/" ? "" : prefix) + path.substr(slash);
}

// Device, inode, size, mtime and ctime must all match to the nanosecond: a rewrite or attribute
// change after the save moves ctime, so the file counts as replaced.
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
  return fs::write_file_atomic(path, data, new_mode);
}

Result<std::optional<FileWrite>> save_file_keeping(const std::string& path, std::string_view data) {
  std::lock_guard lock(g_writes);
  FileWrite write;
  write.path = resolved(path);
  // ENOENT means the file did not exist, so an undo unlinks it. Any other read error leaves the
  // save undoable only in name, so it is reported below.
  auto former = fs::read_file(write.path, fs::Follow::No);
  std::string not_kept;
  if (former)
    write.before = std::move(*former);
  else if (former.error() != Error::os(ENOENT))
    not_kept = former.error().long_form();
  auto written = fs::write_file_atomic(write.path, data);
  if (!written) return std::move(written).error();
  if (not_kept.empty()) {
    // The O_PATH descriptor keeps the new inode alive, so its number cannot be reused by another
    // file before an undo compares it.
    write.written.reset(::open(write.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!write.written || ::fstat(write.written.get(), &write.left) != 0) not_kept = Error::os(errno).long_form();
  }
  if (!not_kept.empty()) {
    log::log_error("cannot keep the former content of " + log::escape_for_log(write.path) + " (" + not_kept +
                   "): its save cannot be undone");
    // The save itself succeeded; the empty optional only says it cannot be undone.
    return std::optional<FileWrite>();
  }
  return std::optional<FileWrite>(std::move(write));
}

Result<void> remove_file(const std::string& path) {
  std::lock_guard lock(g_writes);
  return unlink_file(path);
}

Result<Undo> undo_writes(const std::vector<FileWrite>& writes) {
  std::lock_guard lock(g_writes);
  for (const auto& write : writes) {
    // The write's file is held, so no other file has its inode number.
    struct stat now {};
    // All writes are checked before any is restored, so one superseded file stops the whole undo.
    if (!write.written || ::lstat(write.path.c_str(), &now) != 0 || !same_file(now, write.left))
      return Undo::Superseded;
  }
  for (const auto& write : writes) {
    auto put = write.before ? fs::write_file_atomic(write.path, *write.before) : unlink_file(write.path);
    if (!put) return std::move(put).error().context("failed to put back " + log::escape_for_log(write.path));
  }
  return Undo::Done;
}

}  // namespace pexar::daemon
