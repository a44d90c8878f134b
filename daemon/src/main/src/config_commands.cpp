// `config get` and `config set`.
#include <cstdio>
#include <string>

#include <pexar/daemon/commands.hpp>
#include <pexar/daemon/config.hpp>

namespace pexar::daemon {

Result<void> run_config_get(const ConfigGetArgs& args) {
  auto config = load_config();
  if (!config) return std::move(config.error());
  // Only the first flag set, in the order initialized, sync_pexar_utils, box_enabled, is read;
  // with none set nothing is printed.
  const std::optional<bool>* setting = args.initialized        ? &config->initialized
                                       : args.sync_pexar_utils ? &config->sync_pexar_utils
                                       : args.box_enabled      ? &config->box_enabled
                                                               : nullptr;
  if (!setting) return ok();
  // A setting never stored prints as false, and no newline follows the value.
  std::fputs(setting->value_or(false) ? "true" : "false", stdout);
  std::fflush(stdout);
  return ok();
}

Result<void> run_config_set(const ConfigSetArgs& args) {
  auto config = load_config();
  if (!config) return std::move(config.error());
  // Only settings given on the command line replace loaded values; the rest are saved as they
  // were.
  if (args.initialized) config->initialized = *args.initialized;
  if (args.sync_pexar_utils) config->sync_pexar_utils = *args.sync_pexar_utils;
  if (args.box_enabled) config->box_enabled = *args.box_enabled;
  return save_config(*config);
}

}  // namespace pexar::daemon
