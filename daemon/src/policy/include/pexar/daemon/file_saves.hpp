// The daemon's writes of scene and policy files. Every one of them goes through
// here: the file is replaced whole and atomically (fs::write_file_atomic) or
// removed, one write at a time in the whole process. So a write can be undone
// while it is still its file's last: the test and the undo run under the lock
// every write takes, and no other write of this process can come between them.
// The test is the file itself: the undo wants the file at the path to be the
// very one the write left, with the size and times the write left it with. The
// write's file is held open meanwhile (an O_PATH descriptor, which reads nothing
// and whose close never waits), so its inode number cannot pass to another file:
// every later replacement, by this process (each of its writes makes a new file)
// or by another program (the library's migration save, the daemon's offline
// commands, an administrator), or a removal, is seen. What is not seen is a
// rewrite in place by another program that leaves the same size within one tick
// of the file system's clock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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
  fs::UniqueFd written;               // the file this write left, held (O_PATH)
  struct stat left {};                // that file as this write left it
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
// Undoes `writes`, all of them or none: only when each file is still the very
// one its write left (see above); then, in the order given, each file gets back
// what its write replaced (a file there was none of is removed). A kill between
// two files leaves the first ones put back and the rest as written: name first
// the file that claims what the others hold (a scene before its policy file), so
// that what a kill leaves never claims what the others do not hold. Fails with
// the error of the first file that could not be put back (those after it stay
// as they were).
Result<Undo> undo_writes(const std::vector<FileWrite>& writes);

}  // namespace pexar::daemon
