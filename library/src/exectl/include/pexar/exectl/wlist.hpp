// The execution whitelist and the trusted-program attributes, which the platform's
// execution-control libraries hold and only the daemon reaches: the changing
// exports as one table, the readers that hand out whitelist records, and the
// frees. Each function is a whole export (host check included) on the given
// services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/bus/interface.hpp>
#include <pexar/error/error.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/lib/tables.hpp>
#include <pexar_scene.h>

namespace pexar::exectl {

// How a change takes its path argument(s).
enum class Conversion : std::uint8_t {
  Single,   // one text, which must be UTF-8
  Strict,   // a list; a NULL entry or one that is not UTF-8 stops the call
  Lenient,  // a list; NULL entries skipped, bad bytes replaced; empty: refused
};

// What the daemon's reply becomes.
enum class Reply : std::uint8_t {
  Mapped,          // 0 or a failure, through the audited conversion
  Number,          // the daemon's number, returned unchanged, audited
  UnauditedNumber  // the daemon's number, returned unchanged, no audit record
};

// One changing export: the C symbol, the daemon method it calls (its argument is
// the path, directory or path list, followed by the status where the method takes
// one), how the arguments are converted, what the reply becomes, and the audit
// operation (the object is always "exectl wlist").
struct WlistChange {
  std::string_view symbol;
  const bus::MethodDef& method;
  Conversion conversion;
  Reply reply;
  lib::LogOperation operation;
};

extern const WlistChange kXattrSet, kXattrMultiSet, kXattrSetForDir, kXattrClear, kXattrMultiClear,
    kXattrClearForDir, kWlistAdd, kWlistMultiAdd, kWlistAddByDir, kWlistUpdate, kWlistMultiUpdate,
    kWlistUpdateByDir, kWlistDelete, kWlistMultiDelete, kWlistDeleteByDir, kWlistChangeStatus,
    kWlistMultiChangeStatus;
// Every row, in the order above.
extern const std::vector<const WlistChange*> kWlistChanges;

// A change of one path or directory (Single rows).
int wlist_change(lib::Services& s, const WlistChange& row, const char* path, std::int32_t status = 0) noexcept;
// A change of a list of paths (Strict and Lenient rows); a negative count gives -1.
int wlist_change(lib::Services& s, const WlistChange& row, const char* const* paths, int count,
                 std::int32_t status = 0) noexcept;

// The message of the audit record of a nonzero daemon number.
std::string number_failure_message(std::int32_t number);

// Readers.
WlistItemRecord* load_all(lib::Services& s, std::size_t* count) noexcept;
WlistItemRecord* load(lib::Services& s, const char* key, std::size_t* count) noexcept;
WlistItemRecord* load_item_by_path(lib::Services& s, const char* path) noexcept;
char* hash_by_path(lib::Services& s, const char* path) noexcept;
char* xattr_by_path(lib::Services& s, const char* path) noexcept;

}  // namespace pexar::exectl
