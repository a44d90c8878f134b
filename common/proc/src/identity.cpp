#include "pexar/proc/identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <pexar/log/syslog.hpp>

#include "pexar/proc/utf8.hpp"

namespace pexar::proc {

bool is_trusted_program(std::string_view path) {
  return std::find(kTrustedPrograms.begin(), kTrustedPrograms.end(), path) != kTrustedPrograms.end();
}

bool is_interpreter(std::string_view path) {
  return std::find(kInterpreters.begin(), kInterpreters.end(), path) != kInterpreters.end();
}

namespace {

Result<std::string> read_at(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::os(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::os(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> read_start_time(int dirfd) {
  auto stat = read_at(dirfd, "stat");
  if (!stat) return std::nullopt;
  return parse_start_time(*stat);
}

}  // namespace

std::optional<std::uint64_t> parse_start_time(std::string_view stat) {
  // The command name (field 2) is in parentheses and may hold blanks or ')'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields from 3 on; the start time is field 22.
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    ++field;
    if (field == 22) {
      std::uint64_t v = 0;
      if (j == i) return std::nullopt;
      for (std::size_t k = i; k < j; ++k) {
        if (rest[k] < '0' || rest[k] > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(rest[k] - '0');
      }
      return v;
    }
    i = j;
  }
  return std::nullopt;
}

Result<ProcessDir> ProcessDir::open(pid_t pid) {
  if (pid <= 0) return Error::os(ESRCH);
  return open_path("/proc/" + std::to_string(pid), pid);
}

Result<ProcessDir> ProcessDir::open_path(const std::string& path, pid_t pid) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno);
  auto start = read_start_time(fd);
  if (!start) {
    ::close(fd);
    return Error::os(ESRCH);
  }
  return ProcessDir(pid, fd, *start);
}

Result<ProcessDir> ProcessDir::self() { return open(::getpid()); }

ProcessDir::ProcessDir(ProcessDir&& o) noexcept : pid_(o.pid_), fd_(o.fd_), start_time_(o.start_time_) {
  o.fd_ = -1;
}

ProcessDir& ProcessDir::operator=(ProcessDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = o.pid_;
    fd_ = o.fd_;
    start_time_ = o.start_time_;
    o.fd_ = -1;
  }
  return *this;
}

ProcessDir::~ProcessDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessDir::still_same() const {
  auto now = read_start_time(fd_);
  return now && *now == start_time_;
}

bool ProcessDir::alive() const {
  // A lookup below the directory of a process that has been reaped fails
  // (ENOENT, or ESRCH), also when the entry's name was looked up before.
  struct stat st;
  return ::fstatat(fd_, "stat", &st, 0) == 0;
}

Result<std::string> ProcessDir::read(const char* name) const { return read_at(fd_, name); }

Result<std::string> ProcessDir::read_link(const char* name) const {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(fd_, name, buf.data(), buf.size());
    if (n < 0) return Error::os(errno);
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

int ProcessDir::stat_entry(const char* name) const {
  struct stat st;
  return ::fstatat(fd_, name, &st, 0) == 0 ? 0 : errno;
}

namespace {

// "socket:[12345]" -> 12345.
std::optional<std::uint64_t> socket_inode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (target.size() <= kPrefix.size() + 1 || target.substr(0, kPrefix.size()) != kPrefix || target.back() != ']')
    return std::nullopt;
  std::uint64_t v = 0;
  for (char c : target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// The rest of the first line of a /proc text (a status or fdinfo text) that
// begins with `field` ("Uid:", "flags:"), blanks after the field name skipped;
// nothing when no line does.
std::optional<std::string_view> field_line(std::string_view text, std::string_view field) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.substr(0, field.size()) != field) continue;
    line.remove_prefix(field.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
  }
  return std::nullopt;
}

// A whole text of digits in base `base`, or nothing (empty, another byte, or
// more than 64 bits).
std::optional<std::uint64_t> parse_number(std::string_view text, unsigned base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    // Anything but a digit or a lower-case hexadecimal letter is no digit of
    // any base used here (a byte below '0' wraps to a large number).
    const unsigned digit =
        c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10) : static_cast<unsigned>(c - '0');
    if (digit >= base || v > (UINT64_MAX - digit) / base) return std::nullopt;
    v = v * base + digit;
  }
  return v;
}

// The value of field `field` ("flags:", "ino:") of an fdinfo text, in base
// `base`, or nothing when the field is missing or malformed.
std::optional<std::uint64_t> fdinfo_field(std::string_view info, std::string_view field, unsigned base) {
  auto line = field_line(info, field);
  if (!line) return std::nullopt;
  return parse_number(*line, base);
}

// Calls `each(descriptor, link)` for the descriptors of the descriptor
// directory `dir` below `at` (a "fd" directory) whose link is shorter than 64
// bytes (a socket's, an anonymous inode's; a path may be longer), in the order
// the kernel lists them (ascending), until `each` answers false. `budget` is the
// number of descriptors that may still be read. 0, or the errno of the failure
// (E2BIG once the budget is spent).
template <class Each>
int for_each_link(int at, const char* dir, std::size_t& budget, Each each) {
  int fds = ::openat(at, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return errno;
  DIR* d = ::fdopendir(fds);
  if (!d) {
    int e = errno;
    ::close(fds);
    return e;
  }
  int failure = 0;
  char target[64];
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      failure = errno;
      break;
    }
    if (e->d_name[0] == '.') continue;
    if (budget == 0) {
      failure = E2BIG;
      break;
    }
    --budget;
    ssize_t n = ::readlinkat(fds, e->d_name, target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) continue;  // closed meanwhile, or a long path
    if (!each(std::atoi(e->d_name), std::string_view(target, static_cast<std::size_t>(n)))) break;
  }
  ::closedir(d);
  return failure;
}

}  // namespace

Result<std::vector<HeldSocket>> ProcessDir::sockets(std::size_t at_most) const {
  std::vector<HeldSocket> out;
  std::size_t budget = kMaxScannedDescriptors;
  const int failure = for_each_link(fd_, "fd", budget, [&](int descriptor, std::string_view link) {
    if (auto inode = socket_inode(link)) out.push_back(HeldSocket{*inode, descriptor});
    return out.size() < at_most;
  });
  if (failure) return Error::os(failure);
  return out;
}

Result<void> ProcessDir::for_each_socket(const std::function<bool(const HeldSocket&)>& each) const {
  std::size_t budget = kMaxScannedDescriptors;
  const int failure = for_each_link(fd_, "fd", budget, [&](int descriptor, std::string_view link) {
    auto inode = socket_inode(link);
    return !inode || each(HeldSocket{*inode, descriptor});
  });
  if (failure) return Error::os(failure);
  return {};
}

Result<std::vector<int>> ProcessDir::descriptors_linked(std::string_view target) const {
  std::vector<int> out;
  std::size_t budget = kMaxScannedDescriptors;
  const int failure = for_each_link(fd_, "fd", budget, [&](int descriptor, std::string_view link) {
    if (link == target) out.push_back(descriptor);
    return true;
  });
  if (failure) return Error::os(failure);
  return out;
}

Result<std::vector<ProcessDir::PolledFile>> ProcessDir::polled_files(int descriptor) const {
  const std::string number = std::to_string(descriptor);
  auto link = read_link(("fd/" + number).c_str());
  if (!link) return std::move(link).error();
  if (*link != "anon_inode:[eventpoll]") return Error::message("descriptor " + number + " is no epoll instance");
  auto info = read(("fdinfo/" + number).c_str());
  if (!info) return std::move(info).error();
  // One line per file watched: "tfd: N events: E data: D  pos:P ino:I sdev:S",
  // the inode and the device in hexadecimal, the device as the kernel keeps it
  // (its major number above 20 bits of minor number).
  const Error unnamed = Error::message("an epoll instance's watch names no inode and device");
  std::vector<PolledFile> out;
  std::string_view rest = *info;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.substr(0, 4) != "tfd:") continue;
    const auto ino = line.find(" ino:");
    const auto sdev = line.find(" sdev:");
    if (ino == std::string_view::npos || sdev == std::string_view::npos) return unnamed;
    const std::string_view ino_hex = line.substr(ino + 5), sdev_hex = line.substr(sdev + 6);
    auto inode = parse_number(ino_hex.substr(0, ino_hex.find(' ')), 16);
    auto device = parse_number(sdev_hex.substr(0, sdev_hex.find(' ')), 16);
    if (!inode || !device) return unnamed;
    out.push_back(PolledFile{*inode, makedev(static_cast<unsigned>(*device >> 20),
                                             static_cast<unsigned>(*device & 0xfffff))});
  }
  return out;
}

int ProcessDir::watches(int poll, int descriptor) const {
  kcmp_epoll_slot slot{static_cast<std::uint32_t>(poll), static_cast<std::uint32_t>(descriptor), 0};
  // 0: the same file; 1 or 2: another file is watched under that number (the
  // two ordered); ENOENT: none is.
  const long order = ::syscall(SYS_kcmp, pid_, pid_, KCMP_EPOLL_TFD, static_cast<unsigned long>(descriptor),
                               reinterpret_cast<unsigned long>(&slot));
  if (order >= 0) return order == 0 ? 1 : 0;
  return errno == ENOENT ? 0 : -errno;
}

std::optional<std::uint32_t> parse_effective_uid(std::string_view status) {
  auto line = field_line(status, "Uid:");
  if (!line) return std::nullopt;
  // Real, effective, saved and file-system ids; the second one.
  for (int field = 0; field < 2; ++field) {
    while (!line->empty() && (line->front() == ' ' || line->front() == '\t')) line->remove_prefix(1);
    std::size_t digits = 0;
    std::uint64_t v = 0;
    while (digits < line->size() && (*line)[digits] >= '0' && (*line)[digits] <= '9' && v <= UINT32_MAX)
      v = v * 10 + static_cast<std::uint64_t>((*line)[digits++] - '0');
    if (digits == 0 || v > UINT32_MAX) return std::nullopt;
    if (field == 1) return static_cast<std::uint32_t>(v);
    line->remove_prefix(digits);
  }
  return std::nullopt;
}

std::optional<ProcessStatus> parse_process_status(std::string_view status) {
  ProcessStatus out;
  auto state = field_line(status, "State:");
  auto tracer = field_line(status, "TracerPid:");
  auto seccomp = field_line(status, "Seccomp:");
  auto uid = parse_effective_uid(status);
  if (!state || state->empty() || !tracer || !seccomp || !uid) return std::nullopt;
  auto tracer_pid = parse_number(*tracer, 10);
  auto mode = parse_number(*seccomp, 10);
  if (!tracer_pid || *tracer_pid > UINT32_MAX || !mode || *mode > 2) return std::nullopt;
  out.state = state->front();
  out.tracer_pid = static_cast<std::uint32_t>(*tracer_pid);
  out.seccomp = static_cast<int>(*mode);
  out.effective_uid = *uid;
  return out;
}

Result<ProcessStatus> ProcessDir::status() const {
  auto text = read("status");
  if (!text) return std::move(text).error();
  auto parsed = parse_process_status(*text);
  if (!parsed) return Error::os(EPROTO);
  return *parsed;
}

Result<std::uint32_t> ProcessDir::effective_uid() const {
  auto status = read("status");
  if (!status) return std::move(status).error();
  auto uid = parse_effective_uid(*status);
  if (!uid) return Error::os(EPROTO);
  return *uid;
}

bool ProcessDir::close_on_exec(int descriptor, std::uint64_t inode) const {
  const std::string number = std::to_string(descriptor);
  auto info = read(("fdinfo/" + number).c_str());
  if (!info) return false;
  auto flags = fdinfo_field(*info, "flags:", 8);
  if (!flags || (*flags & O_CLOEXEC) == 0) return false;
  // The kernel names the file's inode beside the flags (since Linux 5.14): both
  // describe one and the same file.
  if (auto ino = fdinfo_field(*info, "ino:", 10)) return *ino == inode;
  // Else the link, read after the flags: the descriptor was not closed and
  // reused meanwhile.
  auto target = read_link(("fd/" + number).c_str());
  return target && socket_inode(*target) == inode;
}

std::optional<ProcessDir::FilePlace> ProcessDir::file_place(int descriptor) const {
  auto info = read(("fdinfo/" + std::to_string(descriptor)).c_str());
  if (!info) return std::nullopt;
  auto mount = fdinfo_field(*info, "mnt_id:", 10);
  auto inode = fdinfo_field(*info, "ino:", 10);
  if (!mount || !inode) return std::nullopt;
  return FilePlace{*mount, *inode};
}

Result<std::vector<MappedFile>> ProcessDir::mapped_files() const {
  auto maps = read("maps");
  if (!maps) return std::move(maps).error();
  std::map<std::string, std::size_t> seen;  // device, inode and name -> position in `out`
  std::vector<MappedFile> out;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // address perms offset dev inode [path]
    std::size_t at = 0;
    std::string_view fields[5];
    bool complete = true;
    for (auto& f : fields) {
      while (at < line.size() && line[at] == ' ') ++at;
      auto stop = line.find(' ', at);
      if (stop == std::string_view::npos) stop = line.size();
      if (stop == at) {
        complete = false;
        break;
      }
      f = line.substr(at, stop - at);
      at = stop;
    }
    if (!complete || fields[1].size() < 3) continue;
    while (at < line.size() && line[at] == ' ') ++at;
    std::string_view path = line.substr(at);
    if (path.empty() || path.front() == '[') continue;  // anonymous or a pseudo mapping
    const bool executable = fields[1][2] == 'x';
    // Two memory files may carry one name: a file is its device and inode.
    std::string key = std::string(fields[3]) + ' ' + std::string(fields[4]) + ' ' + std::string(path);
    auto [it, added] = seen.emplace(std::move(key), out.size());
    if (added)
      out.push_back(MappedFile{std::string(path), executable, std::string(fields[0])});
    else
      out[it->second].executable = out[it->second].executable || executable;
  }
  return out;
}

Result<bool> ProcessDir::maps_elf_object(const MappedFile& file) const {
  const std::string entry = "map_files/" + file.range;
  // Without blocking: a mapped device is no object and must not hold the reader.
  int fd = ::openat(fd_, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;  // unmapped meanwhile
    return Error::os(errno);
  }
  struct stat st {};
  char magic[4] = {};
  const bool object = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                      std::memcmp(magic, "\x7f" "ELF", sizeof magic) == 0;
  ::close(fd);
  return object;
}

bool in_system_library_dir(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (auto dir : kSystemLibraryDirs) {
    if (path.size() <= dir.size() + 1 || path.substr(0, dir.size()) != dir || path[dir.size()] != '/') continue;
    // No ".." component may lead back out (the kernel names files canonically,
    // but a file name itself may hold anything).
    std::string_view rest = path.substr(dir.size());
    bool up = false;
    for (std::size_t i = 0; i < rest.size();) {
      auto next = rest.find('/', i + 1);
      std::string_view name = rest.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
      if (name == "..") up = true;
      i = next == std::string_view::npos ? rest.size() : next;
    }
    if (!up) return true;
  }
  return false;
}

std::optional<std::string> program_path_from_zorv_attr(const ProcessDir& dir) {
  static constexpr const char* kAttr = "attr/zorv/path";
  if (dir.stat_entry(kAttr) != 0) return std::nullopt;
  auto content = dir.read(kAttr);
  if (!content) {
    log::write_syslog(4, "get program path from zorv path failed: " + content.error().message());
    return std::nullopt;
  }
  return utf8_lossy(*content);
}

std::string program_path_from_cmdline(const ProcessDir& dir) {
  auto content = dir.read("cmdline");
  if (!content) {
    log::write_syslog(4, "get program path from cmdline failed: " + content.error().message());
    return {};
  }
  int piece = 0;
  std::string_view rest = *content;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (part.empty()) continue;
    if (++piece == 2) return utf8_lossy(part);
  }
  return {};
}

Result<ProgramIdentity> program_identity(const ProcessDir& dir) {
  ProgramIdentity id;
  if (auto attr = program_path_from_zorv_attr(dir); attr && !attr->empty()) {
    id.program = std::move(*attr);
  } else {
    auto target = dir.read_link("exe");
    if (!target) return std::move(target).error().context("error when get exe path by pid");
    id.program = utf8_lossy(*target);
  }
  if (!is_interpreter(id.program)) return id;
  id.script = program_path_from_cmdline(dir);
  if (!id.script.empty() && is_trusted_program(id.script)) return SceneError::permission_denied();
  return id;
}

Result<std::string> exe_path_of_pid(const ProcessDir& dir) {
  auto id = program_identity(dir);
  if (!id) return std::move(id).error();
  return id->script.empty() ? std::move(id->program) : std::move(id->script);
}

Result<std::string> exe_path_of_pid(std::uint32_t pid) {
  auto dir = ProcessDir::open(static_cast<pid_t>(pid));
  if (!dir) return std::move(dir).error().context("error when get exe path by pid");
  return exe_path_of_pid(*dir);
}

Result<std::string> live_exe_path(const ProcessDir& dir) {
  auto path = exe_path_of_pid(dir);
  if (!path) return path;
  // Every read went through the directory of the opened process: one that ended
  // meanwhile makes them fail, and one replaced by a later process of the same id
  // shows another start time.
  if (!dir.still_same()) {
    return Error::message(std::string(kProcessChanged)).context("error when get exe path by pid");
  }
  return path;
}

}  // namespace pexar::proc
