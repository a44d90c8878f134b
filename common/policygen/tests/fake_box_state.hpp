// A recorded box state kept in memory, for tests.
#pragma once

#include <optional>
#include <vector>

#include "pexar/policygen/box_state.hpp"

namespace pexar::policygen::testing {

// Lets tests choose the recorded state, make writes fail, and count queries and writes.
class FakeBoxState final : public BoxStateSource {
 public:
  explicit FakeBoxState(std::optional<bool> recorded) : recorded(recorded) {}

  // Every query is counted, including failed ones.
  Result<bool> get_box_recorded_status() override {
    ++gets;
    if (!recorded) return Error::message("box state unavailable");
    return *recorded;
  }
  Result<void> set_box_recorded_status(bool enabled) override {
    // A write is recorded before the failure check, so tests see attempted writes. A failed write
    // leaves recorded unchanged.
    sets.push_back(enabled);
    if (set_fails) return Error::message("cannot save config").context("failed to set box as enabled config");
    recorded = enabled;
    return ok();
  }

  std::optional<bool> recorded;  // nothing: the query fails
  bool set_fails = false;
  int gets = 0;
  // Every value passed to set, in call order.
  std::vector<bool> sets;
};

}  // namespace pexar::policygen::testing
