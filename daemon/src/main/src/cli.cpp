/*
 * Builds a CLI11 command tree on each call, with option values bound to local variables. It first
 * rewrites `sync -a`/`sync -p`, then parses, and turns help requests and parse errors into a
 * ParserExit instead of letting the library end the process. After a successful parse it answers
 * any parsed `help` subcommand first. Only then does it copy the bound locals into the Cli
 * variant.
 */
#include "pexar/daemon/cli.hpp"

#include <CLI/CLI.hpp>

#include <sstream>

namespace pexar::daemon {
namespace {

constexpr const char* kProgram = "pexar-scene-daemon";

const std::string kInitializedHelp = "设置策略是否初始化过";
const std::string kSyncPexarUtilsHelp = "是否需要在下次开机时同步pexar-utils的默认策略";
const std::string kBoxEnabledHelp = "记录box状态是否已开启";

// A `help` subcommand: prints the help of its parent, or of the parent's
// subcommand that it names.
CLI::App* add_help_subcommand(CLI::App& parent, std::vector<std::string>& names) {
  // Calling set_help_flag with no arguments leaves `help` without a help flag of its own. It takes
  // zero or more subcommand names.
  CLI::App* help = parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", names, "")->expected(0, -1);
  help->set_help_flag();
  return help;
}

std::string help_text(const CLI::App* app) {
  // App::help delegates to a parsed subcommand; we want this app's own help,
  // with the whole command path in its usage line.
  std::string path = app->get_name();
  // For `get` under `config`, this gives the path "pexar-scene-daemon config get".
  for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// The app named by a `help` subcommand's arguments, starting at `parent`.
const CLI::App* help_target(const CLI::App* parent, const std::vector<std::string>& names,
                            std::string& error) {
  const CLI::App* app = parent;
  for (const auto& n : names) {
    const CLI::App* next = nullptr;
    // The always-true filter lists every declared subcommand, parsed or not. The plain call used
    // further down lists only parsed ones.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
      if (sub->get_name() == n && n != "help") next = sub;
    if (!next) {
      error = "unrecognized subcommand '" + n + "'";
      return nullptr;
    }
    app = next;
  }
  return app;
}

// `sync -a` and `sync -p` stand for `sync all` and `sync path`.
std::vector<std::string> expand_short_subcommands(std::vector<std::string> args) {
  // Root options take no values, so the first word that is not an option is the subcommand.
  size_t i = 1;
  while (i < args.size() && !args[i].empty() && args[i][0] == '-' && args[i] != "--") ++i;
  // Only the word directly after `sync` is rewritten.
  if (i < args.size() && args[i] == "sync" && i + 1 < args.size()) {
    if (args[i + 1] == "-a") args[i + 1] = "all";
    else if (args[i + 1] == "-p") args[i + 1] = "path";
  }
  return args;
}

ParserExit refusal(const CLI::App* app, const std::string& message) {
  ParserExit exit;
  exit.status = 2;
  // The message, a blank line, then the help of the command where parsing stopped.
  exit.err = "error: " + message + "\n\n" + help_text(app);
  return exit;
}

}  // namespace

std::variant<Cli, ParserExit> parse_command_line(const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv = expand_short_subcommands(argv_in);

  CLI::App app{"", kProgram};
  app.set_help_flag("-h,--help", "Print help");
  // At most one subcommand; none means service mode.
  app.require_subcommand(0, 1);

  // config
  CLI::App* config = app.add_subcommand("config", "获取或更改设置项");
  config->set_help_flag("-h,--help", "Print help");
  config->require_subcommand(0, 1);
  ConfigGetArgs get;
  CLI::App* config_get = config->add_subcommand("get", "获取设置");
  config_get->set_help_flag("-h,--help", "Print help");
  CLI::Option_group* get_group = config_get->add_option_group("ConfigGetArgs");
  get_group->add_flag("--initialized", get.initialized, kInitializedHelp);
  get_group->add_flag("--sync-pexar-utils", get.sync_pexar_utils, kSyncPexarUtilsHelp);
  get_group->add_flag("--box-enabled", get.box_enabled, kBoxEnabledHelp);
  // Plain flags: given twice, or with a value other than their own (`--initialized=false`),
  // they are refused.
  for (CLI::Option* flag : get_group->get_options())
    flag->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
  // Exactly one flag of the group: none or two are refused.
  get_group->require_option(1);
  ConfigSetArgs set;
  CLI::App* config_set = config->add_subcommand("set", "更改设置");
  config_set->set_help_flag("-h,--help", "Print help");
  std::string set_init, set_sync, set_box;
  // The `set` values stay strings checked against "true"/"false". An empty string means the option
  // was not given.
  const auto boolean = CLI::IsMember({"true", "false"});
  config_set->add_option("--initialized", set_init, kInitializedHelp)
      ->type_name("INITIALIZED")->check(boolean);
  config_set->add_option("--sync-pexar-utils", set_sync, kSyncPexarUtilsHelp)
      ->type_name("SYNC_PEXAR_UTILS")->check(boolean);
  config_set->add_option("--box-enabled", set_box, kBoxEnabledHelp)
      ->type_name("BOX_ENABLED")->check(boolean);
  std::vector<std::string> config_help_names;
  CLI::App* config_help = add_help_subcommand(*config, config_help_names);

  // merge
  MergeArgs merge;
  CLI::App* merge_cmd = app.add_subcommand("merge", "合并json策略");
  merge_cmd->set_help_flag("-h,--help", "Print help");
  merge_cmd->add_option("-b,--base-on", merge.base_on, "基于哪个策略")
      ->type_name("BASE_ON")->required();
  // Each -a takes one value, and repeated -a values are collected in order. Refusing extra args
  // keeps later words from being taken as more inputs.
  merge_cmd->add_option("-a,--add", merge.to_add, "需要叠加的策略")
      ->type_name("TO_ADD")->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  merge_cmd->add_option("-o,--output", merge.output, "合并后保存到哪里")
      ->type_name("OUTPUT")->required();

  // sync
  CLI::App* sync = app.add_subcommand("sync", "同步策略");
  sync->set_help_flag("-h,--help", "Print help");
  sync->require_subcommand(0, 1);
  CLI::App* sync_all = sync->add_subcommand("all", "同步所有策略");
  sync_all->set_help_flag("-h,--help", "Print help");
  PathArgs path;
  CLI::App* sync_path = sync->add_subcommand("path", "同步指定策略");
  sync_path->set_help_flag("-h,--help", "Print help");
  sync_path->add_option("FILE_PATH", path.file_path, "策略文件路径")
      ->type_name("FILE_PATH")->required();
  std::vector<std::string> sync_help_names;
  CLI::App* sync_help = add_help_subcommand(*sync, sync_help_names);

  std::vector<std::string> root_help_names;
  CLI::App* root_help = add_help_subcommand(app, root_help_names);

  // Drops argv[0]; an empty argv gives no arguments.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments reversed
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    // Help of the innermost command named on the line.
    const CLI::App* target = &app;
    // Follows the last parsed subcommand down to the innermost, so `config get -h` prints the help
    // of `get`.
    while (true) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      target = subs.back();
    }
    // Help goes to standard output with status 0.
    return ParserExit{0, help_text(target), ""};
  } catch (const CLI::ParseError& e) {
    const CLI::App* target = &app;
    while (true) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      target = subs.back();
    }
    // The same walk, so the refusal shows the help of the command where the error arose.
    return refusal(target, e.what());
  }

  // A parsed `help` ends the run with the help it names. Root, config and sync are checked in that
  // order.
  for (auto [parent, help, names] :
       {std::tuple{&app, root_help, &root_help_names}, std::tuple{config, config_help, &config_help_names},
        std::tuple{sync, sync_help, &sync_help_names}}) {
    if (!help->parsed()) continue;
    std::string error;
    const CLI::App* target = help_target(parent, *names, error);
    // An unknown name is refused together with the parent's help.
    if (!target) return refusal(parent, error);
    return ParserExit{0, help_text(target), ""};
  }

  Cli cli;
  if (config->parsed()) {
    if (config_get->parsed()) {
      cli.command = ConfigArgs{get};
    } else if (config_set->parsed()) {
      // For example, `--box-enabled false` stores false; an option not given stays absent.
      if (!set_init.empty()) set.initialized = set_init == "true";
      if (!set_sync.empty()) set.sync_pexar_utils = set_sync == "true";
      if (!set_box.empty()) set.box_enabled = set_box == "true";
      cli.command = ConfigArgs{set};
    } else {
      // `config` with no subcommand prints its help to standard error with status 2 and no
      // "error:" line.
      return ParserExit{2, "", help_text(config)};
    }
  } else if (merge_cmd->parsed()) {
    cli.command = std::move(merge);
  } else if (sync->parsed()) {
    if (sync_all->parsed()) cli.command = SyncArgs{SyncAllArgs{}};
    else if (sync_path->parsed()) cli.command = SyncArgs{path};
    else return ParserExit{2, "", help_text(sync)};
  }
  // With no subcommand the variant stays monostate, which means service mode.
  return cli;
}

}  // namespace pexar::daemon
