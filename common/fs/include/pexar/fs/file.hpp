// Whole-file reads and writes for the files pexar-scene keeps.
//
// Files the product owns (scene files, policy files, the configuration, merge
// output) are replaced whole: the new content goes to a temporary file in the
// same directory, is flushed to disk and then renamed over the target, so a crash
// or a second writer never leaves a half-written or mixed file. Kernel interface
// files (securityfs), devices and files another program watches in place are
// written in place instead. Reads open without blocking and take regular files
// of a bounded size only. No function follows a symbolic link in the last component of the
// path it writes: a link there is refused (ELOOP), never written through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>

namespace pexar::fs {

// An owned file descriptor, closed when it goes (-1: none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports the close's own error (data may surface there): 0 or errno.
  int close();

 private:
  int fd_;
};

// The permission bits of a file created by the writers, before the umask.
inline constexpr mode_t kDefaultFileMode = 0666;

// The temporary file of write_file_atomic for a file named `base` is named this
// prefix plus six random letters or digits, in the same directory.
std::string atomic_temp_prefix(std::string_view base);
// True when `path` is `file` itself or a temporary name write_file_atomic uses
// (and, after a crash, may leave) for it.
bool is_file_or_atomic_temp(std::string_view path, std::string_view file);

// True when `name` (a file name, no directory) has the form of those temporary
// names: a dot, the file name, ".tmp-" and six lower-case letters or digits.
bool is_atomic_temp_name(std::string_view name);
// Removes the temporary files that write_file_atomic may leave in `dir` after a
// crash (regular files whose name is_atomic_temp_name accepts; a link or a
// directory of such a name is left alone). Not recursive; returns how many went.
// Run it only while no writer of this product works in `dir`.
std::size_t remove_stale_temporaries(const std::string& dir);

// Replaces the file at `path` with `data`, atomically. An existing file keeps its
// permission bits and owner; a new one gets `new_mode` less the umask. Fails with
// the operating-system error: ELOOP when `path` is a symbolic link, EISDIR for a
// directory, not_regular_error() for a device, FIFO or socket, the error of the
// failing step otherwise; on failure the old file is untouched and no temporary
// file is left behind. The write is complete only once the directory holding the
// new name is flushed: a failure there is a failed write (the new content may
// then already be in place, but is not known to be durable). The new content is
// written into an unnamed file (O_TMPFILE) and only named once complete, so a
// crash leaves no temporary file except in the short step between naming and
// renaming.
Result<void> write_file_atomic(const std::string& path, std::string_view data,
                               mode_t new_mode = kDefaultFileMode);

// The same for the file `name` (one path component) of the directory open as
// `dirfd`: the temporary file, the rename and the flush all stay in that
// directory, whatever happens to the directory's own path meanwhile.
Result<void> write_file_atomic_at(int dirfd, const std::string& name, std::string_view data,
                                  mode_t new_mode = kDefaultFileMode);

struct InPlace {
  bool create = false;        // a missing file is created (kDefaultFileMode less the umask)
  bool regular_only = false;  // anything but a regular file is refused, before it is
                              // truncated; the open never waits for a FIFO's reader
};

// Writes `data` into the file at `path` in place (truncate, then write), for
// kernel interface files, devices and files that must keep their inode. Refuses a
// symbolic link (ELOOP). Fails with the operating-system error, or with
// not_regular_error() for `regular_only`.
Result<void> write_file_in_place(const std::string& path, std::string_view data, InPlace how);

// Writes `data` to the existing character device or FIFO at `path` (a terminal,
// a pipe, /dev/null), following links: it is opened for writing, neither created
// nor truncated, and anything else fails with not_regular_error(). The open
// waits for a FIFO's reader, as a shell redirection does.
Result<void> write_to_device(const std::string& path, std::string_view data);

// Follows the symbolic links at the end of `path` (relative targets against the
// link's directory, at most 40) and returns the path they lead to, which need not
// exist; a path that is no link is returned as is.
Result<std::string> resolve_links(const std::string& path);

// The error of a path that names a FIFO, a device, a socket or a directory where
// a regular file is wanted: "not a regular file".
Error not_regular_error();

// The size cap of read_file unless a caller gives its own: no file this product
// reads is near it (scene files are kilobytes).
inline constexpr std::size_t kMaxReadSize = 64u << 20;

enum class Follow { Yes, No };

// Reads the whole file. With Follow::No a symbolic link in the last component is
// refused (ELOOP) in the same step that opens the file. The open never blocks and
// only a regular file is read: a directory fails with EISDIR, a FIFO, a device or
// a socket with not_regular_error(). A file larger than `max_size` bytes fails with EFBIG
// without being read whole.
Result<std::string> read_file(const std::string& path, Follow follow = Follow::Yes,
                              std::size_t max_size = kMaxReadSize);
// The same, appended to what `out` holds: the file goes straight to its place
// in a buffer that carries a header before it (room made once, for the size the
// file has when it is opened). `admit`, when given, is asked with that size
// before any room is made, and its error ends the read. On a failure `out`
// keeps what it held.
Result<void> read_file_append(const std::string& path, std::vector<std::uint8_t>& out, Follow follow = Follow::Yes,
                              std::size_t max_size = kMaxReadSize,
                              const std::function<Result<void>(std::size_t size)>& admit = {});

// Reads the whole of a regular file, `name` relative to `dirfd` (AT_FDCWD for a
// plain path). The file is opened without blocking (a FIFO or a device never
// holds the call up) and looked at before anything is read: anything but a
// regular file fails with the foreign message "not a regular file", a file larger
// than `max_size` bytes with EFBIG. With Follow::No a symbolic link in the last
// component is refused (ELOOP).
Result<std::string> read_regular_file_at(int dirfd, const std::string& name, Follow follow,
                                         std::size_t max_size);

// True when `path` exists (following symbolic links), as a metadata query answers.
bool exists(const std::string& path);

}  // namespace pexar::fs
