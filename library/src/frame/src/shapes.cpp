/*
 * Holds the shared steps of the exported C functions: argument conversion, mapping replies to
 * codes, and the add, remove and get entry points for a list described by a StrList. A change
 * converts the C arguments, resolves the caller's scene file for writing, brings each value into
 * the stored form its PathForm asks for, and calls update_str_list or update_str_list_multi.
 * change_export runs each change with the list's audit object and the Add or Remove operation. A
 * read resolves the scene file for reading and delegates to get_str_list inside list_export.
 */
#include "pexar/lib/shapes.hpp"

#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "pexar/lib/args.hpp"
#include "pexar/lib/caller.hpp"
#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

// Any exception thrown while building or writing the message is swallowed, so the function stays
// noexcept.
void note_exception(Services& s, const char* what) noexcept {
  try {
    s.write_syslog(kLevelError, std::string("unexpected failure in the library: ") + what);
  } catch (...) {
  }
}

// Logs an invalid-param error and returns true only when count is null.
bool count_missing(Services& s, const void* count) {
  if (count != nullptr) return false;
  log_error_chain(s, SceneError::invalid_param("count is null"));
  return true;
}

int reply_code(Services& s, const DaemonCall& row, const Result<void>& reply) {
  return change_code(s, reply, row.audit, row.operation);
}

std::string number_failure_message(std::int32_t number) {
  return "daemon replied " + std::to_string(number) + ", operation failed";
}

// A reply of 0 is audited as a success and any other number as a failure that names the number;
// the number is returned either way. A failed call returns kCodeInvalidArgument, after logging,
// for rows that set bus_failure_gives_minus_one. Otherwise it takes the audit path when the row
// has an audit object and plain to_code when it does not.
int reply_code(Services& s, const DaemonCall& row, const Result<std::int32_t>& reply) {
  if (reply) {
    if (row.audit && *reply == 0) send_audit_record(s, *row.audit, row.operation, nullptr);
    if (row.audit && *reply != 0)
      (void)s.pexar_log_v2_for_scene(kAuditFailure, log_operation_name(row.operation), log_object_name(*row.audit),
                                     number_failure_message(*reply));
    return *reply;
  }
  if (row.bus_failure_gives_minus_one) {
    log_error_chain(s, reply.error());
    return kCodeInvalidArgument;
  }
  if (row.audit) return audit_result_to_code(s, reply, *row.audit, row.operation);
  return to_code(s, reply);
}

// A null text gives kCodeInvalidArgument, and a failed conversion gives that failure's code.
Expected<std::string, int> text_argument(Services& s, const char* text) {
  if (text == nullptr) return unexpected(kCodeInvalidArgument);
  auto converted = c_str_to_string(text);
  if (!converted) return unexpected(to_code(s, converted));
  return std::move(*converted);
}

// Under the Lenient rule the whole array is converted at once and fails only when no texts result.
// Otherwise a null entry gives kCodeInvalidArgument and invalid UTF-8 gives kCodeFailed, logged
// with list.context; a count of 0 then yields an empty vector.
Expected<std::vector<std::string>, int> texts_argument(Services& s, const ListArgument& list,
                                                       const char* const* values, int count) {
  // A negative count would be read as some four billion entries.
  if (values == nullptr || count < 0) return unexpected(kCodeInvalidArgument);
  const auto n = static_cast<std::uint32_t>(count);
  if (list.rule == ListRule::Lenient) {
    std::vector<std::string> texts = c_str_array_to_vec(values, n);
    if (texts.empty()) {
      s.write_syslog(kLevelError, "failed to convert data");
      return unexpected(kCodeInvalidArgument);
    }
    return texts;
  }
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (values[i] == nullptr) {
      s.write_syslog(kLevelError, "found null pointer in file_paths array");
      return unexpected(kCodeInvalidArgument);
    }
    const std::string_view bytes(values[i]);
    if (auto fault = first_utf8_fault(bytes)) {
      const Error e = Error::foreign(utf8_fault_text(*fault)).context(std::string(list.context));
      s.write_syslog(kLevelError, "failed to parse path c_str: " + e.long_form());
      return unexpected(kCodeFailed);
    }
    texts.emplace_back(bytes);
  }
  return texts;
}

namespace {

LogOperation operation_of(Edit edit) { return edit == Edit::Add ? LogOperation::Add : LogOperation::Remove; }

// The value as the list stores it; nothing when it cannot be normalised (the
// outermost text of the failure is logged).
std::optional<std::string> stored_form(Services& s, PathForm form, std::string value) {
  if (form == PathForm::Verbatim) return value;
  // For NormalisedWhenExists a value is kept as given when stat fails, so only existing paths are
  // normalised; every other non-Verbatim form always normalises.
  if (form == PathForm::NormalisedWhenExists) {
    struct stat st{};
    if (::stat(value.c_str(), &st) != 0) return value;
  }
  auto normalised = normalize_path(value);
  if (!normalised) {
    s.write_syslog(kLevelError, normalised.error().message());
    return std::nullopt;
  }
  return std::move(*normalised);
}

// EmptyBatch governs an empty conversion: its line is logged before or after the scene file is
// resolved, and reject stops with kCodeInvalidArgument. If one value fails to normalise, the whole
// batch stops before the policy is loaded.
ChangeOutcome multi_change(Services& s, const StrList& list, Edit edit, const char* const* values,
                           std::uint32_t count, const EmptyBatch& empty) {
  std::vector<std::string> texts = c_str_array_to_vec(values, count);
  const bool is_empty = texts.empty();
  if (is_empty && !empty.line_after_scene_file && !empty.line.empty()) s.write_syslog(kLevelError, empty.line);
  if (is_empty && empty.reject) return early(kCodeInvalidArgument);
  auto scene_file = scene_file_for_caller(s, list.module, true);
  if (!scene_file) return early(result_to_code(s, scene_file));
  // Logging here means a failure to resolve the scene file returns before this line is written.
  if (is_empty && empty.line_after_scene_file && !empty.line.empty()) s.write_syslog(kLevelError, empty.line);
  for (auto& text : texts) {
    auto stored = stored_form(s, list.form, std::move(text));
    if (!stored) return early(kCodeInvalidArgument);
    text = std::move(*stored);
  }
  return update_str_list_multi(s, *scene_file, list.variable, std::move(texts), list.kind, edit == Edit::Remove);
}

}  // namespace

int change_code(Services& s, const Result<void>& outcome, std::optional<LogObject> object, LogOperation operation) {
  if (object) return audit_error_to_code(s, outcome, *object, operation);
  return error_to_code(s, outcome);
}

// Checks run in this order: null value, UTF-8 conversion, scene file, stored form. Only then is
// the policy loaded and edited.
int str_list_change(Services& s, const StrList& list, Edit edit, const char* value) noexcept {
  return change_export(s, list.audit, operation_of(edit), [&]() -> ChangeOutcome {
    if (value == nullptr) return early(kCodeInvalidArgument);
    auto text = c_str_to_string(value);
    if (!text) return early(to_code(s, text));
    auto scene_file = scene_file_for_caller(s, list.module, true);
    if (!scene_file) return early(result_to_code(s, scene_file));
    auto stored = stored_form(s, list.form, std::move(*text));
    if (!stored) return early(kCodeInvalidArgument);
    return update_str_list(s, *scene_file, list.variable, *stored, list.kind, edit == Edit::Remove);
  });
}

int str_list_multi_change(Services& s, const StrList& list, Edit edit, const char* const* values,
                          int count, const EmptyBatch& empty) noexcept {
  return change_export(s, list.audit, operation_of(edit), [&]() -> ChangeOutcome {
    // With an int count, zero and negative counts are both rejected before any conversion.
    if (values == nullptr || count <= 0) return early(kCodeInvalidArgument);
    return multi_change(s, list, edit, values, static_cast<std::uint32_t>(count), empty);
  });
}

// With a size_t count, zero is rejected only when zero_count_rejected is set; otherwise the batch
// reaches multi_change, where EmptyBatch decides what happens.
int str_list_multi_change(Services& s, const StrList& list, Edit edit, const char* const* values,
                          std::size_t count, bool zero_count_rejected, const EmptyBatch& empty) noexcept {
  return change_export(s, list.audit, operation_of(edit), [&]() -> ChangeOutcome {
    if (values == nullptr) return early(kCodeInvalidArgument);
    if (count == 0 && zero_count_rejected) return early(kCodeInvalidArgument);
    // More entries than a 32-bit count can name cannot be a real array.
    if (count > std::numeric_limits<std::uint32_t>::max()) return early(kCodeInvalidArgument);
    return multi_change(s, list, edit, values, static_cast<std::uint32_t>(count), empty);
  });
}

// n gets the scene-file error code here, or whatever get_str_list sets, which is the entry count
// on success.
char** str_list_get(Services& s, const StrList& list, int* count) noexcept {
  return list_export<char*>(s, count, [&](int& n) -> char** {
    auto scene_file = scene_file_for_caller(s, list.module, false);
    if (!scene_file) {
      n = result_to_code(s, scene_file);
      return nullptr;
    }
    return get_str_list(s, *scene_file, list.variable, list.kind, &n);
  });
}

}  // namespace pexar::lib
