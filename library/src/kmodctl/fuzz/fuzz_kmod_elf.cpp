// Feeds arbitrary bytes to the ELF reader of module files: it must answer a name
// or a fault, never read outside the bytes or crash. A name, when found, lies
// inside the input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <pexar/kmodctl/module_file.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto name = pexar::kmodctl::modinfo_name(std::span(data, size));
  if (name) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    if (all.find("name=" + *name) == std::string_view::npos) std::abort();
  }
  return 0;
}
