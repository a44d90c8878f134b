/*
 * Vets the process behind a bus call and the file paths it names. check_caller_auth and
 * check_sm_caller chain the same kinds of checks in different orders: namespace links compared
 * with the system's recorded pid, mnt and user namespaces, loader variables in the environment and
 * foreign mapped code (check_caller_code), then holds_all_its_connections, which compares the bus
 * connections opened in the caller's name with those it holds. A false from any step ends the
 * chain, while errors are passed up with context. The path helpers split paths into components and
 * canonicalize with realpath, so that symlinks and ".." are resolved before a path is tested
 * against an allowed root.
 */
#include "pexar/daemon/checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/scene/caller_policy.hpp>

namespace pexar::daemon {
namespace {

// These are substrings searched for anywhere in a file's first bytes, not only at its start, and
// the first one in this order is reported.
constexpr std::array<std::string_view, 6> kScriptSignatures = {"#!", "/bin/bash", "/bin/sh",
                                                                "/usr/bin/python", "/usr/bin/perl",
                                                                "/usr/bin/ruby"};

// realpath resolves symlinks, "." and "..", and it allocates the result that is freed here. Every
// component must exist, otherwise the errno of the failure is returned.
Result<std::string> canonicalize(std::string_view path) {
  std::string p(path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return Error::os(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The components of a path: "/" first for an absolute path, then the names; empty
// names (repeated separators) and "." drop out.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
};

Components components(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  // For example, "/a//./b/" gives absolute with names {a, b}. A ".." is kept as a plain name and
  // is never resolved here.
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!name.empty() && name != ".") c.names.push_back(name);
  }
  return c;
}

// Drops the last name: "/a/b" gives "/a", "/a" gives "/", "a" gives "", and "/" or "" give
// nothing. A last ".." is dropped like any other name, so "a/.." yields "a".
std::optional<std::string> parent_of(std::string_view path) {
  Components c = components(path);
  if (c.names.empty()) return std::nullopt;
  std::string out = c.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < c.names.size(); ++i) {
    if (i > 0) out += '/';
    out += c.names[i];
  }
  return out;
}

// The first file `process` maps that is neither its own program nor in a system
// library directory and that it maps executable or that is an ELF object (a
// library whose code pages were unmapped still maps its other segments), or the
// reason its mappings cannot be read; empty when clean.
std::string foreign_code_of(const proc::ProcessDir& process, const std::string& exe) {
  auto maps = process.mapped_files();
  if (!maps) return "(mappings unreadable: " + maps.error().message() + ")";
  auto own = process.read_link("exe");
  // When the exe link cannot be read, the recorded exe path is used instead, so the process's own
  // program is still skipped.
  const std::string program = own ? *own : exe;
  for (const auto& file : *maps) {
    if (file.path == program || proc::in_system_library_dir(file.path)) continue;
    if (file.executable) return file.path;
    // A file mapped without execute rights still counts if it is an ELF object. When such a file
    // cannot be read, it is returned as foreign rather than skipped.
    auto object = process.maps_elf_object(file);
    if (!object) return file.path + " (unreadable: " + object.error().message() + ")";
    if (*object) return file.path;
  }
  return {};
}

// This is a plain text prefix, not a comparison by components. The callers follow it with
// path_within on canonical paths.
bool has_root_prefix(std::string_view path, std::string_view root) {
  return path.size() >= root.size() && path.substr(0, root.size()) == root;
}

}  // namespace

// Walks the NUL-separated entries of an environ block. An entry matches only when a name from
// kLoaderVariables is followed directly by '=', so "NAME=" with an empty value matches, but "NAME"
// alone or a longer name starting with NAME does not. Returns the first matching name, or empty
// when there is none.
std::string_view find_dangerous_env(std::string_view block) {
  while (!block.empty()) {
    auto nul = block.find('\0');
    std::string_view entry = block.substr(0, nul);
    block = nul == std::string_view::npos ? std::string_view() : block.substr(nul + 1);
    if (entry.empty()) continue;
    for (auto name : kLoaderVariables)
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
        return name;
  }
  return {};
}

std::string_view find_script_signature(std::string_view head) {
  for (auto sig : kScriptSignatures)
    if (head.find(sig) != std::string_view::npos) return sig;
  return {};
}

Result<bool> check_caller_namespaces(const proc::ProcessDir& process) {
  // The user namespace too: one of its own gives a process of any user the rights
  // to filter and hold the programs it starts there.
  static constexpr std::pair<const char*, std::string SystemNamespaces::*> kKinds[] = {
      {"pid", &SystemNamespaces::pid_ns}, {"mnt", &SystemNamespaces::mnt_ns}, {"user", &SystemNamespaces::user_ns}};
  // Each of the pid, mnt and user links must equal the system's recorded text. The first mismatch
  // is logged and gives false without the remaining kinds being read.
  for (const auto& [kind, system] : kKinds) {
    auto link = process.read_link(("ns/" + std::string(kind)).c_str());
    if (!link) return std::move(link).error().context("error when get caller " + std::string(kind) + " ns");
    const SystemNamespaces* ns = system_namespaces();
    if (!ns) return Error::message("ns info not loaded");
    if (*link != ns->*system) {
      log::write_syslog(1, "pid " + std::to_string(process.pid()) + " " + kind + " ns check not passed");
      return false;
    }
  }
  return true;
}

// Gives false without a log when the process was not opened. An unreadable environ also gives
// false rather than an error.
bool check_caller_code(const Sender& sender) {
  const ProcessInfo& info = sender.info;
  if (!sender.process) return false;
  auto env = sender.process->read("environ");
  if (!env) {
    log::write_syslog(4, "Failed to read environ for pid " + std::to_string(info.pid) + ": " + env.error().message());
    return false;
  }
  if (auto name = find_dangerous_env(*env); !name.empty()) {
    log::write_syslog(4, "Security alert: Caller pid " + std::to_string(info.pid) +
                             " has dangerous env var: " + std::string(name));
    return false;
  }
  // The environment block is memory the process can rewrite once a preloaded
  // library runs; what the loader actually mapped cannot be hidden that way.
  if (auto foreign = foreign_code_of(*sender.process, info.exe); !foreign.empty()) {
    log::write_syslog(4, "Security alert: Caller pid " + std::to_string(info.pid) + " has foreign code mapped: " +
                             log::escape_for_log(foreign));
    return false;
  }
  return true;
}

Result<bool> holds_all_its_connections(const Sender& sender) {
  auto free = check_free_of_user_control(sender);
  // Connections are counted only for a caller free of user control. A false or an error from that
  // check is returned unchanged.
  if (!free || !*free) return free;
  auto count = count_bus_connections(sender);
  if (!count) return std::move(count).error().context("failed to count the caller's bus connections");
  // A difference in either direction refuses the caller. The log notes when only the first
  // kMaxExaminedSockets sockets were examined, and how many held sockets the bus daemon has not
  // yet read.
  if (count->attributed != count->held) {
    log::write_syslog(4, "Security alert: Caller pid " + std::to_string(sender.info.pid) + " (" +
                             log::escape_for_log(sender.info.exe) + ") has " + std::to_string(count->attributed) +
                             " bus connections opened in its name and holds " + std::to_string(count->held) +
                             " of its own" +
                             (count->all_examined
                                  ? std::string()
                                  : " among its first " + std::to_string(kMaxExaminedSockets) + " sockets") +
                             (count->unread == 0 ? std::string()
                                                 : "; " + std::to_string(count->unread) +
                                                       " more it holds are still unread by the bus daemon"));
    return false;
  }
  return true;
}

Result<bool> check_caller_auth(const Sender& sender) {
  const ProcessInfo& info = sender.info;
  // A program not on the trusted list is decided by uid alone, and none of the checks below run
  // for it.
  if (!proc::is_trusted_program(info.exe)) return info.uid == 0 || info.uid == 600;
  if (!sender.process) return Error::message("caller process not opened");

  // A trusted program must be a real program, not a script posing as one.
  if (fs::UniqueFd fd(::open(info.exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)); fd) {
    char head[4096];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n > 0) {
      // The signatures are ASCII, which invalid UTF-8 around them cannot change.
      std::string_view sig = find_script_signature(std::string_view(head, static_cast<std::size_t>(n)));
      if (!sig.empty()) {
        log::write_syslog(1, "Detected script signature '" + std::string(sig) + "' in file: " + info.exe);
        log::write_syslog(4, "Security alert: Whitelisted caller " + info.exe + " is detected as a script file!");
        return false;
      }
    }
  }

  // The order is loaded code, then namespaces, then bus connections, and each false ends the call.
  if (!check_caller_code(sender)) return false;

  auto same_ns = check_caller_namespaces(*sender.process);
  if (!same_ns) return std::move(same_ns).error().context("when checking box caller namespace");
  if (!*same_ns) return false;
  return holds_all_its_connections(sender);
}

// The caller policy file is read and parsed on every call. Only the programs of its
// "sm_enhancement" entry grant access, and they must match the executable path exactly.
Result<bool> listed_as_sm_caller(const ProcessInfo& info) {
  auto bytes = fs::read_file(std::string(kCallerPolicyPath));
  if (!bytes) return std::move(bytes).error().context("failed to check caller identity: failed to load caller policy");
  auto policy = scene::parse_caller_policy(*bytes);
  if (!policy)
    return std::move(policy).error().context(
        "failed to check caller identity: when deserializing loaded json bytes to policy");
  const scene::PolicyPathItem* entry = policy->find("sm_enhancement");
  if (!entry) return false;
  for (const auto& program : entry->programs) {
    if (program == info.exe) return true;
    // An interpreter's script path comes from its own command line: recorded, not trusted.
    if (!info.script.empty() && program == info.script)
      log::write_syslog(4, "Security alert: " + to_log_text(info) + " names the sm caller " +
                               log::escape_for_log(program) +
                               " on its command line only; a script path there is not trusted");
  }
  return false;
}

Result<bool> check_sm_caller(const Sender& sender) {
  if (!sender.process) return Error::message("caller process not opened");
  // Here namespaces are checked before the policy lookup and the process's code, whereas
  // check_caller_auth looks at code first.
  auto same_ns = check_caller_namespaces(*sender.process);
  if (!same_ns) return std::move(same_ns).error().context("when checking sm caller namespace");
  if (!*same_ns) return false;
  auto listed = listed_as_sm_caller(sender.info);
  if (!listed || !*listed) return listed;
  // Granted by program path: its loaded code is looked at as a trusted program's is.
  if (!check_caller_code(sender)) return false;
  return holds_all_its_connections(sender);
}

// Only the parent is resolved, so a last component that does not exist yet, or is a symlink, is
// judged by its name: "/x/../d/f" becomes canonical "/d" plus "f". Gives false when the name is
// empty or "..", or when the parent cannot be resolved.
bool would_name_sm_scene_file(std::string_view path) {
  const std::string name = file_name_of(path);
  auto parent = parent_of(path);
  if (name.empty() || !parent) return false;
  auto cparent = canonicalize(*parent);
  if (!cparent) return false;
  // A parent of "/" gives "/name" rather than "//name".
  return is_sm_scene_file((*cparent == "/" ? std::string() : *cparent) + "/" + name);
}

bool is_sm_scene_file(std::string_view resolved) { return fs::is_file_or_atomic_temp(resolved, kSmSceneFile); }
bool is_sm_policy_file(std::string_view target) { return fs::is_file_or_atomic_temp(target, kSmPolicyFile); }

// Compares by components, not characters: "/a/bc" is not within "/a/b", and "/a/b" is within
// itself. ".." is compared as a plain name, which is why both callers pass canonical paths.
bool path_within(std::string_view inner, std::string_view outer) {
  Components in = components(inner), out = components(outer);
  if (in.absolute != out.absolute || in.names.size() < out.names.size()) return false;
  for (std::size_t i = 0; i < out.names.size(); ++i)
    if (in.names[i] != out.names[i]) return false;
  return true;
}

// Checks a write target whose file may not exist yet. Only its parent is canonicalized, and it
// must lie within the canonical root. On success it returns that canonical parent, not the path
// itself.
PathCheck check_path_in_root(std::string_view path, std::string_view root) {
  if (!has_root_prefix(path, root)) return unexpected(PathRefusal{"path not in allowed directory"});
  auto parent = parent_of(path);
  if (!parent) return unexpected(PathRefusal{"invalid file path: no parent directory"});
  auto cparent = canonicalize(*parent);
  if (!cparent) return unexpected(PathRefusal{"parent directory inaccessible: " + cparent.error().message()});
  auto croot = canonicalize(root);
  if (!croot) return unexpected(PathRefusal{"failed to canonicalize root: " + croot.error().message()});
  if (!path_within(*cparent, *croot)) {
    log::write_syslog(4, "Write path traversal detected: parent of " + log::escape_for_log(path) + " resolved to " + log::escape_for_log(*cparent));
    return unexpected(PathRefusal{"access denied: write path traversal detected"});
  }
  return *cparent;
}

// For reading, the file itself must exist. The whole path is canonicalized, so a symlinked last
// component is followed before the within-root test, and the canonical path is returned.
PathCheck check_read_path_in_root(std::string_view path, std::string_view root) {
  if (!has_root_prefix(path, root)) return unexpected(PathRefusal{"path not in allowed directory"});
  auto croot = canonicalize(root);
  if (!croot) return unexpected(PathRefusal{"failed to canonicalize root: " + croot.error().message()});
  auto cpath = canonicalize(path);
  if (!cpath) return unexpected(PathRefusal{"file not found or invalid: " + cpath.error().message()});
  if (!path_within(*cpath, *croot)) {
    log::write_syslog(4, "Path traversal detected: " + log::escape_for_log(path) + " resolved to " + log::escape_for_log(*cpath));
    return unexpected(PathRefusal{"access denied: path traversal detected"});
  }
  return *cpath;
}

// Returns the last name of the path, or empty when there is none or it is "..". For example,
// "a/b/." gives "b", because "." drops out.
std::string file_name_of(std::string_view path) {
  Components c = components(path);
  if (c.names.empty() || c.names.back() == "..") return {};
  return std::string(c.names.back());
}

// Looks for a ".." component anywhere in the path; names such as "a..b" or "..." do not count.
bool has_parent_component(std::string_view path) {
  for (auto name : components(path).names)
    if (name == "..") return true;
  return false;
}

}  // namespace pexar::daemon
