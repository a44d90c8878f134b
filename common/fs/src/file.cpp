#include "pexar/fs/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pexar::fs {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's own error (data may surface there).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Splits a path into its directory (as usable by open) and file name.
void split(const std::string& path, std::string& dir, std::string& base) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

std::string random_suffix() {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
    for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 3);
  }
  static const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (unsigned char b : bytes) s.push_back(digits[b % 36]);
  return s;
}

}  // namespace

std::string atomic_temp_prefix(std::string_view base) { return "." + std::string(base) + ".tmp-"; }

bool is_file_or_atomic_temp(std::string_view path, std::string_view file) {
  if (path == file) return true;
  const auto slash = file.rfind('/');
  const std::string_view dir = file.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  const std::string prefix = std::string(dir) + atomic_temp_prefix(file.substr(dir.size()));
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
         path.find('/', prefix.size()) == std::string_view::npos;
}

Result<void> write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode) {
  std::string dir, base;
  split(path, dir, base);
  if (base.empty() || base == "." || base == "..") return Error::os(EISDIR);

  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return Error::os(errno);

  // The old file, looked at without following a link: its mode and owner carry over.
  struct stat old {};
  bool had_old = false;
  if (::fstatat(dirfd.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode)) return Error::os(ELOOP);
    if (S_ISDIR(old.st_mode)) return Error::os(EISDIR);
    had_old = true;
  } else if (errno != ENOENT) {
    return Error::os(errno);
  }

  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    tmp = atomic_temp_prefix(base) + random_suffix();
    fd.reset(::openat(dirfd.get(), tmp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      had_old ? 0600 : new_mode));
    if (fd.get() < 0 && errno != EEXIST) return Error::os(errno);
  }
  if (fd.get() < 0) return Error::os(EEXIST);

  auto fail = [&](int err) -> Result<void> {
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return Error::os(err);
  };
  if (had_old) {
    // Owner first: a chown clears set-id bits, the chmod after it restores them.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail(errno);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (int err = write_all(fd.get(), data)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::renameat(dirfd.get(), tmp.c_str(), dirfd.get(), base.c_str()) != 0) return fail(errno);
  // The rename itself is made durable with the directory (EINVAL: the file system
  // offers no flush for directories, so there is nothing that could fail).
  if (::fsync(dirfd.get()) != 0 && errno != EINVAL) return Error::os(errno);
  return ok();
}

Result<void> write_file_in_place(const std::string& path, std::string_view data, bool create) {
  int flags = O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  Fd fd(::open(path.c_str(), flags, kDefaultFileMode));
  if (fd.get() < 0) return Error::os(errno);
  if (int err = write_all(fd.get(), data)) return Error::os(err);
  if (fd.close() != 0) return Error::os(errno);
  return ok();
}

Result<std::string> read_file(const std::string& path, Follow follow, std::size_t max_size) {
  int flags = O_RDONLY | O_CLOEXEC | (follow == Follow::No ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return Error::os(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_size - out.size()) return Error::os(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pexar::fs
