// Feeds arbitrary bytes, in chunks whose sizes the input chooses, to the xz
// decompression of module files and then reads the output as a module: every
// outcome is a result or a fault, within the output cap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <pexar/kmodctl/module_file.hpp>

namespace kmod = pexar::kmodctl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the chunk size, so that stream boundaries fall anywhere.
  const std::size_t chunk = std::size_t{data[0]} + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  constexpr std::size_t kCap = 1 << 20;  // keeps each run small; the cap itself is tested
  auto out = kmod::xz_decompress(
      [&](std::span<std::uint8_t> buffer) -> kmod::ModuleResult<std::size_t> {
        const std::size_t n = std::min({chunk, buffer.size(), rest.size()});
        std::copy_n(rest.begin(), n, buffer.begin());
        rest = rest.subspan(n);
        return n;
      },
      kCap);
  if (out) {
    if (out->size() > kCap) std::abort();
    (void)kmod::modinfo_name(*out);
  }
  return 0;
}
