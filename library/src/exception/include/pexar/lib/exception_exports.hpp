// The shapes of the exception exports, and the two families they serve (file
// control and task control), so that each export is one line:
//
//   exception_edit           add or remove values of a resource (single and multi)
//   exception_edit_by_pid    the same with the program of a process as the resource
//   exception_clear          drop every exception of a resource
//   exception_clear_by_pid   the same for the program of a process
//   exception_get            all exceptions of the module as C records
//
// Every shape checks in this order: the host program, the C arguments, the scene
// file the caller may change (with the authorisation test), the range of the
// resource and exception types, then the edit.
#pragma once

#include <pexar_scene.h>

#include <optional>

#include "pexar/lib/by_pid.hpp"
#include "pexar/lib/exception.hpp"
#include "pexar/lib/services.hpp"
#include "pexar/lib/shapes.hpp"
#include "pexar/lib/tables.hpp"

namespace pexar::lib {

// One family of exception exports.
struct ExceptionFamily {
  ModuleType module;
  std::optional<LogObject> edit_audit;  // the edits by resource; none: no audit record
  LogObject audit;                      // the edits by process and the clears
  bool clear_takes_resource_type;       // else a clear works on a resource of type 1
};

inline constexpr ExceptionFamily kFilectlExceptions{ModuleType::Filectl, LogObject::FilectlException,
                                                    LogObject::FilectlException, true};
inline constexpr ExceptionFamily kTaskctlExceptions{ModuleType::Taskctl, std::nullopt,
                                                    LogObject::TaskctlException, false};

// The values argument of an export: one C string, an array with its count, or none.
struct CValues {
  enum class Form { One, Many, None } form = Form::None;
  const char* const* values = nullptr;
  int count = 0;

  static CValues one(const char* const& value) { return {Form::One, &value, 1}; }
  static CValues many(const char* const* values, int count) { return {Form::Many, values, count}; }
  static CValues none() { return {}; }
};

int exception_edit(Services& s, const ExceptionFamily& family, Edit edit, unsigned resource_type,
                   const char* resource, unsigned exception_type, const CValues& values) noexcept;
int exception_edit_by_pid(Services& s, Edit edit, int pid, unsigned exception_type, const CValues& values,
                          const ProcessOpener& open = open_live_process) noexcept;
// `resource_type` is ignored by a family whose clears take none.
int exception_clear(Services& s, const ExceptionFamily& family, unsigned resource_type,
                    const char* resource) noexcept;
int exception_clear_by_pid(Services& s, int pid, const ProcessOpener& open = open_live_process) noexcept;
ExceptionPolicyRecord* exception_get(Services& s, const ExceptionFamily& family, int* count) noexcept;

}  // namespace pexar::lib
