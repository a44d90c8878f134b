// The offline subcommands, run by root on the main thread.
#pragma once

#include <pexar/daemon/cli.hpp>
#include <pexar/error/error.hpp>

namespace pexar::daemon {

Result<void> run_config_get(const ConfigGetArgs& args);
Result<void> run_config_set(const ConfigSetArgs& args);
Result<void> run_merge(const MergeArgs& args);
// `sync all` and `sync path` never fail: a failed regeneration leaves the old
// policy file and is logged at level 4; the compile and send logs its own outcome.
void run_sync_all();
void run_sync_path(const PathArgs& args);

// Runs the subcommand of a parsed command line (which must hold one).
Result<void> run_subcommand(const Cli& cli);

}  // namespace pexar::daemon
