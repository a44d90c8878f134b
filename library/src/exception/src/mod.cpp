// The shapes of the exception exports.
#include <string>
#include <vector>

#include "pexar/lib/args.hpp"
#include "pexar/lib/caller.hpp"
#include "pexar/lib/exception_exports.hpp"
#include "pexar/lib/lists.hpp"
#include "pexar/lib/outcome.hpp"

namespace pexar::lib {

namespace {

ExceptionOp op_of(Edit edit) { return edit == Edit::Add ? ExceptionOp::Add : ExceptionOp::Remove; }
// A clear is reported as a removal.
LogOperation audit_operation(ExceptionOp op) {
  return op == ExceptionOp::Add ? LogOperation::Add : LogOperation::Remove;
}

bool out_of_range(unsigned type) { return type > kLargestExceptionType; }

bool refused(const CValues& v) {
  switch (v.form) {
    case CValues::Form::One: return v.values[0] == nullptr;
    case CValues::Form::Many: return v.values == nullptr || v.count <= 0;
    case CValues::Form::None: return false;
  }
  return true;
}

// The values as texts: a single value strictly (invalid UTF-8 ends the export with
// its code), an array leniently (NULL entries skipped).
Expected<std::vector<std::string>, int> read_values(Services& s, const CValues& v) {
  switch (v.form) {
    case CValues::Form::One: {
      auto text = c_str_to_string(v.values[0]);
      if (!text) return early(to_code(s, text));
      return std::vector<std::string>{std::move(*text)};
    }
    case CValues::Form::Many: return c_str_array_to_vec(v.values, static_cast<std::uint32_t>(v.count));
    case CValues::Form::None: break;
  }
  return std::vector<std::string>{};
}

// Where the resource of an edit comes from: a C text of the caller, or the
// program of a process (resource type 1).
struct ResourceArg {
  const char* text = nullptr;
  int pid = 0;
  const ProcessOpener* open = nullptr;  // set: the resource is the program of `pid`
};

// The common body: arguments, scene file, ranges, resource, edit.
ChangeOutcome edit_body(Services& s, ModuleType module, ExceptionOp op, const ResourceArg& resource,
                        unsigned resource_type, unsigned exception_type, const CValues& values) {
  const bool by_pid = resource.open != nullptr;
  if ((!by_pid && resource.text == nullptr) || refused(values)) return early(kCodeInvalidArgument);
  std::string resource_text;
  if (!by_pid) {
    auto text = c_str_to_string(resource.text);
    if (!text) return early(to_code(s, text));
    resource_text = std::move(*text);
  }
  auto texts = read_values(s, values);
  if (!texts) return early(texts.error());
  auto scene_file = scene_file_for_caller(s, module, true);
  if (!scene_file) return early(result_to_code(s, scene_file));
  if (out_of_range(resource_type) || out_of_range(exception_type)) return early(kCodeInvalidArgument);
  if (by_pid) {
    auto program = program_of_pid(*resource.open, resource.pid);
    if (!program) return early(kUnidentifiedProcess);
    resource_text = std::move(*program);
  }
  auto request = exception_request(static_cast<std::uint8_t>(resource_type), resource_text,
                                   static_cast<std::uint8_t>(exception_type), std::move(*texts), module);
  if (!request) return Result<void>(std::move(request).error());
  // An exception whose rule the policy text cannot hold would be stored and
  // never enforced: refused before anything is loaded, as the generator
  // would refuse it. A value that the policy would hold altered is refused by
  // the edit, once it is known not to be there already.
  if (op == ExceptionOp::Add) {
    if (auto held = exception_rule_resource(request->name); !held) {
      s.write_syslog(kLevelError, "exception resource refused: " + request->resource + ": " + held.error().message());
      return early(kCodeInvalidArgument);
    }
  }
  return apply_exception_edit(s, *request, *scene_file, op);
}

int run(Services& s, ModuleType module, std::optional<LogObject> audit, ExceptionOp op, const ResourceArg& resource,
        unsigned resource_type, unsigned exception_type, const CValues& values) noexcept {
  return change_export(s, audit, audit_operation(op), [&]() -> ChangeOutcome {
    return edit_body(s, module, op, resource, resource_type, exception_type, values);
  });
}

}  // namespace

int exception_edit(Services& s, const ExceptionFamily& family, Edit edit, unsigned resource_type,
                   const char* resource, unsigned exception_type, const CValues& values) noexcept {
  return run(s, family.module, family.edit_audit, op_of(edit), {resource}, resource_type, exception_type, values);
}

int exception_edit_by_pid(Services& s, Edit edit, int pid, unsigned exception_type, const CValues& values,
                          const ProcessOpener& open) noexcept {
  const auto& family = kTaskctlExceptions;
  return run(s, family.module, family.audit, op_of(edit), {nullptr, pid, &open}, kResourcePath, exception_type,
             values);
}

int exception_clear(Services& s, const ExceptionFamily& family, unsigned resource_type,
                    const char* resource) noexcept {
  const unsigned type = family.clear_takes_resource_type ? resource_type : kResourcePath;
  return run(s, family.module, family.audit, ExceptionOp::Clear, {resource}, type, 0, CValues::none());
}

int exception_clear_by_pid(Services& s, int pid, const ProcessOpener& open) noexcept {
  const auto& family = kTaskctlExceptions;
  return run(s, family.module, family.audit, ExceptionOp::Clear, {nullptr, pid, &open}, kResourcePath, 0,
             CValues::none());
}

ExceptionPolicyRecord* exception_get(Services& s, const ExceptionFamily& family, int* count) noexcept {
  return list_export<ExceptionPolicyRecord>(s, count, [&](int& n) -> ExceptionPolicyRecord* {
    auto scene_file = scene_file_for_caller(s, family.module, false);
    if (!scene_file) {
      result_to_code(s, scene_file);
      return nullptr;
    }
    auto records = load_exception_records(s, family.module, *scene_file, &n);
    if (!records) {
      s.write_syslog(kLevelError, "get exception data error " + records.error().message());
      return nullptr;
    }
    return *records;
  });
}

}  // namespace pexar::lib
