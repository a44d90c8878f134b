// Stand-in for libzorv_devctl: device permissions, one add-on record per call.
//
// Journal (see standin.hpp), library name "libzorv_devctl", the record decoded:
//   devctl_add_perm action=<n> sub=<n> kind=<n> perm=<n> reserved=<16 hex digits>
//                   pid=<n> vid=<n> name=<text up to the first NUL> tail=<t>
// (the same for devctl_remove_perm and devctl_update_perm; a NULL record is
// journaled as (null)). tail tells what follows the name in its 256-byte field:
// "zero" (only NUL bytes, as a well-built record has), "dirty" (a nonzero byte
// after the terminating NUL) or "unterminated" (256 bytes without NUL).
//
// Scripted results (results/<function>): a nonzero value is returned without any
// change.
//
// The permissions live in state/devctl_perms, one device per line, in the order in
// which they were first given:
//   kind=<n> sub=<n> pid=<n> vid=<n> name=<escaped name> perm=<n>
// A file that cannot be parsed makes every call fail with -EIO and is left as it is.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "standin/standin.hpp"
#include "zorv/devctl.h"

#define DEVCTL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::string_view kLib = "libzorv_devctl";
constexpr std::string_view kState = "devctl_perms";

struct Perm {
  std::string device;  // "kind=.. sub=.. pid=.. vid=.. name=.."
  int32_t perm = 0;
  bool operator==(const Perm&) const = default;
};

std::string name_of(const devctl_addon_record& r) {
  return std::string(r.name, strnlen(r.name, sizeof r.name));
}

std::vector<std::string> journal_args(const devctl_addon_record* r) {
  if (!r) return {"(null)"};
  char reserved[17];
  for (int i = 0; i < 8; ++i) std::snprintf(reserved + 2 * i, 3, "%02x", r->reserved[i]);
  std::string name = name_of(*r);
  const char* tail = "zero";
  if (name.size() == sizeof r->name)
    tail = "unterminated";
  else
    for (size_t i = name.size(); i < sizeof r->name; ++i)
      if (r->name[i] != '\0') tail = "dirty";
  return {"action=" + std::to_string(r->action), "sub=" + std::to_string(r->sub_kind),
          "kind=" + std::to_string(r->kind),     "perm=" + std::to_string(r->perm),
          std::string("reserved=") + reserved,   "pid=" + std::to_string(r->pid),
          "vid=" + std::to_string(r->vid),       "name=" + name,
          std::string("tail=") + tail};
}

bool valid(const devctl_addon_record& r) {
  if (r.action != DEVCTL_ACTION_ADD && r.action != DEVCTL_ACTION_REMOVE) return false;
  if (r.perm != DEVCTL_PERM_ALLOW && r.perm != DEVCTL_PERM_DISALLOW && r.perm != DEVCTL_PERM_READONLY)
    return false;
  if (r.kind == DEVCTL_KIND_USB) return r.sub_kind == 0;
  if (r.kind == DEVCTL_KIND_NETCARD)
    return r.sub_kind == DEVCTL_NETCARD_WIRELESS || r.sub_kind == DEVCTL_NETCARD_WIRED;
  return false;
}

std::string device_of(const devctl_addon_record& r) {
  std::string name = name_of(r);
  return "kind=" + std::to_string(r.kind) + " sub=" + std::to_string(r.sub_kind) +
         " pid=" + std::to_string(r.pid) + " vid=" + std::to_string(r.vid) +
         " name=" + standin::escape(name);
}

std::optional<std::vector<Perm>> read_perms() {
  std::vector<Perm> perms;
  std::string path = standin::state_path(kState);
  auto text = standin::read_file(path);
  if (!text) return ::access(path.c_str(), F_OK) != 0 && errno == ENOENT
                        ? std::optional(perms)
                        : std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    size_t cut = line.rfind(" perm=");
    if (cut == std::string::npos) return std::nullopt;
    Perm p{line.substr(0, cut)};
    const char* first = line.data() + cut + 6;
    const char* last = line.data() + line.size();
    auto [ptr, ec] = std::from_chars(first, last, p.perm);
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    int fields = 0;
    for (const char* prefix : {"kind=", " sub=", " pid=", " vid=", " name="})
      if (p.device.find(prefix) != std::string::npos) ++fields;
    if (fields != 5 || p.device.rfind("kind=", 0) != 0) return std::nullopt;
    perms.push_back(std::move(p));
  }
  return perms;
}

bool write_perms(const std::vector<Perm>& perms) {
  std::string text;
  for (const auto& p : perms) text += p.device + " perm=" + std::to_string(p.perm) + "\n";
  return standin::write_file(standin::state_path(kState), text);
}

template <class Change>
int apply(std::string_view function, const devctl_addon_record* record, Change change) {
  standin::journal(kLib, function, journal_args(record));
  if (int scripted = standin::scripted(function, 0)) return scripted;
  if (!record || !valid(*record)) return -EINVAL;
  standin::StateLock lock(kState);
  auto perms = read_perms();
  if (!perms) return -EIO;
  std::string device = device_of(*record);
  Perm* found = nullptr;
  for (auto& p : *perms)
    if (p.device == device) found = &p;
  const auto before = *perms;
  int result = change(*perms, found, Perm{device, record->perm});
  if (*perms != before && !write_perms(*perms)) return -EIO;
  return result;
}

}  // namespace

DEVCTL_EXPORT int devctl_add_perm(const struct devctl_addon_record* record) {
  return apply("devctl_add_perm", record, [](std::vector<Perm>& perms, Perm* found, const Perm& p) {
    if (found)
      found->perm = p.perm;
    else
      perms.push_back(p);
    return 0;
  });
}

DEVCTL_EXPORT int devctl_remove_perm(const struct devctl_addon_record* record) {
  return apply("devctl_remove_perm", record, [](std::vector<Perm>& perms, Perm* found, const Perm& p) {
    if (!found) return -ENOENT;
    std::erase_if(perms, [&](const Perm& q) { return q.device == p.device; });
    return 0;
  });
}

DEVCTL_EXPORT int devctl_update_perm(const struct devctl_addon_record* record) {
  return apply("devctl_update_perm", record, [](std::vector<Perm>&, Perm* found, const Perm& p) {
    if (!found) return -ENOENT;
    found->perm = p.perm;
    return 0;
  });
}
