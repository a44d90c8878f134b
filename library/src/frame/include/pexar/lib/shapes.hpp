// The shapes the exported C functions are built from, so that one export is a line
// or two:
//
//   int_export        host check, then a body that answers an int (predicates too:
//                     their failure value is given as `on_exception`)
//   change_export     host check, then a change whose outcome is audited
//   list_export       host check, NULL count refused, then a body that answers an array
//   str_list_change   add or remove one value of a scene list (audited)
//   str_list_multi_change  add or remove several values (audited)
//   str_list_get      hand a scene list to the caller with its count
//
// Every shape is noexcept: an exception thrown inside becomes the shape's failure
// value (after one level-4 log line) and never reaches the C caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "pexar/lib/env_check.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/services.hpp"
#include "pexar/lib/tables.hpp"

namespace pexar::lib {

// C return codes.
inline constexpr int kCodeSuccess = 0;
inline constexpr int kCodeInvalidArgument = -1;
inline constexpr int kCodePermissionDenied = -4;
// The code of a failure whose root cause is not one of the library's kinds.
inline constexpr int kCodeForeignFailure = 1;

// Writes "unexpected failure in the library: <what>" at level 4; never throws.
void note_exception(Services& s, const char* what) noexcept;

// Runs `body` as one export call: its daemon requests share one bus connection,
// opened at the first of them and closed before the export returns. An
// exception becomes `failure`.
template <class R, class Body>
R guarded(Services& s, R failure, Body&& body) noexcept {
  try {
    client::DaemonPort::Scope one_connection(s);
    return body();
  } catch (const std::exception& e) {
    note_exception(s, e.what());
  } catch (...) {
    note_exception(s, "unknown exception");
  }
  return failure;
}

// An export that answers an int: -4 for a refused host, else the body's answer.
template <class Body>
int int_export(Services& s, Body&& body, int on_exception = kCodeForeignFailure) noexcept {
  return guarded(s, on_exception, [&]() -> int {
    if (host_refused(s)) return kCodePermissionDenied;
    return body();
  });
}

// What the body of a changing export ends in: a code of its own, returned as it is
// (refused or unconvertible arguments, a scene file that cannot be chosen: no
// audit record), or the outcome of the change itself.
using ChangeOutcome = Expected<Result<void>, int>;
inline Unexpected<int> early(int code) { return {code}; }

// Converts the outcome of a change: audited when `object` is given, else plain.
int change_code(Services& s, const Result<void>& outcome, std::optional<LogObject> object, LogOperation operation);

// An export that changes policy: host check, then the body; the change's outcome
// goes through the audited conversion (one audit record, then the chain in syslog).
template <class Body>
int change_export(Services& s, std::optional<LogObject> object, LogOperation operation, Body&& body) noexcept {
  return int_export(s, [&]() -> int {
    ChangeOutcome outcome = body();
    if (!outcome) return outcome.error();
    return change_code(s, *outcome, object, operation);
  });
}

// Refuses a NULL count with the invalid-argument code (logged as an InvalidParam
// chain), since it has nowhere to be written.
bool count_missing(Services& s, const int* count);

// An export that hands out an array with its count: NULL for a refused host (count
// untouched) and for a NULL count, else the body's answer.
template <class T, class Body>
T* list_export(Services& s, int* count, Body&& body) noexcept {
  return guarded(s, static_cast<T*>(nullptr), [&]() -> T* {
    if (host_refused(s)) return nullptr;
    if (count_missing(s, count)) return nullptr;
    return body(*count);
  });
}

// How a list stores a path value.
enum class PathForm {
  Verbatim,
  Normalised,            // canonical path, a directory as "<path>/*"; failure: -1
  NormalisedWhenExists,  // normalised when the path exists, else verbatim
};

enum class Edit { Add, Remove };

// One string list of a scene, as its exports see it.
struct StrList {
  ModuleType module;
  std::string_view variable;              // dotted path: module key(s) and variable name
  ValueKind kind;
  PathForm form = PathForm::Verbatim;
  std::optional<LogObject> audit = std::nullopt;  // none: no audit record
};

// What a batch export does with a list that came out empty.
struct EmptyBatch {
  bool reject = true;                 // -1, else the (unchanged) list is saved
  std::string_view line = {};         // level-4 line written first ("" for none)
  bool line_after_scene_file = false; // the line comes after the scene file is chosen
};

int str_list_change(Services& s, const StrList& list, Edit edit, const char* value) noexcept;

// The `int` count forms: a count of 0 or less gives -1.
int str_list_multi_change(Services& s, const StrList& list, Edit edit, const char* const* values,
                          int count, const EmptyBatch& empty = {}) noexcept;
// The `size_t` count forms; `zero_count_rejected` makes a count of 0 give -1 at once.
int str_list_multi_change(Services& s, const StrList& list, Edit edit, const char* const* values,
                          std::size_t count, bool zero_count_rejected,
                          const EmptyBatch& empty = {}) noexcept;

char** str_list_get(Services& s, const StrList& list, int* count) noexcept;

}  // namespace pexar::lib
