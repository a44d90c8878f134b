// The shapes the exported C functions are built from, so that one export is a line
// or two:
//
//   int_export        host check, then a body that answers an int
//   predicate_export  host check, then a yes/no question: 1, 0 or a failure's
//                     code, never 1 for a failure
//   change_export     host check, then a change whose outcome is audited
//   daemon_export     host check, the permission test of a row, then one daemon
//                     request whose number is handed on or mapped to a code
//   list_export       host check, NULL count refused, then a body that answers an
//                     array (int or size_t count)
//   to_records / free_records  C records made of daemon or scene items, and the
//                     free function that takes them back
//   str_list_change   add or remove one value of a scene list (audited)
//   str_list_multi_change  add or remove several values (audited)
//   str_list_get      hand a scene list to the caller with its count
//
// Every shape is noexcept: an exception thrown inside becomes the shape's failure
// value (after one level-4 log line) and never reaches the C caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexar/lib/caller.hpp"
#include "pexar/lib/env_check.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"
#include "pexar/lib/services.hpp"
#include "pexar/lib/tables.hpp"

namespace pexar::lib {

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

// ---- predicates ----

// What the body of a predicate ends in: a code of its own (argument and scene-file
// failures), or the answer or its failure.
using PredicateOutcome = Expected<Result<bool>, int>;

// A failure's code as a predicate returns it: 1 (a root cause outside the
// library) would read as "yes", so it becomes -100.
inline int predicate_failure(int code) { return code == kCodeForeignFailure ? kCodeFailed : code; }

// A yes/no export: -4 for a refused host, 1 or 0 for the answer, else the
// failure's code (its chain logged), never 1.
template <class Body>
int predicate_export(Services& s, Body&& body) noexcept {
  return int_export(
      s,
      [&]() -> int {
        PredicateOutcome outcome = body();
        if (!outcome) return predicate_failure(outcome.error());
        if (!*outcome) return predicate_failure(to_code(s, *outcome));
        return **outcome ? 1 : 0;
      },
      kCodeFailed);
}

// ---- daemon pass-through ----

// One export that hands one request to the daemon.
struct DaemonCall {
  // The scene-file choice that serves as the caller's permission test (with the
  // authorisation test; the file itself is dropped); none: no test.
  std::optional<ModuleType> permission;
  // The audit record of the outcome; none: no record.
  std::optional<LogObject> audit;
  LogOperation operation = LogOperation::Add;
  // A number reply whose request failed on the bus gives -1 after its chain is
  // logged, without a record (else the failure's code, audited like a mapped reply).
  bool bus_failure_gives_minus_one = false;
};

// What the body of a daemon export ends in: a code of its own (argument
// failures: no request, no record), or the request's outcome.
template <class T>
using RequestOutcome = Expected<Result<T>, int>;

// A mapped reply: success or failure as a code, audited when the row names an object.
int reply_code(Services& s, const DaemonCall& row, const Result<void>& reply);
// A number reply: the daemon's number as it is. When the row names an object, 0
// is recorded as a success and any other number as a failure carrying it, so the
// record never reports a refusal as done. A failed request as the row says.
int reply_code(Services& s, const DaemonCall& row, const Result<std::int32_t>& reply);
// The message of the failure record of a nonzero number.
std::string number_failure_message(std::int32_t number);

template <class Body>
int daemon_export(Services& s, const DaemonCall& row, Body&& body) noexcept {
  return int_export(s, [&]() -> int {
    if (row.permission) {
      auto scene_file = scene_file_for_caller(s, *row.permission, true);
      if (!scene_file) return result_to_code(s, scene_file);
    }
    auto outcome = body();
    if (!outcome) return outcome.error();
    return reply_code(s, row, *outcome);
  });
}

// A single text argument of a daemon export: -1 for NULL, the conversion's
// code (its chain logged) for invalid UTF-8.
Expected<std::string, int> text_argument(Services& s, const char* text);

// A daemon export with one text argument (NULL: -1) handed to `request`, one of
// the port's typed requests.
template <class R>
int text_request_export(Services& s, const DaemonCall& row, const char* text,
                        Result<R> (client::DaemonPort::*request)(std::string_view)) noexcept {
  return daemon_export(s, row, [&]() -> RequestOutcome<R> {
    auto argument = text_argument(s, text);
    if (!argument) return unexpected(argument.error());
    return (s.*request)(*argument);
  });
}

// How a C array of texts (`const char**` with an `int` count taken as an
// unsigned 32-bit number) becomes the list a daemon export sends.
//   Strict:  a count of 0 is an empty list, which is sent; the first NULL entry
//            gives -1 after the level-4 line "found null pointer in file_paths
//            array"; the first entry that is not UTF-8 gives -100 after the
//            level-4 line "failed to parse path c_str: " and the long form of
//            `context` over the conversion's error.
//   Lenient: NULL entries are skipped and invalid UTF-8 replaced; a list that
//            comes out empty gives -1 after the level-4 line "failed to convert data".
// A NULL array or a negative count gives -1 in both.
enum class ListRule { Strict, Lenient };
struct ListArgument {
  ListRule rule;
  std::string_view context = {};
};
Expected<std::vector<std::string>, int> texts_argument(Services& s, const ListArgument& list,
                                                       const char* const* values, int count);

// A daemon export with one list argument handed to `request`.
template <class R>
int texts_request_export(Services& s, const DaemonCall& row, const ListArgument& list, const char* const* values,
                         int count, Result<R> (client::DaemonPort::*request)(const std::vector<std::string>&)) noexcept {
  return daemon_export(s, row, [&]() -> RequestOutcome<R> {
    auto texts = texts_argument(s, list, values, count);
    if (!texts) return unexpected(texts.error());
    return (s.*request)(*texts);
  });
}

// ---- arrays and records ----

// Refuses a NULL count with the invalid-argument code (logged as an InvalidParam
// chain), since it has nowhere to be written.
bool count_missing(Services& s, const void* count);

// An export that hands out an array with its count (`int` or `size_t`): NULL for
// a refused host (count untouched) and for a NULL count, else the body's answer.
template <class T, class Count, class Body>
T* list_export(Services& s, Count* count, Body&& body) noexcept {
  return guarded(s, static_cast<T*>(nullptr), [&]() -> T* {
    if (host_refused(s)) return nullptr;
    if (count_missing(s, count)) return nullptr;
    return body(*count);
  });
}

// An array of C records made of `items`, allocated with the C allocator to
// exactly the records made: `fill(record, item)` fills one zeroed record and
// answers false for an item that yields none (it releases what it took itself).
// `*count` gets the number of records; no item at all gives an empty,
// non-NULL array. NULL when the allocation fails (count untouched).
template <class Record, class Item, class Count, class Fill>
Record* to_records(const std::vector<Item>& items, Count* count, Fill&& fill) {
  auto* records = static_cast<Record*>(std::calloc(items.empty() ? 1 : items.size(), sizeof(Record)));
  if (records == nullptr) return nullptr;
  std::size_t made = 0;
  for (const Item& item : items) {
    if (fill(records[made], item))
      ++made;
    else
      records[made] = Record{};
  }
  *count = static_cast<Count>(made);
  return records;
}

// The free function of such an array: nothing for NULL; otherwise
// `release(record)` for each of `count` records (none for a count of 0 or less),
// then the array, which exists also when it holds no record.
template <class Record, class Count, class Release>
void free_records(Record* records, Count count, Release&& release) noexcept {
  if (records == nullptr) return;
  for (Count i = 0; i < count; ++i) release(records[i]);
  std::free(records);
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
