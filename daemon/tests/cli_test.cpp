/*
 * Checks the daemon's command-line parser through parse_command_line, which returns either a Cli
 * holding the chosen subcommand or a ParserExit carrying an exit status and the text meant for
 * standard output and standard error. The helpers add the program name and sort the outcome:
 * parsed expects the arguments to be accepted, exited expects the parser to exit, and each records
 * a test failure and returns a default value on the other outcome. Usage errors are expected to
 * exit with status 2 and write to err, and help requests to exit with 0 and write to out.
 */
#include "pexar/daemon/cli.hpp"

#include <gtest/gtest.h>

using namespace pexar::daemon;

namespace {

// Puts the program name in front as argv[0], so each test lists only the words after it; args is
// taken by value, so the caller's list is not changed.
std::variant<Cli, ParserExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "pexar-scene-daemon");
  return parse_command_line(args);
}

// If the parser exits, ADD_FAILURE prints both of its streams and a default Cli is returned, so
// the test can keep running.
Cli parsed(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* exit = std::get_if<ParserExit>(&r)) {
    ADD_FAILURE() << "refused: " << exit->err << exit->out;
    return {};
  }
  return std::get<Cli>(r);
}

// The reverse of parsed: an accepted parse is the failure here, and a default ParserExit is
// returned in its place.
ParserExit exited(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* exit = std::get_if<ParserExit>(&r)) return *exit;
  ADD_FAILURE() << "accepted";
  return {};
}

}  // namespace

// With only the program name, command holds std::monostate, which the test name calls service
// mode.
TEST(CommandLine, NoSubcommandIsServiceMode) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed({}).command));
}

// get takes a single flag with no value: the named flag sets its bool, and the other two stay
// false.
TEST(CommandLine, ConfigGetTakesExactlyOneFlag) {
  auto cli = parsed({"config", "get", "--sync-pexar-utils"});
  const auto& get = std::get<ConfigGetArgs>(std::get<ConfigArgs>(cli.command).command);
  EXPECT_FALSE(get.initialized);
  EXPECT_TRUE(get.sync_pexar_utils);
  EXPECT_FALSE(get.box_enabled);
  // Each list breaks that rule: no flag, two different flags, the same flag twice, an unknown
  // flag, or a flag with an "=" value. Each must exit with status 2, put a message on err and
  // leave out empty; args.back() shows which case failed.
  for (auto args : std::vector<std::vector<std::string>>{
           {"config", "get"}, {"config", "get", "--initialized", "--box-enabled"},
           {"config", "get", "--initialized", "--initialized"}, {"config", "get", "--bogus"},
           {"config", "get", "--initialized=false"}, {"config", "get", "--box-enabled=1"}}) {
    auto exit = exited(args);
    EXPECT_EQ(exit.status, 2) << args.back();
    EXPECT_FALSE(exit.err.empty());
    EXPECT_TRUE(exit.out.empty());
  }
}

// set options are optional booleans: any option not given stays nullopt, and config set with no
// options at all is still accepted.
TEST(CommandLine, ConfigSetAcceptsOnlyTrueAndFalse) {
  auto cli = parsed({"config", "set", "--initialized", "true", "--box-enabled", "false"});
  const auto& set = std::get<ConfigSetArgs>(std::get<ConfigArgs>(cli.command).command);
  EXPECT_EQ(set.initialized, true);
  EXPECT_EQ(set.sync_pexar_utils, std::nullopt);
  EXPECT_EQ(set.box_enabled, false);
  auto none = parsed({"config", "set"});
  EXPECT_EQ(std::get<ConfigSetArgs>(std::get<ConfigArgs>(none.command).command).initialized,
            std::nullopt);
  // Only the exact lowercase words true and false are parsed; other spellings, digits and the
  // empty string exit with status 2, and so does an option with no value after it.
  for (const char* word : {"yes", "True", "1", "FALSE", ""})
    EXPECT_EQ(exited({"config", "set", "--initialized", word}).status, 2) << word;
  EXPECT_EQ(exited({"config", "set", "--initialized"}).status, 2);
}

// -a/--add may be repeated and keeps the files in the order given; -b/--base-on and -o/--output
// are each required exactly once.
TEST(CommandLine, MergeKeepsTheAddedFilesInOrder) {
  auto cli = parsed({"merge", "-b", "base.json", "-a", "x.json", "--add", "y.json", "-o", "out.json"});
  const auto& merge = std::get<MergeArgs>(cli.command);
  EXPECT_EQ(merge.base_on, "base.json");
  EXPECT_EQ(merge.to_add, (std::vector<std::string>{"x.json", "y.json"}));
  EXPECT_EQ(merge.output, "out.json");
  // Leaving out every add gives an empty to_add, not an error.
  EXPECT_TRUE(std::get<MergeArgs>(parsed({"merge", "--base-on", "b", "--output", "o"}).command)
                  .to_add.empty());
  EXPECT_EQ(exited({"merge", "-o", "o"}).status, 2);
  EXPECT_EQ(exited({"merge", "-b", "b"}).status, 2);
  // A second word after -a x is a stray positional argument, so each --add takes one file; giving
  // -b twice is refused, just as leaving it out is.
  EXPECT_EQ(exited({"merge", "-b", "b", "-o", "o", "-a", "x", "y"}).status, 2);
  EXPECT_EQ(exited({"merge", "-b", "b", "-b", "c", "-o", "o"}).status, 2);
}

// sync accepts its subcommands as words (all, path) or as short flags (-a, -p), and both forms
// produce the same variant alternative.
TEST(CommandLine, SyncWordsAndShortFlags) {
  for (auto args : std::vector<std::vector<std::string>>{{"sync", "all"}, {"sync", "-a"}})
    EXPECT_TRUE(std::holds_alternative<SyncAllArgs>(std::get<SyncArgs>(parsed(args).command).command));
  for (auto args : std::vector<std::vector<std::string>>{{"sync", "path", "/etc/zorv/policy/x"},
                                                         {"sync", "-p", "/etc/zorv/policy/x"}})
    EXPECT_EQ(std::get<PathArgs>(std::get<SyncArgs>(parsed(args).command).command).file_path,
              "/etc/zorv/policy/x");
  // path needs its file argument and all takes none; an unknown flag or an unknown top-level word
  // also exits with status 2.
  EXPECT_EQ(exited({"sync", "path"}).status, 2);
  EXPECT_EQ(exited({"sync", "all", "extra"}).status, 2);
  EXPECT_EQ(exited({"sync", "-x"}).status, 2);
  EXPECT_EQ(exited({"bogus"}).status, 2);
}

// A bare config or sync is a usage error: status 2, with the list of its subcommands written to
// err and not to out.
TEST(CommandLine, ConfigOrSyncAloneShowsTheirHelpOnStandardError) {
  auto config = exited({"config"});
  EXPECT_EQ(config.status, 2);
  EXPECT_TRUE(config.out.empty());
  EXPECT_NE(config.err.find("获取设置"), std::string::npos);
  EXPECT_NE(config.err.find("更改设置"), std::string::npos);
  auto sync = exited({"sync"});
  EXPECT_EQ(sync.status, 2);
  EXPECT_NE(sync.err.find("同步所有策略"), std::string::npos);
  EXPECT_NE(sync.err.find("同步指定策略"), std::string::npos);
}

// Help requested by --help, -h, the help word, or help before a subcommand must exit with 0, write
// only to out, and include every listed fragment: command names, long and short options, and the
// upper-case value placeholders.
TEST(CommandLine, HelpTextsAsTheyStand) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{"--help"}, {"pexar-scene-daemon", "config", "获取或更改设置项", "merge", "合并json策略", "sync", "同步策略"}},
      {{"-h"}, {"config", "merge", "sync"}},
      {{"help"}, {"获取或更改设置项", "合并json策略", "同步策略"}},
      {{"help", "merge"}, {"--base-on", "BASE_ON", "基于哪个策略", "--add", "TO_ADD", "需要叠加的策略",
                           "--output", "OUTPUT", "合并后保存到哪里"}},
      {{"config", "--help"}, {"获取设置", "更改设置"}},
      {{"config", "help", "get"}, {"--initialized", "设置策略是否初始化过", "--sync-pexar-utils",
                                   "是否需要在下次开机时同步pexar-utils的默认策略", "--box-enabled",
                                   "记录box状态是否已开启"}},
      {{"config", "set", "-h"}, {"INITIALIZED", "SYNC_PEXAR_UTILS", "BOX_ENABLED", "设置策略是否初始化过"}},
      {{"sync", "help"}, {"同步所有策略", "同步指定策略"}},
      {{"sync", "path", "--help"}, {"FILE_PATH", "策略文件路径"}},
      {{"merge", "--help"}, {"-b", "-a", "-o"}},
  };
  for (const auto& c : cases) {
    auto exit = exited(c.args);
    EXPECT_EQ(exit.status, 0) << c.args.back();
    EXPECT_TRUE(exit.err.empty()) << c.args.back();
    // When a fragment is missing, the whole out text is printed so the parser's actual help is
    // visible.
    for (const auto& t : c.texts) EXPECT_NE(exit.out.find(t), std::string::npos) << c.args.back() << ": " << t << "\n" << exit.out;
  }
}
