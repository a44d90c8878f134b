/*
 * Converts between the C items of the device-control exports and scene entries. Fixed-width char
 * fields become strings and back, an empty field standing for no value, and the numeric fields are
 * copied across unchanged.
 */
#include "pexar/devctl/records.hpp"

#include <pexar/lib/args.hpp>

namespace pexar::lib::devctl {

// A field whose first byte is zero means no value rather than an empty string. Otherwise up to
// `width` bytes are converted, and a conversion failure is passed on.
Result<std::optional<std::string>> optional_text_field(const char* field, std::size_t width) {
  if (field[0] == '\0') return std::optional<std::string>();
  auto text = c_chars_to_string(field, width);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(*text));
}

Result<scene::Pvid> pvid_of_item(const DevctlPvidItem& item) {
  auto serial = optional_text_field(item.serial, sizeof item.serial);
  if (!serial) return std::move(serial).error();
  auto name = optional_text_field(item.name, sizeof item.name);
  if (!name) return std::move(name).error();
  return scene::Pvid{item.usb_type, item.pid, item.vid, std::move(*serial), std::move(*name)};
}

DevctlPvidItem pvid_item(const scene::Pvid& entry, scene::Perm perm) {
  DevctlPvidItem item{};
  item.usb_type = entry.usb_type;
  item.pid = entry.pid;
  item.vid = entry.vid;
  // An unset serial or name is written as an empty field, which optional_text_field reads back as
  // unset, so a round trip keeps it unset.
  copy_to_c_chars(entry.serial.value_or(""), item.serial, sizeof item.serial);
  item.perm = static_cast<int>(perm);
  copy_to_c_chars(entry.name.value_or(""), item.name, sizeof item.name);
  return item;
}

DevctlNetcardItem netcard_item(const scene::Netcard& card) {
  DevctlNetcardItem item{};
  copy_to_c_chars(card.name, item.name, sizeof item.name);
  item.netcard_type = static_cast<int>(card.netcard_type);
  return item;
}

}  // namespace pexar::lib::devctl
