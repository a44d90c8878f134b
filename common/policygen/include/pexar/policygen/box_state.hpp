// The recorded box state that the box rules of the security-centre scene
// compare with the boxctl module's switch.
//
// The daemon keeps the state in its configuration. The library reaches it
// over the bus (GetBoxRecordedStatus / SetBoxRecordedStatus); the daemon
// answers from its configuration directly, since a service that calls its own
// bus methods from inside a method call can deadlock.
#pragma once

#include <optional>
#include <string>

#include <pexar/error/error.hpp>

#include "pexar/policygen/log_sink.hpp"

namespace pexar::policygen {

class BoxStateSource {
 public:
  virtual ~BoxStateSource() = default;
  // The recorded state: true when boxes were last recorded as enabled.
  virtual Result<bool> get_box_recorded_status() = 0;
  // Records a new state.
  virtual Result<void> set_box_recorded_status(bool enabled) = 0;
};

// Warning logged when recording a new box state fails.
std::string box_state_record_failure(bool enabled, const Error& error);

// Holds back the state a generation records until the policy generated with it
// is saved. A save that fails then leaves the recorded state as it was, and the
// next generation still sees the boxctl section as changed.
class DeferredBoxState final : public BoxStateSource {
 public:
  explicit DeferredBoxState(BoxStateSource& recorded) : recorded_(recorded) {}

  Result<bool> get_box_recorded_status() override;
  // Only remembers the state; `commit` records it.
  Result<void> set_box_recorded_status(bool enabled) override;

  // Records the remembered state, if any; a failure is logged as the
  // generator logs it and changes nothing else.
  void commit(LogSink& log = syslog_sink());

 private:
  BoxStateSource& recorded_;
  std::optional<bool> pending_;
};

}  // namespace pexar::policygen
