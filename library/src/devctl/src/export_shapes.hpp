// The steps the device-control exports share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

#include "pexar/devctl/records.hpp"

namespace pexar::lib::devctl {


// The scene file the caller reads.
inline Result<std::string> scene_to_read(Services& s) { return scene_file_for_caller(s, ModuleType::Devctl, false); }
// The scene file the caller changes (authorisation test included).
inline Result<std::string> scene_to_change(Services& s) { return scene_file_for_caller(s, ModuleType::Devctl, true); }

// A predicate's failure (predicate_failure of the frame: never 1), its chain logged.
template <class T>
int predicate_failure(Services& s, const Result<T>& failed) {
  return lib::predicate_failure(to_code(s, failed));
}

// An export that answers 1, 0 or a failure's code; the body maps its failures
// with predicate_failure.
template <class Body>
int devctl_predicate(Services& s, Body&& body) noexcept {
  return int_export(s, std::forward<Body>(body), kCodeFailed);
}

// A level-4 line: `lead` and the failure's report form.
inline void log_report(Services& s, std::string_view lead, const Error& e) {
  s.write_syslog(kLevelError, std::string(lead) + e.long_form());
}

// The getters' steps after their own argument checks: the scene the caller reads
// (a failure's code goes to `count`), then the records `read` makes of it, handed
// out as one block. A failed read is logged as `lead` and the failure's report
// form, and gives NULL with `count` untouched.
template <class T, class Read>
T* hand_out(Services& s, int& count, std::string_view lead, Read&& read) {
  auto scene_file = scene_to_read(s);
  if (!scene_file) {
    count = result_to_code(s, scene_file);
    return nullptr;
  }
  Result<std::vector<T>> records = read(*scene_file);
  if (!records) {
    log_report(s, lead, records.error());
    return nullptr;
  }
  return c_array(*records, count);
}

inline LogOperation operation_of(Edit edit) { return edit == Edit::Add ? LogOperation::Add : LogOperation::Remove; }

}  // namespace pexar::lib::devctl
