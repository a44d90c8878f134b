// Feeds arbitrary bytes to the parser of the framework's device information. The
// reader hands it only valid UTF-8, but no text may make it crash. Every record
// must hold texts whose field ends in NUL (a text may hold NUL bytes of its own),
// zero reserved bytes, a known USB type and perm, and one device only once.
//
// The same bytes, cut at their first two NUL bytes, also serve as the three texts
// a device reports about itself, placed in a line between fixed ids and fixed
// framework fields and followed by another device's line: whatever the texts
// hold, unless they hold a line feed (which ends the line wherever it stands),
// the line keeps its device, its perm and its split field, and the next line is
// read as it stands.
#include <pexar/devctl/device_info.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace {

template <std::size_t N>
void require_terminated(const char (&field)[N]) {
  if (field[N - 1] != '\0') std::abort();
}

void check_texts_move_nothing(std::string_view data) {
  std::string_view texts[3];
  for (int i = 0; i < 2; ++i) {
    const std::size_t nul = data.find('\0');
    texts[i] = data.substr(0, nul);
    data = nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
  }
  texts[2] = data;
  const std::string own = std::string(texts[0]) + "#" + std::string(texts[1]) + "#" + std::string(texts[2]) + "#1-1:1.0#1#2";
  if (own.find('\n') != std::string::npos) return;
  const std::string line = "0000000800000000#12ab#cd34#" + own + "\n0000000300000000#0001#0002#a#b#c#2-2:1.0#3#2";
  const auto records = pexar::lib::devctl::parse_device_info(line);
  if (records.size() != 2) std::abort();
  const DeviceInfoRecord& first = records[0];
  if (first.usb_type != 8 || first.first_id != 0x12ab || first.second_id != 0xcd34 || first.perm != 2) std::abort();
  if (std::string_view(first.prefix) != "1-1") std::abort();
  const DeviceInfoRecord& next = records[1];
  if (next.usb_type != 1 || next.first_id != 1 || next.second_id != 2 || next.perm != 5) std::abort();
  if (std::string_view(next.text1) != "a" || std::string_view(next.prefix) != "2-2") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::set<std::tuple<int, unsigned, unsigned>> devices;
  for (const DeviceInfoRecord& r : pexar::lib::devctl::parse_device_info(text)) {
    require_terminated(r.text1);
    require_terminated(r.text2);
    require_terminated(r.text3);
    require_terminated(r.prefix);
    require_terminated(r.name);
    if (r.reserved[0] != 0 || r.reserved[1] != 0) std::abort();
    if (r.usb_type < 0 || r.usb_type > 20 || r.first_id > 0xffff || r.second_id > 0xffff) std::abort();
    if (r.perm != 1 && r.perm != 2 && r.perm != 5) std::abort();
    if (!devices.emplace(r.usb_type, r.first_id, r.second_id).second) std::abort();
  }
  check_texts_move_nothing(text);
  return 0;
}
