// Whether a caller's process may have descriptors put into it by its own user:
// a process of any user but root while it is traced, and one of an ordinary
// user under a system call filter, is refused.
#include "pexar/daemon/checks.hpp"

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

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(by);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::uint32_t parse_uid_min(std::string_view login_defs) {
  // As the shadow tools read the file: one setting a line, its name up to the
  // first blank, its value the rest after the blanks; a line whose first
  // non-blank is '#' is a comment; a value may stand in double quotes; the last
  // setting counts. "UID_MIN=5000" is a line of another name, not a setting.
  std::optional<std::string_view> value;
  for (std::string_view line : split(login_defs, '\n')) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t name_end = 0;
    while (name_end < line.size() && !blank(line[name_end])) ++name_end;
    if (line.substr(0, name_end) != "UID_MIN") continue;
    std::string_view v = line.substr(name_end);
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value = v;
  }
  if (!value || value->empty()) return kDefaultUidMin;
  // A number as login.defs(5) writes numbers: hexadecimal after "0x", octal
  // after a leading 0, decimal otherwise; below the invalid user id (uint32 -1).
  // Anything else is malformed.
  std::string_view digits = *value;
  unsigned base = 10;
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefaultUidMin;
  std::uint64_t n = 0;
  for (char c : digits) {
    unsigned d = 16;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    if (d >= base) return kDefaultUidMin;
    n = n * base + d;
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
  // under a tracer gains no privileges).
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
  // A tracer can write into the process and put descriptors into it. (A stop,
  // a freeze or a starved CPU changes nothing the count rests on: they are not
  // refused.)
  if (status->state == 't' || status->tracer_pid != 0) {
    log::write_syslog(4, who + " is traced by pid " + std::to_string(status->tracer_pid));
    return false;
  }
  return true;
}

}  // namespace pexar::daemon
