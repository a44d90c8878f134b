// Rule text of user boxes: the declaration of the box tools, the rules of each
// box of a box list and the user-protection rules of the boxctl module.
#include "pexar/policygen/rule_text.hpp"

#include <array>
#include <string>

#include "pexar/policygen/validate.hpp"

namespace pexar::policygen {

namespace {

// The programs that manage boxes, in the order the declaration lists them
// (userdel appears twice).
constexpr std::array<std::string_view, 12> kBoxTools = {
    "/usr/bin/pexar-box",
    "/usr/bin/pexar-box-ctl",
    "/usr/bin/pexar-box-mount",
    "/usr/bin/pexar-box-crypt",
    "/usr/bin/set",
    "/usr/bin/pexar-box-ui",
    "/usr/sbin/pexar-boxd",
    "/usr/sbin/pexar-box-admin",
    "/usr/sbin/userdel",
    "/usr/bin/rsync",
    "/usr/sbin/lightdm",
    "/usr/sbin/userdel",
};

}  // namespace

// Each of the twelve paths is quoted and joined by "," with no blank; the list is fixed, so every
// call gives the same text.
std::string gen_box_tools_declaration() {
  std::string out = "strlist ostrel = ";
  for (std::size_t i = 0; i < kBoxTools.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('"');
    out.append(kBoxTools[i]);
    out.push_back('"');
  }
  return out;
}

void append_box_rules(EntryWriter& out, std::string_view username, std::string_view box_name,
                      bool hide, LogSink& log) {
  // Both names are checked before any line is written, so a refused name leaves `out` untouched;
  // name_refusal logs its own warning for every refusal but the empty name, and this adds an error
  // line with the user name and the refusal text.
  if (auto refusal = validate::name_refusal(username, log)) {
    std::string msg = "Invalid username in box list policy generation: ";
    msg.append(username).append(", error: ").append(validate::name_refusal_text(*refusal));
    log.write(kLogError, msg);
    return;
  }
  if (auto refusal = validate::name_refusal(box_name, log)) {
    std::string msg = "Invalid box_name in box list policy generation: ";
    msg.append(box_name).append(", error: ").append(validate::name_refusal_text(*refusal));
    log.write(kLogError, msg);
    return;
  }

  // Root's boxes live under /root/.box and every other user's under /home/<user>/.box; user "u1"
  // with box "b1" gives "/home/u1/.box/b1".
  std::string dir;
  if (username == "root") {
    dir.append("/root/.box/").append(box_name);
  } else {
    dir.append("/home/").append(username).append("/.box/").append(box_name);
  }

  // A hidden box gets six lines: everyone is denied the box's contents, the box tools ($ostrel)
  // are allowed them back, and ferun may only see and read .data and .box_ecrypt.conf.
  if (hide) {
    out.line("disallow * * \"", dir, "/*\" dir {read, write, rename, rmdir, unlink} if ($boxctl)");
    out.line("disallow * * \"", dir,
         "/*\" file {show, read, write, rename, truncate, unlink} if ($boxctl)");
    out.line("allow * $ostrel \"", dir,
         "/*\" dir {show, read, write, rename, rmdir, unlink} if ($boxctl)");
    out.line("allow * $ostrel \"", dir,
         "/*\" file {show, read, write, rename, truncate, unlink} if ($boxctl)");
    out.line("allow * ferun \"", dir, "/.data\" dir {show, read} if ($boxctl)");
    out.line("allow * ferun \"", dir, "/.box_ecrypt.conf\" file {show, read} if ($boxctl)");
    return;
  }

  // A visible box gets the same five lines for the box directory and for its .data directory, ten
  // in all.
  const std::string data = dir + "/.data";
  // The user name goes between double quotes unescaped; that relies on the name check above having
  // refused quotes, backslashes and line feeds.
  for (const std::string* path : std::array<const std::string*, 2>{&dir, &data}) {
    out.line("disallow * * \"", *path, "\" dir {show} if ($boxctl)");
    out.line("allow \"", username, "\" * \"", *path, "\" dir {show} if ($boxctl)");
    out.line("disallow * * \"", *path, "\" dir {rename, rmdir, unlink} if ($boxctl)");
    out.line("allow * $ostrel \"", *path, "\" dir {show, rename, rmdir, unlink} if ($boxctl)");
    out.line("allow \"", username, "\" * \"", *path, "\" dir {show} if ($boxctl)");
  }
}

// Nothing here checks the user name, which is put into paths and quotes as it is, so the caller
// must check it first.
void append_user_protect_rules(EntryWriter& out, std::string_view username) {
  std::string dir;
  if (username == "root") {
    dir = "/root/.box";
  } else {
    dir.append("/home/").append(username).append("/.box");
  }
  out.line("allow * $ostrel \"", dir, "/*\" dir {show} if ($boxctl)");
  out.line("allow * $ostrel \"", dir,
       "/*\" file {show, open, read, write, unlink, getattr, getxattr} if ($boxctl)");
  // Three lines for each of the two global key files: the box tools get full access, ferun may
  // show and read, and everyone else is denied.
  for (std::string_view key : {std::string_view(".globalkey"), std::string_view(".globalkey.v1")}) {
    out.line("allow * $ostrel \"", dir, "/", key,
         "\" file {show, read, write, truncate, unlink, rename} if ($boxctl)");
    out.line("allow * ferun \"", dir, "/", key, "\" file {show, read} if ($boxctl)");
    out.line("disallow * * \"", dir, "/", key,
         "\" file {show, read, write, truncate, unlink, rename} if ($boxctl)");
  }
  // These three lines cover the .box directory itself, which makes 2 + 3 × 2 + 3 = 11 lines in
  // all.
  out.line("disallow * * \"", dir, "\" dir {read, write, unlink, rmdir, rename} if ($boxctl)");
  out.line("allow * \"ferun\" \"", dir, "\" dir {show, read} if ($boxctl)");
  out.line("allow * $ostrel \"", dir, "\" dir {show, read, write, unlink, rmdir, rename} if ($boxctl)");
}

}  // namespace pexar::policygen
