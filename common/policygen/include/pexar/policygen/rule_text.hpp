// Rule text of the security-centre features: user boxes, user protection, kid
// mode and device control. The policy generator calls these while it writes a
// module's section; each appends whole lines.
#pragma once

#include <string>
#include <string_view>

#include "pexar/policygen/builder.hpp"
#include "pexar/policygen/log_sink.hpp"

namespace pexar::policygen {

// "strlist ostrel = " and the twelve box tool paths, each between double
// quotes, joined by "," (no blank).
std::string gen_box_tools_declaration();

// The rule lines of one box: six when `hide`, else ten. A user or box name
// that the name check refuses gives no line and a level-4 log line.
void append_box_rules(EntryWriter& out, std::string_view username, std::string_view box_name,
                      bool hide, LogSink& log);

// The eleven user-protection lines of one user's box directory. The caller has
// checked the user name.
void append_user_protect_rules(EntryWriter& out, std::string_view username);

}  // namespace pexar::policygen
