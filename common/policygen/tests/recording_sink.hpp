// A log sink that keeps every line, for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pexar/policygen/log_sink.hpp"

namespace pexar::policygen::testing {

class RecordingSink final : public LogSink {
 public:
  void write(int level, std::string_view message) override {
    lines.emplace_back(level, std::string(message));
  }
  std::vector<std::pair<int, std::string>> lines;
};

}  // namespace pexar::policygen::testing
