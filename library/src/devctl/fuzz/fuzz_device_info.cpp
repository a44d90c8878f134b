// Feeds arbitrary bytes to the parser of the framework's device information. The
// reader hands it only valid UTF-8, but no text may make it crash. Every record
// must hold texts whose field ends in NUL (a text may hold NUL bytes of its own),
// zero reserved bytes, a known USB type and perm, and one device only once.
#include <pexar/devctl/device_info.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <tuple>

namespace {

template <std::size_t N>
void require_terminated(const char (&field)[N]) {
  if (field[N - 1] != '\0') std::abort();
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
  return 0;
}
