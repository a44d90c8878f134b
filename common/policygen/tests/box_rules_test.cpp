/*
 * Tests the box rule text helpers: the tool list declaration, the rules for one box of a user in
 * hidden and visible form, the refusal of bad user or box names, and the user-wide protect rules.
 * box_rules writes into a fresh string through an EntryWriter and returns it, while a
 * RecordingSink collects the log lines. The expected texts join lines with "\n" and have no
 * trailing newline. They place root's boxes under /root and other users' boxes under /home/<user>.
 */
#include <gtest/gtest.h>

#include <string>

#include "pexar/policygen/rule_text.hpp"
#include "recording_sink.hpp"

namespace pexar::policygen {
namespace {

using testing::RecordingSink;

// Returns only what append_box_rules wrote, so an empty result means the rules were skipped.
std::string box_rules(std::string_view user, std::string_view box, bool hide, LogSink& log) {
  std::string text;
  EntryWriter w(text);
  append_box_rules(w, user, box, hide, log);
  return text;
}

TEST(BoxRules, ToolsDeclaration) {
  const std::string decl = gen_box_tools_declaration();
  // rfind with a start position of 0 can only match at index 0, so this is a starts-with test.
  EXPECT_EQ(decl.rfind("strlist ostrel = \"/usr/bin/", 0), 0u);
  // Twelve quoted paths joined by "," without blanks; userdel twice, at 9 and 12.
  EXPECT_EQ(decl.find(' ', 17), std::string::npos);
  std::size_t quotes = 0;
  for (char c : decl) quotes += c == '"';
  // Two quotes per path: 24 quotes means twelve quoted paths.
  EXPECT_EQ(quotes, 24u);
  EXPECT_NE(decl.find("\"/usr/bin/set\""), std::string::npos);
  // This run of four covers positions 9 to 12. Together with the ends_with check below, it pins
  // userdel at both 9 and 12.
  EXPECT_NE(decl.find("\"/usr/sbin/userdel\",\"/usr/bin/rsync\",\"/usr/sbin/lightdm\",\"/usr/sbin/userdel\""),
            std::string::npos);
  EXPECT_TRUE(decl.ends_with("\"/usr/sbin/userdel\""));
}

TEST(BoxRules, HiddenBoxOfRoot) {
  RecordingSink log;
  // A hidden box gets deny-all rules on its content, then allow rules for the $ostrel tools, then
  // read access for ferun to the .data dir and the .box_ecrypt.conf file.
  EXPECT_EQ(box_rules("root", "b", true, log),
            "disallow * * \"/root/.box/b/*\" dir {read, write, rename, rmdir, unlink} if ($boxctl)\n"
            "disallow * * \"/root/.box/b/*\" file {show, read, write, rename, truncate, unlink} if ($boxctl)\n"
            "allow * $ostrel \"/root/.box/b/*\" dir {show, read, write, rename, rmdir, unlink} if ($boxctl)\n"
            "allow * $ostrel \"/root/.box/b/*\" file {show, read, write, rename, truncate, unlink} if ($boxctl)\n"
            "allow * ferun \"/root/.box/b/.data\" dir {show, read} if ($boxctl)\n"
            "allow * ferun \"/root/.box/b/.box_ecrypt.conf\" file {show, read} if ($boxctl)");
  // Valid names produce no log line at all.
  EXPECT_TRUE(log.lines.empty());
}

TEST(BoxRules, VisibleBoxOfOrdinaryUser) {
  RecordingSink log;
  // A template where "P" stands for the path. Each visible-box block protects the directory itself
  // rather than its content, and lets the named user see it.
  const std::string half =
      "disallow * * \"P\" dir {show} if ($boxctl)\n"
      "allow \"rooted\" * \"P\" dir {show} if ($boxctl)\n"
      "disallow * * \"P\" dir {rename, rmdir, unlink} if ($boxctl)\n"
      "allow * $ostrel \"P\" dir {show, rename, rmdir, unlink} if ($boxctl)\n"
      "allow \"rooted\" * \"P\" dir {show} if ($boxctl)";
  auto with = [&](std::string_view path) {
    std::string s = half;
    // The loop ends because the quoted path put in does not itself contain "P" in quotes.
    for (std::size_t at; (at = s.find("\"P\"")) != std::string::npos;) {
      s.replace(at, 3, "\"" + std::string(path) + "\"");
    }
    return s;
  };
  // User "rooted" is not root, so the box is under /home. One block covers the box directory and a
  // second covers its .data directory.
  EXPECT_EQ(box_rules("rooted", "b", false, log),
            with("/home/rooted/.box/b") + "\n" + with("/home/rooted/.box/b/.data"));
}

TEST(BoxRules, RefusedNamesAreLoggedAndSkipped) {
  RecordingSink log;
  // A refused user name yields no rule text. The first log line is the name_refusal warning; the
  // second, at level 4, names the field and gives the refusal text.
  EXPECT_EQ(box_rules("a..b", "box", false, log), "");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].second,
            "Security Warning: Detected path traversal sequence '..' in name: 'a..b'");
  EXPECT_EQ(log.lines[1],
            std::make_pair(4, std::string("Invalid username in box list policy generation: a..b, "
                                          "error: name contains path traversal sequence")));
  log.lines.clear();
  // An empty box name gives only one log line, because name_refusal returns Empty before writing
  // any warning.
  EXPECT_EQ(box_rules("bob", "", true, log), "");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            std::make_pair(4, std::string("Invalid box_name in box list policy generation: , "
                                          "error: name is empty")));
}

TEST(UserProtect, ElevenLines) {
  // Root's protect rules are pinned in full: the box content, the two globalkey files, then the
  // .box directory itself.
  std::string text;
  EntryWriter w(text);
  append_user_protect_rules(w, "root");
  EXPECT_EQ(text,
            "allow * $ostrel \"/root/.box/*\" dir {show} if ($boxctl)\n"
            "allow * $ostrel \"/root/.box/*\" file {show, open, read, write, unlink, getattr, getxattr} if ($boxctl)\n"
            "allow * $ostrel \"/root/.box/.globalkey\" file {show, read, write, truncate, unlink, rename} if ($boxctl)\n"
            "allow * ferun \"/root/.box/.globalkey\" file {show, read} if ($boxctl)\n"
            "disallow * * \"/root/.box/.globalkey\" file {show, read, write, truncate, unlink, rename} if ($boxctl)\n"
            "allow * $ostrel \"/root/.box/.globalkey.v1\" file {show, read, write, truncate, unlink, rename} if ($boxctl)\n"
            "allow * ferun \"/root/.box/.globalkey.v1\" file {show, read} if ($boxctl)\n"
            "disallow * * \"/root/.box/.globalkey.v1\" file {show, read, write, truncate, unlink, rename} if ($boxctl)\n"
            "disallow * * \"/root/.box\" dir {read, write, unlink, rmdir, rename} if ($boxctl)\n"
            "allow * \"ferun\" \"/root/.box\" dir {show, read} if ($boxctl)\n"
            "allow * $ostrel \"/root/.box\" dir {show, read, write, unlink, rmdir, rename} if ($boxctl)");
  text.clear();
  EntryWriter w2(text);
  append_user_protect_rules(w2, "alice");
  // For any other user, the same rules sit under /home/<user>/.box.
  EXPECT_EQ(text.substr(0, text.find('\n')), "allow * $ostrel \"/home/alice/.box/*\" dir {show} if ($boxctl)");
  EXPECT_TRUE(text.ends_with("\"/home/alice/.box\" dir {show, read, write, unlink, rmdir, rename} if ($boxctl)"));
}

}  // namespace
}  // namespace pexar::policygen
