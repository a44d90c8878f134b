/*
 * Dispatches a parsed command line to config get or set, merge, or sync of one path or of all,
 * returning the subcommand's result.
 */
#include <variant>

#include <pexar/daemon/commands.hpp>

namespace pexar::daemon {

Result<void> run_subcommand(const Cli& cli) {
  if (const auto* config = std::get_if<ConfigArgs>(&cli.command)) {
    if (const auto* get = std::get_if<ConfigGetArgs>(&config->command)) return run_config_get(*get);
    return run_config_set(std::get<ConfigSetArgs>(config->command));
  }
  if (const auto* merge = std::get_if<MergeArgs>(&cli.command)) return run_merge(*merge);
  // Both sync commands return nothing, so a sync always ends in ok().
  if (const auto* sync = std::get_if<SyncArgs>(&cli.command)) {
    if (const auto* path = std::get_if<PathArgs>(&sync->command))
      run_sync_path(*path);
    else
      run_sync_all();
  }
  return ok();
}

}  // namespace pexar::daemon
