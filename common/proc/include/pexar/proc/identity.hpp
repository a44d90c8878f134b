// Which program a process runs, read through one open /proc/<pid> directory.
//
// Every read about one process goes through the same directory handle, so all
// answers come from the process that was opened: once that process has exited,
// reads fail instead of reaching a later process that got the same pid. The
// process's start time is recorded when the directory is opened; `still_same()`
// tells whether the process is still alive and unchanged, so callers can refuse
// when it was replaced while they checked it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>

namespace pexar::proc {

// The trusted programs: the display manager, the platform's six box-management
// tools and its file manager under its two names. A shell or interpreter running
// one of them as a script is refused outright.
inline constexpr std::array<std::string_view, 9> kTrustedPrograms = {
    "/usr/sbin/lightdm",   "/usr/bin/box-sm-tool", "/usr/bin/box-admin",
    "/usr/bin/box-settings", "/usr/bin/box-monitor", "/usr/sbin/boxd",
    "/usr/sbin/box-manager", "/usr/bin/ferun",       "/usr/bin/ferun-qt-desktop",
};

// Shells and interpreters whose script argument names the program they run.
inline constexpr std::array<std::string_view, 10> kInterpreters = {
    "/bin/sh",   "/usr/bin/sh",   "/bin/bash",  "/usr/bin/bash",    "/bin/dash",
    "/usr/bin/dash", "/bin/rbash", "/usr/bin/rbash", "/usr/bin/python3", "/usr/bin/python3.11",
};

bool is_trusted_program(std::string_view path);
bool is_interpreter(std::string_view path);

// One socket a process holds: its inode number and the descriptor's number.
struct HeldSocket {
  std::uint64_t inode = 0;
  int descriptor = -1;
  friend bool operator==(const HeldSocket&, const HeldSocket&) = default;
};

// One file a process maps: the kernel's name for it, whether any of its mappings
// of it is executable, and the address range ("start-end") of one of them, which
// names its entry below "map_files".
struct MappedFile {
  std::string path;
  bool executable = false;
  std::string range;
  friend bool operator==(const MappedFile&, const MappedFile&) = default;
};

// Descriptors of one process read at most, so that a caller cannot make a check
// arbitrarily long.
inline constexpr std::size_t kMaxScannedDescriptors = 65536;

// The fields of a /proc/<pid>/status text that tell whether another process holds
// this one: its state letter ("State:"; 'T' stopped, 't' stopped by a tracer, 'Z'
// a zombie), the process tracing it ("TracerPid:", 0: none), its seccomp mode
// ("Seccomp:", 2: under a system call filter) and its effective user id.
struct ProcessStatus {
  char state = '?';
  std::uint32_t tracer_pid = 0;
  int seccomp = 0;
  std::uint32_t effective_uid = 0;
  friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};
// Nothing when one of the four fields is missing or malformed.
std::optional<ProcessStatus> parse_process_status(std::string_view status);

class ProcessDir {
 public:
  // Opens /proc/<pid> and records the process's start time.
  static Result<ProcessDir> open(pid_t pid);
  // The calling process (its real pid, not /proc/self, so that checks compare alike).
  static Result<ProcessDir> self();
  // A directory laid out like /proc/<pid> (tests build such trees by hand).
  static Result<ProcessDir> open_path(const std::string& dir, pid_t pid);

  ProcessDir(ProcessDir&& o) noexcept;
  ProcessDir& operator=(ProcessDir&& o) noexcept;
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;
  ~ProcessDir();

  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }
  // Start time in clock ticks since boot, as recorded at open.
  std::uint64_t start_time() const { return start_time_; }

  // True while the opened process is alive and its start time is unchanged.
  bool still_same() const;
  // True while the opened process has not ended (or, ended, not yet been reaped):
  // one lookup below the directory, without reading any entry. For a directory
  // of /proc this answers what still_same() does: the open directory stays bound
  // to the process it was opened for, never to a later one given the same pid,
  // and a process keeps its start time for life (also across an exec), so only
  // its end can change the answer.
  bool alive() const;

  // Whole content of the entry `name` below the directory (for example "environ",
  // "cmdline"); an operating-system error on failure.
  Result<std::string> read(const char* name) const;
  // Target of the link `name` below the directory (for example "exe", "ns/pid").
  Result<std::string> read_link(const char* name) const;
  // 0 when the entry's status can be obtained, else the errno.
  int stat_entry(const char* name) const;

  // The sockets among the process's open descriptors (its "fd" directory), in
  // descriptor order; the listing stops once `at_most` sockets are found. A
  // descriptor closed while the list is read is skipped. More than
  // kMaxScannedDescriptors descriptors fail with E2BIG.
  Result<std::vector<HeldSocket>> sockets(std::size_t at_most = kMaxScannedDescriptors) const;
  // Calls `each` with the sockets among the process's open descriptors, in
  // descriptor order, each right after its link was read, until `each` answers
  // false. A descriptor closed meanwhile is skipped; more than
  // kMaxScannedDescriptors descriptors fail with E2BIG.
  Result<void> for_each_socket(const std::function<bool(const HeldSocket&)>& each) const;
  // The descriptors whose link is `target` ("anon_inode:[eventpoll]", say), in
  // descriptor order; more than kMaxScannedDescriptors descriptors fail with
  // E2BIG.
  Result<std::vector<int>> descriptors_linked(std::string_view target) const;
  // A file an epoll instance watches, as the instance's fdinfo names it: the
  // file itself, not whatever its number holds by then.
  struct PolledFile {
    std::uint64_t inode = 0;
    dev_t device = 0;  // of its file system, as stat() gives st_dev
    friend bool operator==(const PolledFile&, const PolledFile&) = default;
  };
  // The files that the epoll instance under descriptor `descriptor` watches,
  // from its fdinfo (the kernel prints every entry, under the lock the
  // instance's owner takes to add or change a watch); an error when that
  // descriptor is no epoll instance.
  Result<std::vector<PolledFile>> polled_files(int descriptor) const;
  // Whether the epoll instance under descriptor `poll` watches the file that
  // descriptor `descriptor` holds now, added under that number, asked of the
  // kernel (kcmp). The kernel walks the instance's entries in order, under the
  // lock the instance's owner takes to add or change a watch, until it meets
  // one added under that number: up to one pass over all it watches. 1: it
  // does; 0: it does not; -errno where the kernel cannot tell (ENOSYS or
  // EOPNOTSUPP: no kcmp for epoll here; EBADF: either number holds nothing;
  // EINVAL: `poll` holds no epoll instance).
  int watches(int poll, int descriptor) const;
  // Whether the process holds descriptor `descriptor` close-on-exec, read from its
  // fdinfo and counted only while the descriptor is still the socket `inode`. A
  // socket a program opens itself through a bus library is close-on-exec; a
  // descriptor inherited across an exec is not (it would have been closed).
  bool close_on_exec(int descriptor, std::uint64_t inode) const;
  // The mount (its id) and inode of the file under descriptor `descriptor`, read
  // from its fdinfo, where the kernel names both without asking the file's file
  // system; nothing when that cannot be read or names no inode (before Linux
  // 5.14).
  struct FilePlace {
    std::uint64_t mount = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FilePlace&, const FilePlace&) = default;
  };
  std::optional<FilePlace> file_place(int descriptor) const;
  // The distinct files the process maps in any segment (its "maps"), as the kernel
  // names them; anonymous and pseudo mappings ("[vdso]") are left out.
  Result<std::vector<MappedFile>> mapped_files() const;
  // Whether the mapped file is an ELF object (a program or shared library), read
  // from its start through the process's "map_files" entry, which opens the very
  // file mapped (also a deleted or memory file). False for a file that is no
  // longer mapped and for anything but a regular file; an error when the entry
  // cannot be opened otherwise.
  Result<bool> maps_elf_object(const MappedFile& file) const;
  // The effective user id from the process's status.
  Result<std::uint32_t> effective_uid() const;
  // What the process's status says of who may be steering it (see ProcessStatus).
  Result<ProcessStatus> status() const;
  // The cgroup paths of the process (its "cgroup"), one "ID:CONTROLLERS:PATH" line
  // each.
  Result<std::string> cgroups() const { return read("cgroup"); }

 private:
  ProcessDir(pid_t pid, int fd, std::uint64_t start) : pid_(pid), fd_(fd), start_time_(start) {}
  pid_t pid_ = 0;
  int fd_ = -1;
  std::uint64_t start_time_ = 0;
};

// The effective user id of a /proc/<pid>/status text ("Uid:" line), or nothing.
std::optional<std::uint32_t> parse_effective_uid(std::string_view status);


// Start time (field 22) of a /proc/<pid>/stat text, or nothing when malformed.
std::optional<std::uint64_t> parse_start_time(std::string_view stat);

// The refusal when the process behind an opened directory ended, or was replaced
// by a later process with the same id, before its program path was read whole.
inline constexpr std::string_view kProcessChanged = "process changed while it was identified";

// The framework's path attribute (attr/zorv/path) of the process, exactly as read
// (invalid UTF-8 replaced), or nothing when it does not exist or cannot be read
// (the latter is logged at level 4).
std::optional<std::string> program_path_from_zorv_attr(const ProcessDir& dir);

// The second non-empty piece of the command line, or the empty text when there
// is none or the command line cannot be read (logged at level 4).
std::string program_path_from_cmdline(const ProcessDir& dir);

// Which program a process runs. `program` is the framework's path attribute when it
// is non-empty, else the target of the `exe` link: both are kept by the kernel.
// When that program is an interpreter, `script` is the script path read from its
// command line, which lives in memory the process itself can rewrite: it is a
// claim to record and log, never proof of what runs.
struct ProgramIdentity {
  std::string program;
  std::string script;
};

// The program identity ("error when get exe path by pid" when the `exe` link
// cannot be read); a script that names a trusted program is refused with
// PermissionDenied.
Result<ProgramIdentity> program_identity(const ProcessDir& dir);

// The program path of the process: the script of program_identity when there is
// one, else its program.
Result<std::string> exe_path_of_pid(const ProcessDir& dir);
Result<std::string> exe_path_of_pid(std::uint32_t pid);

// The program path of the process as exe_path_of_pid reads it through `dir`,
// accepted only when the process is still the one opened once every read is
// done. For a process named by a caller (rather than the caller itself), so that
// its answer is never the path of another program.
Result<std::string> live_exe_path(const ProcessDir& dir);

// True when `path`, as the kernel names a mapped file, lies in one of the system
// library directories kSystemLibraryDirs (compared by whole components).
bool in_system_library_dir(std::string_view path);

// The directories whose files a trusted program may map executable besides its
// own program: where the dynamic loader and the distribution install shared
// libraries and their plugins. All are writable by root only.
inline constexpr std::array<std::string_view, 4> kSystemLibraryDirs = {"/lib", "/lib64", "/usr/lib", "/usr/lib64"};

}  // namespace pexar::proc
