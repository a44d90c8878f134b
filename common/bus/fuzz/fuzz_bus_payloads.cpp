// Feeds arbitrary bytes to every payload decoder; whatever decodes must encode
// back to the bytes it was read from (minus ignored trailing bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pexar/bus/payloads.hpp"

using namespace pexar::bus;

namespace {
void require_prefix(const Bytes& encoded, const std::uint8_t* data, size_t size) {
  if (encoded.size() > size || std::memcmp(encoded.data(), data, encoded.size()) != 0) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto v = decode_dyn_vars(in); v.has_value()) require_prefix(encode_dyn_vars(*v), data, size);
  if (auto v = decode_section_changes(in); v.has_value()) require_prefix(encode_section_changes(*v), data, size);
  if (auto v = decode_load_json_reply(in); v.has_value()) require_prefix(encode_load_json_reply(*v), data, size);
  if (size >= 4) {
    std::uint32_t action = 0;
    std::memcpy(&action, data, 4);
    auto a = decode_addon_action(action);
    if (a.has_value() != (action <= 2)) std::abort();
  }
  return 0;
}
