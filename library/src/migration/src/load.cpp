// migration_load_policy: once the host program is accepted and the daemon says
// the caller is authorised, the library reads the scene file itself (a regular
// file, links followed, at most kMaxSceneFileSize bytes), brings it up to the
// current version and hands it out as a record tree.
#include <fcntl.h>

#include <stdexcept>

#include <pexar/fs/file.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/env_check.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>
#include <pexar/migration/migration.hpp>
#include <pexar/proc/utf8.hpp>
#include <pexar/scene/scene_json.hpp>

namespace pexar::migration {

using lib::kLevelError;
using lib::kLevelInfo;

namespace {

// The first member "version" of a scene object.
json::Value* version_member(json::Value& document) {
  // Only the first member keyed "version" is found, and a later duplicate is neither read nor
  // rewritten; callers must pass an object, which migrate_document checks before calling.
  for (json::Member& member : document.object)
    if (member.key == "version") return &member.value;
  return nullptr;
}

}  // namespace

std::span<const Migrator* const> migrators() { return {}; }

Result<void> migrate_document(Services& s, json::Value& document, std::span<const Migrator* const> chain) {
  if (document.kind != json::Kind::Object) return Error::message("invalid policy format");
  const json::Value* version = version_member(document);
  if (version == nullptr || version->kind != json::Kind::UInt) return Error::message("version not found");
  const std::uint64_t from = version->uint_value;
  // A scene newer than the loader is refused outright. For example, version 4 gives "invalid
  // version 4", and version 3 returns on the next line without any log line.
  if (from > kCurrentVersion) return Error::message("invalid version " + std::to_string(from));
  if (from == kCurrentVersion) return ok();
  s.write_syslog(kLevelInfo,
                 "running migration from " + std::to_string(from) + " to " + std::to_string(kCurrentVersion));
  // Steps below the document's version are skipped, and every later step runs whatever its own
  // from_version is. So the chain must be ordered and without gaps. Example: a document at 1 with
  // steps 0→1, 1→2, 2→3 skips the first step, then runs 1→2 and 2→3.
  auto first = chain.begin();
  while (first != chain.end() && (*first)->from_version() < from) ++first;
  for (auto it = first; it != chain.end(); ++it) {
    const Migrator& step = **it;
    if (auto done = step.migrate(document); !done)
      return std::move(done).error().context("failed to migrate from version " + std::to_string(step.from_version()));
    // The member is looked up again after each step instead of reusing `version`, because migrate
    // receives the whole document and may change its members.
    json::Value* member = version_member(document);
    // A migrator keeps the member; one that drops it is a fault of the chain.
    if (member == nullptr) throw std::logic_error("migrator removed the scene version");
    *member = json::Value::of_uint(step.to_version());
  }
  return ok();
}

Result<scene::Policy> load_scene_for_migration(Services& s, const std::string& path,
                                               std::span<const Migrator* const> chain) {
  auto bytes = fs::read_regular_file_at(AT_FDCWD, path, fs::Follow::Yes, kMaxSceneFileSize);
  if (!bytes) return std::move(bytes).error().context("when reading policy");
  auto document = json::parse(*bytes);
  if (!document) return document.error().to_error().context("when deserializing orig json data into value");
  // A migration error is passed on without further context, unlike the read and parse errors
  // around it.
  if (auto migrated = migrate_document(s, *document, chain); !migrated) return std::move(migrated).error();
  return with_context(scene::read_policy_parsed(*document), "when deserializing migrated json data into policy");
}

MigrationPolicyRecord* load_policy(Services& s, const char* path) noexcept {
  return lib::guarded(s, static_cast<MigrationPolicyRecord*>(nullptr), [&]() -> MigrationPolicyRecord* {
    // The order matters: the host check comes first, then authorization. A failed authorization
    // check counts as a refusal and is logged, even when `path` is NULL.
    if (lib::host_refused(s)) return nullptr;
    auto authorized = lib::is_authorized_caller(s);
    if (!authorized || !*authorized) {
      s.write_syslog(kLevelError, "permission denied for migration_load_policy");
      return nullptr;
    }
    if (path == nullptr) return nullptr;
    // Bytes that are not valid UTF-8 are replaced. This lossy text is both the path that is read
    // and the path copied into the root record.
    const std::string text = proc::utf8_lossy(path);
    // Any exception here, such as std::bad_alloc from build_migration_tree or the logic_error from
    // migrate_document, turns into a NULL result and one log line.
    try {
      auto policy = load_scene_for_migration(s, text, migrators());
      if (!policy) {
        s.write_syslog(kLevelError, "failed to load policy for migration: " + policy.error().long_form());
        return nullptr;
      }
      // Left-out kid entries are only logged. The tree is still built without them.
      for (const std::string& line : kid_entries_left_out(*policy)) s.write_syslog(kLevelError, line);
      return build_migration_tree(*policy, text);
    } catch (...) {
      s.write_syslog(kLevelError, "panic caught in migration_load_policy for path");
      return nullptr;
    }
  });
}

void free_policy(MigrationPolicyRecord* record) noexcept { free_migration_records(record); }

}  // namespace pexar::migration
