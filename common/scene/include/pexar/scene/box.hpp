// A user box: a private directory of one user, an entry of the boxctl variable "box_list".
#pragma once

#include <string>
#include <string_view>

namespace pexar::scene {

struct BoxItem {
  std::string username;
  std::string box_name;  // JSON key "box"
  bool hide = false;

  friend bool operator==(const BoxItem&, const BoxItem&) = default;
};

// Identity: the same box when username and box_name are equal byte for byte.
bool same_box(const BoxItem& a, const BoxItem& b);

// BoxItem { username: "alice", box_name: "work", hide: true }
std::string debug_text(const BoxItem& b);

inline constexpr std::string_view kBoxListVariable = "box_list";

}  // namespace pexar::scene
