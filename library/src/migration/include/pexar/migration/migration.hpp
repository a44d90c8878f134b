// Migration: a whole scene file handed to an upgrade tool as a tree of C records
// (pexar_scene.h), one record per protection module, and such a tree merged back
// into a scene file.
//
// These are the only functions of the library that read and write a scene file
// themselves, without the daemon: the load reads any regular file, the save merges
// into an existing regular file below kMigrationRoot only, after checking the
// directory it actually opened, and replaces the file whole and atomically. No
// policy is generated, compiled or sent, and no audit record is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/json/value.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/scene/model.hpp>
#include <pexar_scene.h>

namespace pexar::migration {

using lib::Services;

// The directory below which the save merges.
inline constexpr std::string_view kMigrationRoot = "/etc/pexar-scene/scene";
// Scene files larger than this are not read (the daemon hands out no larger file either).
inline constexpr std::size_t kMaxSceneFileSize = 32u * 1024 * 1024;
// The scene version the loader brings every older scene up to.
inline constexpr std::uint64_t kCurrentVersion = 3;

// ---- the record tree ----

// The tree of a loaded scene, every part from malloc; `path` is copied into the
// root. Modules the scene lacks are NULL, and kid entries a record cannot carry
// whole are left out (kid_entries_left_out). Throws std::bad_alloc when memory runs
// out (nothing is left allocated then).
MigrationPolicyRecord* build_migration_tree(const scene::Policy& policy, std::string_view path);

// A kid policy, subject or device entry whose subject or folder is longer than
// its record field carries (kidctl::kKidTextMax bytes) is left out of the tree:
// cut, it would name another subject or folder. One line per entry left out,
// naming its list and index ("kid policy 2 left out of the migration tree: ...").
std::vector<std::string> kid_entries_left_out(const scene::Policy& policy);

// Frees a tree built by build_migration_tree (NULL: nothing).
void free_migration_records(MigrationPolicyRecord* root) noexcept;

// Refuses a tree in which a list or array has a count above 0 and a NULL pointer,
// naming the first such field ("kidctl.policies is NULL with a count of 2").
Result<void> check_record_pointers(const MigrationPolicyRecord& root);

// Merges every module record of the tree that is not NULL into the module of the
// same key in `policy`, module by module in the order of the tree. Item failures
// are logged or passed over; the merge as a whole never fails. The tree must have
// passed check_record_pointers.
void apply_module_records(Services& s, const MigrationPolicyRecord& root, scene::Policy& policy);

// ---- scene versions ----

// One step of the upgrade chain: changes a parsed scene of `from_version` into
// `to_version`.
class Migrator {
 public:
  virtual ~Migrator() = default;
  virtual std::uint64_t from_version() const = 0;
  virtual std::uint64_t to_version() const = 0;
  virtual Result<void> migrate(json::Value& document) const = 0;
};

// The chain the loader runs; it holds no migrator yet, so scenes of versions 0 to
// 2 are read unchanged (and keep their version number).
std::span<const Migrator* const> migrators();

// The version step of a parsed scene: "invalid policy format" for a document that
// is not an object, "version not found" for a member "version" that is missing or
// not an unsigned integer, "invalid version N" above kCurrentVersion. Below it, the
// line "running migration from N to 3" (level 1), then the chain: migrators whose
// from_version is below N are passed over, every one after the first that is not
// runs in order, each setting "version" to its to_version ("failed to migrate
// from version F" over a migrator's error).
Result<void> migrate_document(Services& s, json::Value& document, std::span<const Migrator* const> chain);

// Reads, parses, migrates and reads as a scene the regular file at `path` (any
// directory; a symbolic link is followed).
Result<scene::Policy> load_scene_for_migration(Services& s, const std::string& path,
                                               std::span<const Migrator* const> chain);

// ---- the exports ----

MigrationPolicyRecord* load_policy(Services& s, const char* path) noexcept;
int save_policy(Services& s, const MigrationPolicyRecord* record) noexcept;
void free_policy(MigrationPolicyRecord* record) noexcept;

}  // namespace pexar::migration
