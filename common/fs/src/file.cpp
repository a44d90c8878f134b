#include "pexar/fs/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace pexar::fs {
namespace {

using Fd = UniqueFd;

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

// Reads what is left of an open file, at most `max_size` bytes in all, into
// `out` after what it holds, straight into its storage: room for `expected`
// bytes (the size the file had when opened) and one more, so that a file that
// has not grown ends with one allocation and its end is seen by a read of 0.
template <class Buffer>
Result<void> read_rest_into(int fd, std::size_t max_size, std::size_t expected, Buffer& out) {
  const std::size_t start = out.size();
  std::size_t len = start;
  out.resize(start + std::min(expected, max_size) + 1);
  for (;;) {
    if (len == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() - start, 65536));
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(start);
      return Error::os(errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len - start > max_size) {
      out.resize(start);
      return Error::os(EFBIG);
    }
  }
  out.resize(len);
  return ok();
}

Result<std::string> read_rest(int fd, std::size_t max_size, std::size_t expected) {
  std::string out;
  auto read = read_rest_into(fd, max_size, expected, out);
  if (!read) return std::move(read).error();
  return out;
}

// Opens a file for read_file: nonblocking, and only a regular file within
// `max_size` (its size in `size`).
Result<Fd> open_for_read(const std::string& path, Follow follow, std::size_t max_size, std::size_t& size) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow == Follow::No ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
  if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular_error();
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_size) return Error::os(EFBIG);
  size = static_cast<std::size_t>(st.st_size);
  return fd;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : errno;
}

std::string atomic_temp_prefix(std::string_view base) { return "." + std::string(base) + ".tmp-"; }

bool is_file_or_atomic_temp(std::string_view path, std::string_view file) {
  if (path == file) return true;
  const auto slash = file.rfind('/');
  const std::string_view dir = file.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  const std::string prefix = std::string(dir) + atomic_temp_prefix(file.substr(dir.size()));
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
         path.find('/', prefix.size()) == std::string_view::npos;
}

namespace {

// The named temporary of the fallback path, created exclusively in `dirfd`.
Expected<std::pair<int, std::string>, int> create_named_temp(int dirfd, const std::string& base, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = atomic_temp_prefix(base) + random_suffix();
    int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<int, std::string>(fd, std::move(tmp));
    if (errno != EEXIST) return unexpected(errno);
  }
  return unexpected(EEXIST);
}

// Gives the anonymous file `fd` the fresh name `tmp` in `dirfd`. Through the
// process's own fd link first (no privilege needed), then by the descriptor itself
// (needs CAP_DAC_READ_SEARCH) when /proc is not there.
int link_anonymous(int fd, int dirfd, const std::string& tmp) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dirfd, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  if (::linkat(fd, "", dirfd, tmp.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

Result<void> write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode) {
  std::string dir, base;
  split(path, dir, base);
  if (base.empty() || base == "." || base == "..") return Error::os(EISDIR);

  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0) return Error::os(errno);
  return write_file_atomic_at(dirfd.get(), base, data, new_mode);
}

Result<void> write_file_atomic_at(int dirfd, const std::string& base, std::string_view data, mode_t new_mode) {
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) return Error::os(EINVAL);
  // The old file, looked at without following a link: its mode and owner carry over.
  struct stat old {};
  bool had_old = false;
  if (::fstatat(dirfd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode)) return Error::os(ELOOP);
    if (S_ISDIR(old.st_mode)) return Error::os(EISDIR);
    // A device, FIFO or socket is never replaced by a regular file.
    if (!S_ISREG(old.st_mode)) return not_regular_error();
    had_old = true;
  } else if (errno != ENOENT) {
    return Error::os(errno);
  }
  const mode_t create_mode = had_old ? 0600 : new_mode;

  // The new content is written into a file without a name, so a crash while it is
  // written leaves nothing behind. Only when it is complete does it get a name: a
  // fresh temporary one, then renamed over the target (a link cannot replace an
  // existing name). A crash between the two steps can leave that one temporary
  // name; remove_stale_temporaries clears it. Where the file system has no
  // unnamed files, the temporary is named from the start.
  Fd fd(::openat(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, create_mode));
  std::string tmp;
  const bool anonymous = fd.get() >= 0;
  if (!anonymous) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return Error::os(errno);
    auto named = create_named_temp(dirfd, base, create_mode);
    if (!named) return Error::os(named.error());
    fd.reset(named->first);
    tmp = std::move(named->second);
  }

  auto fail = [&](int err) -> Result<void> {
    if (!tmp.empty()) ::unlinkat(dirfd, tmp.c_str(), 0);
    return Error::os(err);
  };
  if (had_old) {
    // Owner first: a chown clears set-id bits, the chmod after it restores them.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail(errno);
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (int err = write_all(fd.get(), data)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (anonymous) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      tmp = atomic_temp_prefix(base) + random_suffix();
      err = link_anonymous(fd.get(), dirfd, tmp);
    }
    if (err != 0) {
      tmp.clear();
      return fail(err);
    }
  }
  if (fd.close() != 0) return fail(errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0) return fail(errno);
  // The rename itself is made durable with the directory (EINVAL: the file system
  // offers no flush for directories, so there is nothing that could fail).
  if (::fsync(dirfd) != 0 && errno != EINVAL) return Error::os(errno);
  return ok();
}

Result<void> write_file_in_place(const std::string& path, std::string_view data, InPlace how) {
  // Nonblocking open: a FIFO without a reader fails (ENXIO) instead of waiting.
  int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (how.create ? O_CREAT : 0) |
              (how.regular_only ? O_NONBLOCK : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, kDefaultFileMode));
  if (fd.get() < 0) return Error::os(errno);
  if (how.regular_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
    if (!S_ISREG(st.st_mode)) return not_regular_error();
    // Back to blocking writes, so a busy file system cannot cut a write short.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return Error::os(errno);
    if (::ftruncate(fd.get(), 0) != 0) return Error::os(errno);
  }
  if (int err = write_all(fd.get(), data)) return Error::os(err);
  if (int err = fd.close()) return Error::os(err);
  return ok();
}

Error not_regular_error() { return Error::foreign("not a regular file"); }

Result<void> write_to_device(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return not_regular_error();
  if (int err = write_all(fd.get(), data)) return Error::os(err);
  if (fd.close() != 0) return Error::os(errno);
  return ok();
}

Result<std::string> resolve_links(const std::string& path) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return Error::os(errno);
    }
    if (!S_ISLNK(st.st_mode)) return at;
    if (hops == 40) return Error::os(ELOOP);
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
    if (n < 0) return Error::os(errno);
    if (static_cast<std::size_t>(n) == link.size()) return Error::os(ENAMETOOLONG);  // it grew meanwhile
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return Error::os(ENOENT);
    if (link.front() != '/') {
      std::string dir, base;
      split(at, dir, base);
      link = (dir == "/" ? std::string() : dir) + "/" + link;
    }
    at = std::move(link);
  }
}

Result<std::string> read_file(const std::string& path, Follow follow, std::size_t max_size) {
  // Nonblocking open and a type test before the first read: a FIFO or a device
  // never holds a reader.
  std::size_t size = 0;
  auto fd = open_for_read(path, follow, max_size, size);
  if (!fd) return std::move(fd).error();
  return read_rest(fd->get(), max_size, size);
}

Result<void> read_file_append(const std::string& path, std::vector<std::uint8_t>& out, Follow follow,
                              std::size_t max_size, const std::function<Result<void>(std::size_t size)>& admit) {
  std::size_t size = 0;
  auto fd = open_for_read(path, follow, max_size, size);
  if (!fd) return std::move(fd).error();
  if (admit)
    if (auto admitted = admit(size); !admitted) return std::move(admitted).error();
  return read_rest_into(fd->get(), max_size, size, out);
}

Result<std::string> read_regular_file_at(int dirfd, const std::string& name, Follow follow, std::size_t max_size) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow == Follow::No ? O_NOFOLLOW : 0);
  Fd fd(::openat(dirfd, name.c_str(), flags));
  if (fd.get() < 0) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
  if (!S_ISREG(st.st_mode)) return not_regular_error();
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return Error::os(EFBIG);
  return read_rest(fd.get(), max_size, static_cast<std::size_t>(st.st_size));
}

bool is_atomic_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kSuffix = 6;
  if (name.size() < 1 + 1 + kMark.size() + kSuffix || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffix);
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return name.substr(name.size() - kSuffix - kMark.size(), kMark.size()) == kMark;
}

std::size_t remove_stale_temporaries(const std::string& dir) {
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirfd.get() < 0) return 0;
  DIR* d = ::fdopendir(::dup(dirfd.get()));
  if (!d) return 0;
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!is_atomic_temp_name(e->d_name)) continue;
    struct stat st {};
    // Only plain files: a directory or a link of that name is not one of ours.
    if (::fstatat(dirfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirfd.get(), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pexar::fs
