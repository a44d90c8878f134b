// The daemon's writes of scene and policy files. Every one of them goes through
// here: the file is replaced whole and atomically (fs::write_file_atomic) or
// removed, one write at a time in the whole process, and each file's writes are
// counted. So a write can be undone while it is still its file's last: the test
// and the undo run under the lock every write takes, and no other write of this
// process can come between them. A write by another program (the library's
// migration save, the daemon's offline commands, an administrator) is seen by
// the file itself: the undo also wants the file to be the very one the write
// left (same inode, size and times).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/fs/file.hpp>

namespace pexar::daemon {

// One write, as far as it can be undone.
struct FileWrite {
  std::string path;                   // the file, its directory resolved
  std::optional<std::string> before;  // what it replaced; nothing: there was no file
  std::uint64_t count = 0;            // the file's writes, this one included
  struct stat left {};                // the file as this write left it
};

// Replaces the file at `path` with `data` (a new file gets `new_mode` less the
// umask); the error of fs::write_file_atomic.
Result<void> save_file(const std::string& path, std::string_view data, mode_t new_mode = fs::kDefaultFileMode);
// The same, keeping what the write replaced so that it can be undone. A file
// that is there but cannot be read is still replaced; its write then cannot be
// undone, which a level-4 line says, and nothing comes back.
Result<std::optional<FileWrite>> save_file_keeping(const std::string& path, std::string_view data);
// Removes the file at `path`; the operating-system error when it cannot (ENOENT:
// there was none).
Result<void> remove_file(const std::string& path);

// What became of an undo.
enum class Undo {
  Done,        // every file holds again what its write replaced
  Superseded,  // a file was written again since (by this process or another): nothing changed
};
// Undoes `writes`, all of them or none: only when each is still its file's last
// write and its file is still as that write left it; then the last one first,
// each file gets back what its write replaced (a file there was none of is
// removed). Fails with the error of the first file that could not be put back
// (those after it in that order stay as they were).
Result<Undo> undo_writes(const std::vector<FileWrite>& writes);

}  // namespace pexar::daemon
