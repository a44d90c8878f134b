// The daemon's command line: service mode without a subcommand, or one of the
// root-only offline commands `config`, `merge` and `sync`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pexar::daemon {

// `config get`: exactly one flag is set.
struct ConfigGetArgs {
  bool initialized = false;
  bool sync_pexar_utils = false;
  bool box_enabled = false;
};
// `config set`: each setting absent or given.
struct ConfigSetArgs {
  std::optional<bool> initialized;
  std::optional<bool> sync_pexar_utils;
  std::optional<bool> box_enabled;
};
struct ConfigArgs {
  std::variant<ConfigGetArgs, ConfigSetArgs> command;
};
struct MergeArgs {
  std::string base_on;
  std::vector<std::string> to_add;  // in the order given, possibly empty
  std::string output;
};
struct PathArgs {
  std::string file_path;
};
struct SyncAllArgs {};
struct SyncArgs {
  std::variant<SyncAllArgs, PathArgs> command;
};
// No subcommand (monostate): service mode.
struct Cli {
  std::variant<std::monostate, ConfigArgs, MergeArgs, SyncArgs> command;
};

// The parser ends the process itself for help and refusals; this is what it would
// print and the status it would end with.
struct ParserExit {
  int status = 0;   // 0 help, 2 refusal or a missing subcommand of config/sync
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments (argv[0] first).
std::variant<Cli, ParserExit> parse_command_line(const std::vector<std::string>& argv);

}  // namespace pexar::daemon
