// Feeds arbitrary bytes to the caller policy reader. What reads must write and
// read back to the same records; nothing may crash.
#include <pexar/scene/caller_policy.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = pexar::scene::parse_caller_policy(text);
  if (policy) {
    auto written = pexar::scene::write_caller_policy(*policy);
    if (!written) std::abort();
    auto again = pexar::scene::parse_caller_policy(*written);
    if (!again || !(*again == *policy)) std::abort();
  }
  return 0;
}
