// The device-control C records (pexar_scene.h) and the scene values they carry:
// the text fields in both directions and the arrays handed to C callers.
//
// Going in, a text field ends at its first NUL, which must lie inside the field
// (its bytes are never read past the field's width), and must be valid UTF-8. A
// serial or name whose first byte is NUL is absent. Going out, a field is
// zero-filled and receives at most its width minus one bytes of the text.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <pexar_scene.h>

#include <pexar/error/error.hpp>
#include <pexar/scene/device.hpp>

namespace pexar::lib::devctl {

// A serial or name field of a DevctlPvidItem.
Result<std::optional<std::string>> optional_text_field(const char* field, std::size_t width);

// The scene's entry of a C item (usb_type, pid and vid unchanged); the item's perm
// is not looked at.
Result<scene::Pvid> pvid_of_item(const DevctlPvidItem& item);
// The C item of a listed entry, with the perm of its list.
DevctlPvidItem pvid_item(const scene::Pvid& entry, scene::Perm perm);
DevctlNetcardItem netcard_item(const scene::Netcard& card);

// The records as one block from the C allocator with their number in `count`;
// NULL with count 0 when there are none; NULL with count untouched when the block
// cannot be had.
template <class T>
T* c_array(const std::vector<T>& records, int& count) {
  if (records.empty()) {
    count = 0;
    return nullptr;
  }
  auto* block = static_cast<T*>(std::malloc(records.size() * sizeof(T)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, records.data(), records.size() * sizeof(T));
  count = static_cast<int>(records.size());
  return block;
}

}  // namespace pexar::lib::devctl
