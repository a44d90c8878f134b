// The two strategies of execution control, each the choice between two sub-modules
// of the exectl module: how programs are verified (signature or measurement) and
// which temporary files are controlled (those of packages or all). Setting one
// enables the chosen sub-module, disables the other, marks both as changed dynamic
// variables and saves the scene with its policy; the verification strategy is also
// written to the execution-control state file through the daemon.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <pexar/lib/services.hpp>
#include <pexar/lib/tables.hpp>

namespace pexar::exectl {

// The state file of the platform's execution-control service; the daemon accepts
// no other path for the state.
inline constexpr std::string_view kStrategyStateFile = "/etc/vdexectl/.control";

struct Strategy {
  lib::LogObject audit;
  // The sub-module that the values 0 and 1 select; the getter reads the first.
  std::array<std::string_view, 2> choices;
  // The state text sent for each value, when the strategy has a state.
  std::optional<std::array<std::string_view, 2>> state_texts;
};

inline constexpr Strategy kVerificationStrategy{
    lib::LogObject::ExectlStrategy, {"exectl.signature", "exectl.measurement"}, {{"", "1"}}};
inline constexpr Strategy kTemporaryFilesStrategy{
    lib::LogObject::ExectlTemporaryStrategy,
    {"exectl.temporary_files.package_temporary_files", "exectl.temporary_files.all_temporary_files"},
    std::nullopt};

int set_strategy(lib::Services& s, const Strategy& strategy, int value) noexcept;
// 0 when the first sub-module is enabled, 1 when it is not, a negative code on
// failure (-100 for a failure whose root is not one of the library's kinds).
int get_strategy(lib::Services& s, const Strategy& strategy) noexcept;

}  // namespace pexar::exectl
