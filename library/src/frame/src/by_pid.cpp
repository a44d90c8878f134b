/*
 * Edits a scene string list with the executable of a process named by pid instead of a path. Each
 * pid is opened through the given ProcessOpener and its live executable path is read. The paths
 * found go to update_str_list or its batch form inside change_export, which shares the host check,
 * audit and exception handling with the other change exports. The caller's permission and scene
 * file are settled before any pid is resolved.
 */
#include "pexar/lib/by_pid.hpp"

#include <vector>

#include "pexar/lib/caller.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

std::optional<std::string> program_of_pid(const ProcessOpener& open, int pid) {
  // A pid of 0 or less names no single process and gives none without calling the opener; a
  // failure to open the process or to read its executable also gives none.
  if (pid <= 0) return std::nullopt;
  auto dir = open(static_cast<pid_t>(pid));
  if (!dir) return std::nullopt;
  auto program = proc::live_exe_path(*dir);
  if (!program) return std::nullopt;
  return std::move(*program);
}

int str_list_change_by_pid(Services& s, const StrList& list, Edit edit, int pid,
                           const ProcessOpener& open) noexcept {
  const LogOperation operation = edit == Edit::Add ? LogOperation::Add : LogOperation::Remove;
  return change_export(s, list.audit, operation, [&]() -> ChangeOutcome {
    auto scene_file = scene_file_for_caller(s, list.module, true);
    // The permission test comes before the pid lookup, so a refused caller gets the permission
    // code even for a pid that does not exist.
    if (!scene_file) return early(result_to_code(s, scene_file));
    auto program = program_of_pid(open, pid);
    // An early code is returned as it is by change_export, without passing through the audited
    // conversion.
    if (!program) return early(kUnidentifiedProcess);
    return update_str_list(s, *scene_file, list.variable, *program, list.kind, edit == Edit::Remove);
  });
}

int str_list_multi_change_by_pid(Services& s, const StrList& list, Edit edit, const int* pids, int count,
                                 const ProcessOpener& open) noexcept {
  const LogOperation operation = edit == Edit::Add ? LogOperation::Add : LogOperation::Remove;
  return change_export(s, list.audit, operation, [&]() -> ChangeOutcome {
    // A NULL array or a count of 0 or less is refused before the scene file is chosen.
    if (pids == nullptr || count <= 0) return early(kCodeInvalidArgument);
    const std::vector<int> ids(pids, pids + count);
    auto scene_file = scene_file_for_caller(s, list.module, true);
    if (!scene_file) return early(result_to_code(s, scene_file));
    std::vector<std::string> programs;
    programs.reserve(ids.size());
    // Every pid is resolved before any change is made, so one unresolved pid leaves the list
    // untouched: {100, 0} gives kUnidentifiedProcess at the second pid, and nothing is saved.
    for (int pid : ids) {
      auto program = program_of_pid(open, pid);
      if (!program) return early(kUnidentifiedProcess);
      programs.push_back(std::move(*program));
    }
    return update_str_list_multi(s, *scene_file, list.variable, std::move(programs), list.kind,
                                 edit == Edit::Remove);
  });
}

}  // namespace pexar::lib
