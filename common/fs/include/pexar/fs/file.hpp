// Whole-file reads and writes for the files pexar-scene keeps.
//
// Files the product owns (scene files, policy files, the configuration, merge
// output) are replaced whole: the new content goes to a temporary file in the
// same directory, is flushed to disk and then renamed over the target, so a crash
// or a second writer never leaves a half-written or mixed file. Kernel interface
// files (securityfs) and files another program watches in place are written in
// place instead. No function follows a symbolic link in the last component of the
// path it writes: a link there is refused (ELOOP), never written through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pexar/error/error.hpp>

namespace pexar::fs {

// The permission bits of a file created by the writers, before the umask.
inline constexpr mode_t kDefaultFileMode = 0666;

// The temporary file of write_file_atomic for a file named `base` is named this
// prefix plus six random letters or digits, in the same directory.
std::string atomic_temp_prefix(std::string_view base);
// True when `path` is `file` itself or a temporary name write_file_atomic uses
// (and, after a crash, may leave) for it.
bool is_file_or_atomic_temp(std::string_view path, std::string_view file);

// Replaces the file at `path` with `data`, atomically. An existing file keeps its
// permission bits and owner; a new one gets `new_mode` less the umask. Fails with
// the operating-system error: ELOOP when `path` is a symbolic link, the error of the
// failing step otherwise; on failure the old file is untouched and no temporary
// file is left behind. The write is complete only once the directory holding the
// new name is flushed: a failure there is a failed write (the new content may
// then already be in place, but is not known to be durable).
Result<void> write_file_atomic(const std::string& path, std::string_view data,
                               mode_t new_mode = kDefaultFileMode);

// Writes `data` into the file at `path` in place (truncate, then write), for
// kernel interface files and files that must keep their inode. With `create`, a
// missing file is created with kDefaultFileMode less the umask. Refuses a symbolic
// link (ELOOP). Fails with the operating-system error.
Result<void> write_file_in_place(const std::string& path, std::string_view data, bool create);

enum class Follow { Yes, No };

// Reads the whole file. With Follow::No a symbolic link in the last component is
// refused (ELOOP) in the same step that opens the file. A file larger than
// `max_size` bytes fails with EFBIG without being read whole.
Result<std::string> read_file(const std::string& path, Follow follow = Follow::Yes,
                              std::size_t max_size = SIZE_MAX);

// True when `path` exists (following symbolic links), as a metadata query answers.
bool exists(const std::string& path);

}  // namespace pexar::fs
