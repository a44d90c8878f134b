// Whether a caller's process may have descriptors put into it by its own user:
// a process of any user but root while it is traced, and one of an ordinary
// user under a system call filter, is refused.
#include "pexar/daemon/checks.hpp"

#include <algorithm>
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

// The blanks of the C library's isspace in the C locale.
bool c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The pieces in which the shadow tools read login.defs: a line at a time into a
// buffer of 1024 bytes, so at most 1023 bytes a read (the rest of a longer line
// comes in the next read, as a line of its own), each read taken up to its first
// NUL byte.
std::vector<std::string_view> login_defs_pieces(std::string_view text) {
  constexpr std::size_t kMostPerRead = 1023;
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t len = std::min(text.size(), kMostPerRead);
    if (auto nl = text.substr(0, len).find('\n'); nl != std::string_view::npos) len = nl + 1;
    std::string_view piece = text.substr(0, len);
    out.push_back(piece.substr(0, piece.find('\0')));
    text.remove_prefix(len);
  }
  return out;
}

// The value that one piece gives the setting `name`, if it gives one: blanks at
// its end dropped; skipped when its first byte after spaces and tabs is '#' or
// there is none; the name up to the first space or tab (a name alone on its
// line sets nothing); the value after a run of spaces, tabs and double quotes,
// up to the next double quote.
std::optional<std::string_view> login_defs_value(std::string_view piece, std::string_view name) {
  while (!piece.empty() && c_space(piece.back())) piece.remove_suffix(1);
  piece.remove_prefix(std::min(piece.find_first_not_of(" \t"), piece.size()));
  if (piece.empty() || piece.front() == '#') return std::nullopt;
  const std::size_t name_end = piece.find_first_of(" \t");
  if (name_end == std::string_view::npos || piece.substr(0, name_end) != name) return std::nullopt;
  std::string_view value = piece.substr(name_end);
  value.remove_prefix(std::min(value.find_first_not_of(" \t\""), value.size()));
  return value.substr(0, value.find('"'));
}

// A value as strtoul(value, &end, 0) reads it where the whole value must be the
// number (so the shadow tools' numbers): blanks before it, then an optional
// sign, then hexadecimal after "0x", octal after a leading 0, decimal otherwise;
// a '-' negates in 64 bits. Nothing when there is no such number, something
// follows it, or it does not fit in 64 bits.
std::optional<std::uint64_t> strtoul_whole(std::string_view v) {
  while (!v.empty() && c_space(v.front())) v.remove_prefix(1);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  unsigned base = 10;
  if (v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (!v.empty() && v[0] == '0') {
    base = 8;
  }
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    unsigned d = 16;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    if (d >= base) return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    n = n * base + d;
  }
  return negative ? 0 - n : n;
}

}  // namespace

std::uint32_t parse_uid_min(std::string_view login_defs) {
  // The last piece that gives a setting a value sets it, also when that value
  // is no number.
  std::optional<std::string_view> value, max_value;
  for (std::string_view piece : login_defs_pieces(login_defs)) {
    if (auto v = login_defs_value(piece, "UID_MIN")) value = v;
    if (auto v = login_defs_value(piece, "UID_MAX")) max_value = v;
  }
  if (!value) return kDefaultUidMin;
  // The shadow tools cut the number to a 32-bit user id, so that "-5" becomes
  // 4294967291 (which useradd then refuses as above UID_MAX); a number beyond
  // the user ids, a negative one among them, keeps the default here instead.
  auto n = strtoul_whole(*value);
  if (!n || *n >= std::numeric_limits<std::uint32_t>::max()) return kDefaultUidMin;
  // useradd refuses a UID_MIN above its UID_MAX, which it reads alike and cuts
  // to 32 bits, and takes as kDefaultUidMax when no line gives it a number:
  // such a UID_MIN keeps the default too.
  const auto max = max_value ? strtoul_whole(*max_value) : std::nullopt;
  const std::uint32_t uid_max = max ? static_cast<std::uint32_t>(*max) : kDefaultUidMax;
  if (*n > uid_max) return kDefaultUidMin;
  return static_cast<std::uint32_t>(*n);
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
