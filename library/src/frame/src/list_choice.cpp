/*
 * Exports over lists chosen at run time: a ListPair chooses by the value, indexed rows by an index
 * into IndexedLists, and typed rows by a type number. Changes go through change_export with the
 * row's audit object; the lookup and the read go through int_export and list_export. The
 * permission test comes before the index or type test. Indexed and typed changes are written to
 * the lists' fixed scene_file, so the caller's scene file only gates the call.
 */
#include "pexar/lib/list_choice.hpp"

#include <algorithm>
#include <string>

#include <pexar/error/codes.hpp>

#include "pexar/lib/args.hpp"
#include "pexar/lib/caller.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"
#include "pexar/lib/scene_value.hpp"

namespace pexar::lib {

namespace {

constexpr std::string_view kIndexLine = "error when loading module json path";
constexpr std::string_view kIndexAudit = "loading module json path failed";

LogOperation operation_of(Edit edit) { return edit == Edit::Add ? LogOperation::Add : LogOperation::Remove; }

}  // namespace

// The module and audit object used are those of whichever StrList is chosen, so the two lists of a
// pair can be audited differently.
int pair_list_change(Services& s, const ListPair& pair, Edit edit, const char* value) noexcept {
  // The list is chosen by the first byte alone, which is read only when there is one.
  const StrList& list = value == nullptr ? pair.package_list : pair.for_value(value);
  return str_list_change(s, list, edit, value);
}

// NULL gives the invalid-argument code, and invalid UTF-8 gives kCodeFailed after its chain is
// logged. After that, any failure to choose the scene file, load the scene or read the variable
// answers 0 as "not listed"; only the scene-file failure is logged here. An exact match answers 1.
int pair_list_has(Services& s, const ListPair& pair, const char* value) noexcept {
  return int_export(
      s,
      [&]() -> int {
        if (value == nullptr) return kCodeInvalidArgument;
        auto text = c_str_to_string(value);
        if (!text) {
          log_error_chain(s, text.error());
          return kCodeFailed;
        }
        const StrList& list = pair.for_value(*text);
        auto scene_file = scene_file_for_caller(s, list.module, false);
        if (!scene_file) {
          s.write_syslog(kLevelError,
                         "error when getting policy_path by caller: " + error_chain_line(scene_file.error()));
          return 0;
        }
        auto scene = load_scene_value(s, *scene_file);
        if (!scene) return 0;
        // The dotted variable splits into module keys and the variable name.
        const VariablePath path = split_variable_path(list.variable);
        auto texts = variable_texts(*scene, path.modules, path.variable);
        if (!texts) return 0;
        return std::find(texts->begin(), texts->end(), *text) != texts->end() ? 1 : 0;
      },
      kCodeFailed);
}

// Checks run as NULL, UTF-8, permission, then index. Only an out-of-range index writes a failure
// audit (change_range_object) and the line kIndexLine; the earlier codes return early without a
// record.
int indexed_list_change(Services& s, const IndexedChangeRow& row, std::uint32_t index, const char* value) noexcept {
  const IndexedLists& lists = *row.lists;
  return change_export(s, row.audit, operation_of(row.edit), [&]() -> ChangeOutcome {
    if (value == nullptr) return early(kCodeInvalidArgument);
    auto text = c_str_to_string(value);
    if (!text) return early(to_code(s, text));
    auto allowed = scene_file_for_caller(s, lists.module, true);
    if (!allowed) return early(result_to_code(s, allowed));
    if (index >= lists.lists.size()) {
      send_audit_message(s, kAuditFailure, lists.change_range_object, operation_of(row.edit), kIndexAudit);
      s.write_syslog(kLevelError, kIndexLine);
      return early(kCodeInvalidArgument);
    }
    const StrList& list = lists.lists[index];
    return update_str_list(s, std::string(lists.scene_file), list.variable, *text, list.kind, row.edit == Edit::Remove);
  });
}

// A permission failure stores its code in *count and answers NULL. An index out of range answers
// NULL with *count untouched, after the line and the read_range_object audit. A read writes one
// audit of its outcome before the list or its failure is handed out.
char** indexed_list_get(Services& s, const IndexedGetRow& row, std::uint32_t index, int* count) noexcept {
  const IndexedLists& lists = *row.lists;
  return list_export<char*>(s, count, [&](int& n) -> char** {
    auto allowed = scene_file_for_caller(s, lists.module, false);
    if (!allowed) {
      n = result_to_code(s, allowed);
      return nullptr;
    }
    if (index >= lists.lists.size()) {
      s.write_syslog(kLevelError, kIndexLine);
      send_audit_message(s, kAuditFailure, lists.read_range_object, LogOperation::Get, kIndexAudit);
      return nullptr;
    }
    const StrList& list = lists.lists[index];
    auto read = read_str_list(s, std::string(lists.scene_file), list.variable, list.kind);
    if (read) {
      send_audit_message(s, kAuditSuccess, lists.read_object, LogOperation::Get, row.success_message);
    } else {
      send_audit_record(s, lists.read_object, LogOperation::Get, &read.error());
    }
    return hand_out_str_list(s, read, &n);
  });
}

int typed_list_change(Services& s, const TypedChangeRow& row, unsigned type, const char* value) noexcept {
  const TypedLists& lists = *row.lists;
  // Only kProgramsType and kPackagesType choose a list. The audit object and permission module
  // always come from the programs list, whatever the type.
  const StrList* list = type == kProgramsType ? &lists.programs : type == kPackagesType ? &lists.packages : nullptr;
  return change_export(s, lists.programs.audit, operation_of(row.edit), [&]() -> ChangeOutcome {
    if (value == nullptr) return early(kCodeInvalidArgument);
    auto text = c_str_to_string(value);
    if (!text) return early(to_code(s, text));
    // Type numbers from kFirstTypeOutOfRange up are refused before the permission test. A number
    // below it that matches neither type is refused only after the permission test, at the
    // null-list check.
    if (type >= kFirstTypeOutOfRange) return early(kCodeInvalidArgument);
    auto allowed = scene_file_for_caller(s, lists.programs.module, true);
    if (!allowed) return early(result_to_code(s, allowed));
    if (list == nullptr) return early(kCodeInvalidArgument);
    return update_str_list(s, std::string(lists.scene_file), list->variable, *text, list->kind, row.edit == Edit::Remove);
  });
}

}  // namespace pexar::lib
