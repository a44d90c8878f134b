// The check points of static measurement ("read", "write", "exec"): the permission
// words of the rule "measure_checkpoint" of the module "static_measurement" in the
// caller's scene. Each export function here is a whole export (host check
// included) on the given services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pexar/error/error.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/lib/tables.hpp>

namespace pexar::static_measure {

inline constexpr std::string_view kMeasureModule = "static_measurement";
inline constexpr std::string_view kCheckpointRule = "measure_checkpoint";

// The check point a C number names: 1 read, 2 write, 3 exec.
std::optional<lib::MeasureCheckpoint> checkpoint_from_c(int number);

// Adds the check point's word to the rule (or removes its first occurrence) and
// saves the scene with its policy.
Result<void> update_measure_checkpoint(lib::Services& s, const std::string& scene_file, int checkpoint,
                                       bool remove);

int add_by_checkpoint(lib::Services& s, int checkpoint) noexcept;
int remove_by_checkpoint(lib::Services& s, int checkpoint) noexcept;
// The words set, as a malloc'ed array of malloc'ed strings with *count entries.
char** policy_for_checkpoint(lib::Services& s, int* count) noexcept;

}  // namespace pexar::static_measure
