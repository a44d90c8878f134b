// Whether a caller's process may be steered by its own user: stopped, traced or
// frozen; and a filter on a process of an ordinary user is refused.
#include "pexar/daemon/checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

namespace pexar::daemon {
namespace {

// A cgroup file system the daemon sees: where it is mounted, and which cgroup
// its root shows (a mount of a part of the hierarchy shows that part).
struct CgroupMount {
  std::string dir;
  std::string root;
};

// The unified hierarchy and a first-version hierarchy with the freezer, as
// mounted in the daemon's mount namespace (read once).
struct CgroupMounts {
  std::optional<CgroupMount> unified;
  std::optional<CgroupMount> freezer;
};

// A mountinfo field with its escapes (\040 for a blank, say) undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view line, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = line.find(by);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

CgroupMounts read_cgroup_mounts() {
  CgroupMounts out;
  auto self = proc::ProcessDir::self();
  if (!self) return out;
  auto text = self->read("mountinfo");
  if (!text) return out;
  for (std::string_view line : split(*text, '\n')) {
    // "ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS"
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto head = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    CgroupMount mount{unescape(head[4]), unescape(head[3])};
    if (tail[0] == "cgroup2" && !out.unified) out.unified = mount;
    if (tail[0] == "cgroup" && !out.freezer)
      for (auto option : split(tail[2], ','))
        if (option == "freezer") out.freezer = mount;
  }
  return out;
}

const CgroupMounts& cgroup_mounts() {
  static const CgroupMounts mounts = read_cgroup_mounts();
  return mounts;
}

// The directory of cgroup `path` (as a process's "cgroup" names it) below
// `mount`; nothing when the mount does not show it.
std::optional<std::string> cgroup_dir(const CgroupMount& mount, std::string_view path) {
  std::string_view root = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
  if (path.substr(0, root.size()) != root) return std::nullopt;
  path.remove_prefix(root.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  return mount.dir + std::string(path);
}

// The start of a cgroup file (enough for the lines read here); nothing when the
// cgroup has no such file (the root cgroup, which cannot be frozen, has none).
Result<std::optional<std::string>> read_cgroup_file(const std::string& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::os(errno).context("failed to open " + path);
  }
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Error::os(errno).context("failed to read " + path);
  return std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
}

// Whether a cgroup of the process is frozen: through the unified hierarchy
// ("frozen 1" in its cgroup.events, once the whole cgroup is frozen) or the
// first version's freezer (a freezer.state other than THAWED: also while it is
// being frozen).
Result<bool> frozen(const proc::ProcessDir& process) {
  auto text = process.cgroups();
  if (!text) return std::move(text).error().context("failed to read the caller's cgroups");
  const CgroupMounts& mounts = cgroup_mounts();
  for (std::string_view line : split(*text, '\n')) {
    auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // The path may itself hold ':'.
    std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty() && mounts.unified) {
      auto dir = cgroup_dir(*mounts.unified, path);
      if (!dir) continue;
      auto events = read_cgroup_file(*dir + "/cgroup.events");
      if (!events) return std::move(events).error();
      if (*events && ("\n" + **events).find("\nfrozen 1\n") != std::string::npos) return true;
    }
    bool freezer = false;
    for (auto controller : split(fields[1], ',')) freezer = freezer || controller == "freezer";
    if (freezer && mounts.freezer) {
      auto dir = cgroup_dir(*mounts.freezer, path);
      if (!dir) continue;
      auto state = read_cgroup_file(*dir + "/freezer.state");
      if (!state) return std::move(state).error();
      if (*state && (**state).rfind("THAWED", 0) != 0) return true;
    }
  }
  return false;
}

// The first user id of ordinary users on this system, read from
// kLoginDefsPath once per daemon start (an administrator who changes it
// restarts the daemon, as every service reading that file must).
std::uint32_t ordinary_uid_min() {
  static const std::uint32_t uid_min = [] {
    auto text = fs::read_file(std::string(kLoginDefsPath));
    return text ? parse_uid_min(*text) : kDefaultUidMin;
  }();
  return uid_min;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::uint32_t parse_uid_min(std::string_view login_defs) {
  // As the shadow tools read the file: one setting a line, its name then its
  // value, set apart by blanks or '='; a line whose first non-blank is '#' is a
  // comment; a value may stand in double quotes; the last setting counts.
  std::optional<std::string_view> value;
  for (std::string_view line : split(login_defs, '\n')) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto name_end = line.find_first_of(" \t=");
    if (line.substr(0, name_end) != "UID_MIN") continue;
    std::string_view v = name_end == std::string_view::npos ? std::string_view() : line.substr(name_end);
    while (!v.empty() && (blank(v.front()) || v.front() == '=')) v.remove_prefix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value = v;
  }
  if (!value || value->empty()) return kDefaultUidMin;
  // A decimal number below the invalid user id (uint32 -1); anything else is malformed.
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return kDefaultUidMin;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n >= std::numeric_limits<std::uint32_t>::max()) return kDefaultUidMin;
  }
  return static_cast<std::uint32_t>(n);
}

Result<bool> check_free_of_user_control(const Sender& sender) {
  if (!sender.process) return Error::message("caller process not opened");
  auto status = sender.process->status();
  if (!status) return std::move(status).error().context("failed to read the caller's status");
  // A process that runs as root. Nobody but root can have put a filter on it (a
  // user's own filter needs no_new_privs, under which an exec gains no
  // privileges, or a user namespace of its own, whose processes keep that
  // user's id) or trace it (a set-user-ID program is not dumpable, and an exec
  // under a tracer gains no privileges). A stop or a freeze is not so
  // bounded: the user who started a set-user-ID root program, its real user id,
  // may stop it or move it into a freezer cgroup delegated to that user.
  if (status->effective_uid == 0) return true;
  const std::string who = "Security alert: Caller pid " + std::to_string(sender.info.pid) + " (" +
                          log::escape_for_log(sender.info.exe) + ")";
  // A filter on a process of an ordinary user may be that user's own, installed
  // after no_new_privs before an exec of the program, with a listener that can
  // hold its system calls and put descriptors into it. A system user's process
  // (below UID_MIN) cannot have been given one by an ordinary user: no_new_privs
  // keeps an exec from changing the user, so its filter was set by whoever
  // started it under that user (a service manager's SystemCallFilter=, say).
  if (status->seccomp == 2 && status->effective_uid >= ordinary_uid_min()) {
    log::write_syslog(4, who + " runs under a system call filter as uid " + std::to_string(status->effective_uid));
    return false;
  }
  if (status->state == 'T') {
    log::write_syslog(4, who + " is stopped");
    return false;
  }
  if (status->state == 't' || status->tracer_pid != 0) {
    log::write_syslog(4, who + " is traced by pid " + std::to_string(status->tracer_pid));
    return false;
  }
  auto held = frozen(*sender.process);
  if (!held) return std::move(held).error();
  if (*held) {
    log::write_syslog(4, who + " is frozen");
    return false;
  }
  return true;
}

}  // namespace pexar::daemon
