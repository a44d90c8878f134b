// The C exports of migration: a scene file as a record tree, and a tree merged back.
#include <pexar_scene.h>

#include <pexar/migration/migration.hpp>

using pexar::lib::system_services;
namespace migration = pexar::migration;

MigrationPolicyRecord* migration_load_policy(const char* path) noexcept { return migration::load_policy(system_services(), path); }
int migration_save_policy(const MigrationPolicyRecord* record) noexcept { return migration::save_policy(system_services(), record); }
void migration_free_policy(MigrationPolicyRecord* record) noexcept { migration::free_policy(record); }
