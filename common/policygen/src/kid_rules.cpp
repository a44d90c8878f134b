// Rule text of kid mode: what a kid's applications may not do in a folder, and
// which devices they may not use. Every rule is guarded by the kidctl switch.
#include <algorithm>
#include <string>

#include "pexar/policygen/policy_text.hpp"
#include "pexar/policygen/rule_text.hpp"

namespace pexar::policygen {

namespace {

using scene::KidPermission;

// The word of a permission in the policy language.
std::string_view kid_permission_rule_word(KidPermission p) {
  switch (p) {
    case KidPermission::Read: return "read";
    case KidPermission::Write: return "write";
    case KidPermission::Delete: return "unlink";
    case KidPermission::Rename: return "rename";
    case KidPermission::Execute: return "exec";
  }
  return "";
}

}  // namespace

void append_kid_rules(EntryWriter& out, const scene::Kid& kid) {
  out.line("interactive = 0");

  std::string words;
  for (const scene::KidPolicy& policy : kid.policy) {
    words.clear();
    for (KidPermission p : scene::kCanonicalKidPermissions) {
      const bool granted = std::find(policy.permission.begin(), policy.permission.end(), p) !=
                           policy.permission.end();
      if (granted) continue;
      if (!words.empty()) words.push_back(',');
      words.append(kid_permission_rule_word(p));
    }
    if (words.empty()) continue;

    for (std::string_view object_type : {std::string_view("dir"), std::string_view("file")}) {
      std::string& line = out.new_line();
      line.append("disallow \"");
      append_list_value_escaped(line, policy.user);
      line.append("\" \"");
      append_list_value_escaped(line, policy.subject);
      line.append("\" \"");
      append_list_value_escaped(line, policy.object);
      line.append("/*\" ");
      line.append(object_type);
      line.append(" {");
      line.append(words);
      line.append("} if ($kidctl)");
    }
  }

  for (const scene::DeviceBlacklist& entry : kid.device) {
    std::string& line = out.new_line();
    line.append("disallow ");
    line.append(std::to_string(entry.uid));
    line.append(" \"");
    append_list_value_escaped(line, entry.subject);
    line.append(entry.subject.starts_with('/') ? "\" file * " : "\" package * ");
    line.append(entry.object == scene::DeviceResource::Camera ? "camera" : "audio_mic");
    line.append(" {use, write} if ($kidctl)");
  }
}

}  // namespace pexar::policygen
