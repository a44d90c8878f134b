// migration_save_policy: a record tree merged into an existing scene file below
// the migration root.
//
// The target's directory is opened once and everything after that works on the
// open directory: its canonical path (the one of the directory held, not of the
// path text) must lie below the root by whole components, the file is opened in
// it without following a link and without blocking and must be a regular file,
// and the merged scene replaces it through a temporary file in that directory
// (same mode and owner, flushed, renamed over it, the directory flushed). A
// symbolic link, FIFO or directory swapped in never gets read or written through,
// and a failure or a crash leaves the old file whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <pexar/fs/file.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>
#include <pexar/migration/migration.hpp>
#include <pexar/proc/utf8.hpp>
#include <pexar/scene/scene_json.hpp>

namespace pexar::migration {

using lib::kLevelError;

namespace {

// The target of a save: its directory, held open, and its name in it.
struct Target {
  fs::UniqueFd dir;
  std::string name;
  std::string shown;  // the canonical directory joined with the name, for messages
};

std::string os_message(int err) { return Error::os(err).message(); }

// The canonical path of an open directory.
std::optional<std::string> path_of_fd(int fd, int& err) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    err = errno;
    return std::nullopt;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whether `path` is `root` or lies below it, compared by whole components.
bool within(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

std::optional<Target> open_target(Services& s, const std::string& path) {
  auto refuse = [&](const std::string& reason) -> std::optional<Target> {
    s.write_syslog(kLevelError, "security check failed for policy path '" + path + "': " + reason);
    return std::nullopt;
  };
  if (!path.starts_with(kMigrationRoot)) return refuse("path not in allowed directory");
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return refuse("invalid file path: no parent directory");
  const std::string parent = path.substr(0, slash);

  Target target;
  target.dir = fs::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.dir) return refuse("parent directory inaccessible: " + os_message(errno));
  int err = 0;
  const auto canonical_parent = path_of_fd(target.dir.get(), err);
  if (!canonical_parent) return refuse("parent directory inaccessible: " + os_message(err));

  char root_buf[PATH_MAX];
  if (::realpath(std::string(kMigrationRoot).c_str(), root_buf) == nullptr)
    return refuse("failed to canonicalize root: " + os_message(errno));
  if (!within(*canonical_parent, root_buf)) {
    s.write_syslog(kLevelError, "Write path traversal detected: parent of " + path + " resolved to " + *canonical_parent);
    return refuse("access denied: write path traversal detected");
  }

  target.name = path.substr(slash + 1);
  if (target.name.empty() || target.name == "." || target.name == "..") {
    s.write_syslog(kLevelError, "invalid policy path, no filename: " + path);
    return std::nullopt;
  }
  target.shown = *canonical_parent + "/" + target.name;
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing target passes here; reading it fails next.
    if (errno != ENOENT) return refuse("Failed to check path metadata: " + os_message(errno));
  } else if (S_ISLNK(st.st_mode)) {
    return refuse("Security check failed: path is a symlink: " + target.shown);
  }
  return target;
}

// The target's scene with the tree merged in.
Result<scene::Policy> apply_migration_records(Services& s, const MigrationPolicyRecord& record, const Target& target,
                                              const std::string& path) {
  if (auto checked = check_record_pointers(record); !checked)
    return std::move(checked).error().context("invalid migration records");
  auto bytes = fs::read_regular_file_at(target.dir.get(), target.name, fs::Follow::No, kMaxSceneFileSize);
  if (!bytes) return std::move(bytes).error().context("when reading policy from target path " + path);
  auto policy = scene::read_policy_json(*bytes);
  if (!policy) return std::move(policy).error().context("when deserializing policy content");
  apply_module_records(s, record, *policy);
  return policy;
}

}  // namespace

int save_policy(Services& s, const MigrationPolicyRecord* record) noexcept {
  return lib::int_export(s, [&]() -> int {
    auto authorized = lib::is_authorized_caller(s);
    if (!authorized || !*authorized) {
      s.write_syslog(kLevelError, "permission denied for migration_save_policy");
      return lib::kCodePermissionDenied;
    }
    if (record == nullptr) return lib::kCodeInvalidArgument;
    if (record->path == nullptr) {
      s.write_syslog(kLevelError, "failed to save migrated policy: the record names no path");
      return lib::kCodeForeignFailure;
    }
    const std::string path = proc::utf8_lossy(record->path);
    auto target = open_target(s, path);
    if (!target) return lib::kCodeForeignFailure;
    auto fail = [&](const Error& e) {
      s.write_syslog(kLevelError, "failed to save migrated policy: " + e.long_form());
      return lib::kCodeForeignFailure;
    };
    auto merged = apply_migration_records(s, *record, *target, path);
    if (!merged) return fail(merged.error());
    auto text = scene::write_policy_json(*merged);
    if (!text) return fail(std::move(text).error().context("failed to serialize scene policy"));
    auto written = fs::write_file_atomic_at(target->dir.get(), target->name, *text);
    if (!written) return fail(std::move(written).error().context("failed to write policy to " + target->shown));
    return lib::kCodeSuccess;
  });
}

}  // namespace pexar::migration
