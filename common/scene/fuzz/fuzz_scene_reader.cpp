// Feeds arbitrary bytes to both scene readers. What reads must write and read
// back to the same policy (change markers aside); nothing may crash.
#include <pexar/json/value.hpp>
#include <pexar/scene/scene_json.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

namespace {

void clear_markers(pexar::scene::ModuleMap& modules) {
  for (auto& [key, m] : modules) {
    m.enable_dyn_changed = false;
    m.section_changed = false;
    clear_markers(m.modules);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = pexar::scene::read_policy_json(text);
  if (policy) {
    auto written = pexar::scene::write_policy_json(*policy);
    if (!written) std::abort();
    auto again = pexar::scene::read_policy_json(*written);
    if (!again) std::abort();
    clear_markers(policy->modules);
    if (!(*again == *policy)) std::abort();
  }
  auto document = pexar::json::parse_document(text);
  if (document && document->is_object()) (void)pexar::scene::read_policy_value(std::move(*document));
  return 0;
}
