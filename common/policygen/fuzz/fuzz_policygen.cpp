// Any scene file that reads must generate or be refused cleanly; the text of a
// generation always ends with a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <pexar/scene/scene_json.hpp>

#include "pexar/policygen/generator.hpp"

namespace {

// Swallows every log line, so generation logging adds no output while fuzzing.
class QuietLog final : public pexar::policygen::LogSink {
 public:
  void write(int, std::string_view) override {}
};

// Keeps the box state in memory; built failing, every read and write returns an error instead, so
// the generator's paths for a failed read and a failed write are reached.
class FlipBoxState final : public pexar::policygen::BoxStateSource {
 public:
  explicit FlipBoxState(bool fail) : fail_(fail) {}
  pexar::Result<bool> get_box_recorded_status() override {
    if (fail_) return pexar::Error::message("unavailable");
    return recorded_;
  }
  pexar::Result<void> set_box_recorded_status(bool enabled) override {
    if (fail_) return pexar::Error::message("unavailable");
    recorded_ = enabled;
    return pexar::ok();
  }

 private:
  bool fail_;
  bool recorded_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto policy = pexar::scene::read_policy_json(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!policy) return 0;
  QuietLog log;
  // Odd-length inputs get the failing source and even-length ones the working source, so one
  // corpus reaches both; a 7-byte input fails.
  FlipBoxState box(size % 2 == 1);
  auto generated = pexar::policygen::generate_policy(*policy, box, log);
  // A refused scene or generation passes; a successful generation whose text is empty or lacks a
  // final line feed aborts, and the fuzzer reports that as a crash.
  if (generated && (generated->text.empty() || generated->text.back() != '\n')) std::abort();
  return 0;
}
