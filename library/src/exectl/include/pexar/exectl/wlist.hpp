// The execution whitelist and the trusted-program attributes, which the platform's
// execution-control libraries hold and only the daemon reaches: the changing
// exports as one table over the frame's daemon shapes, the readers that hand out
// whitelist records, and the frees. Each function is a whole export (host check
// included) on the given services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <pexar/bus/interface.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/lib/shapes.hpp>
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
  AttributeBatch,  // the daemon's number, returned unchanged, no audit record;
                   // a failed request -1 after its chain is logged
};

// One changing export: the C symbol, the daemon method it calls (its argument is
// the path, directory or path list, followed by the status where the method takes
// one), how the arguments are converted, what the reply becomes, and the audit
// operation (the object is always "exectl wlist"). Every change first needs the
// caller's right to change execution control.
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

// The frame's description of a row's request.
lib::DaemonCall daemon_call(const WlistChange& row);

// A change of one path or directory (Single rows).
int wlist_change(lib::Services& s, const WlistChange& row, const char* path, std::int32_t status = 0) noexcept;
// A change of a list of paths (Strict and Lenient rows); a negative count gives -1.
int wlist_change(lib::Services& s, const WlistChange& row, const char* const* paths, int count,
                 std::int32_t status = 0) noexcept;

// Readers. Records and their texts come from the C allocator and go back through
// the two frees only.
WlistItemRecord* load_all(lib::Services& s, std::size_t* count) noexcept;
WlistItemRecord* load(lib::Services& s, const char* key, std::size_t* count) noexcept;
WlistItemRecord* load_item_by_path(lib::Services& s, const char* path) noexcept;
char* hash_by_path(lib::Services& s, const char* path) noexcept;
char* xattr_by_path(lib::Services& s, const char* path) noexcept;

// Releases `count` records' texts and then the array (also when `count` is 0).
void free_items(WlistItemRecord* items, std::size_t count) noexcept;
void free_item(WlistItemRecord* item) noexcept;

}  // namespace pexar::exectl
