// Rule text of the security-centre features: user boxes, user protection, kid
// mode and device control. The policy generator calls these while it writes a
// module's section; each appends whole lines.
#pragma once

#include <string>
#include <string_view>

#include <pexar/scene/kid.hpp>
#include <pexar/scene/model.hpp>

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

// The kid rules of one kid value: "interactive = 0", then two lines for each
// policy that lacks a permission and one line for each blocked device.
void append_kid_rules(EntryWriter& out, const scene::Kid& kid);

// Device rules of the devctl module of the security-centre scene. Each line is
// one rule entry of the builder.
// USB: the group permission "usb_group_perm" (a missing or unknown one is
// logged at level 3 and counts as default), then the usb type lists.
void gen_devctl_usb_rules(const scene::Module& devctl, PolicyTextBuilder& builder, LogSink& log);
// The lists "device_enable_list", "device_disable_list", "device_readonly_list".
void gen_devctl_device_rules(const scene::Module& devctl, PolicyTextBuilder& builder);
// The lists "interface_enable_list", "interface_disable_list", "interface_readonly_list".
void gen_devctl_interface_rules(const scene::Module& devctl, PolicyTextBuilder& builder);

}  // namespace pexar::policygen
