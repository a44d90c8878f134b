// Lists that an export chooses among: by the value itself (a path or a package
// name), by an index the caller gives (the admin command lists) or by a type the
// caller gives (the self-protection lists).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pexar/lib/services.hpp"
#include "pexar/lib/shapes.hpp"

namespace pexar::lib {

// Two lists of one module: one of program paths, one of package names. A value
// whose first byte is '/' belongs to the path list; every other value, the empty
// text included, to the package list. Adding, removing and asking all follow
// this one rule, so a value is always looked up where it was stored.
struct ListPair {
  StrList path_list;
  StrList package_list;
  constexpr const StrList& for_value(std::string_view value) const {
    return !value.empty() && value.front() == '/' ? path_list : package_list;
  }
};

// The single-change shape on the list the value belongs to.
int pair_list_change(Services& s, const ListPair& pair, Edit edit, const char* value) noexcept;

// Whether the value is in its list of the caller's scene (read as a JSON
// document): 1 listed, 0 not listed. A predicate never answers 1 for a failure:
// -4 refused host, -1 NULL, -100 invalid UTF-8 (logged); a scene file that cannot
// be chosen answers 0 after a level-4 line, a scene or list that cannot be read 0
// without one.
int pair_list_has(Services& s, const ListPair& pair, const char* value) noexcept;

// Lists addressed by an index (compared unsigned), all in one fixed scene file
// whatever the caller's own scene; the choice of the caller's scene file serves
// only as the permission test.
struct IndexedLists {
  ModuleType module;
  std::string_view scene_file;
  std::span<const StrList> lists;
  LogObject change_range_object;  // audit object of a change with an index out of range
  LogObject read_range_object;    // ... of a read with an index out of range
  LogObject read_object;          // ... of a read
};

struct IndexedChangeRow {
  std::string_view name;                // the export, without "pexar_scene_"
  const IndexedLists* lists;
  Edit edit;
  std::optional<LogObject> audit;       // of the edit; none: no record
};

struct IndexedGetRow {
  std::string_view name;
  const IndexedLists* lists;
  std::string_view success_message;     // of the read's audit record
};

// Host check, NULL (-1), UTF-8, the permission test, the index (-1 after an audit
// record and a log line), then the edit on the fixed file.
int indexed_list_change(Services& s, const IndexedChangeRow& row, std::uint32_t index, const char* value) noexcept;

// Host check, NULL count, the read test (its code in *count), the index (NULL after
// a log line and an audit record), then the read, followed by its audit record:
// level 1 with the row's message when the list could be read, else level 3 with
// the failure.
char** indexed_list_get(Services& s, const IndexedGetRow& row, std::uint32_t index, int* count) noexcept;

// Two lists of a module in one fixed scene file whatever the caller's own scene,
// chosen by a type: 1 the program paths, 3 the package names. The choice of the
// caller's scene file serves only as the test that the caller may change the
// module.
struct TypedLists {
  std::string_view scene_file;
  StrList programs;  // type 1
  StrList packages;  // type 3
};
inline constexpr unsigned kProgramsType = 1;
inline constexpr unsigned kPackagesType = 3;
// Types from this one on are refused before the permission test.
inline constexpr unsigned kFirstTypeOutOfRange = 5;

struct TypedChangeRow {
  std::string_view name;  // the export, without "pexar_scene_"
  const TypedLists* lists;
  Edit edit;
};

// Host check, NULL (-1), UTF-8, a type of 5 or more (-1), the permission test, a
// type other than 1 and 3 (-1), then the edit on the fixed file, audited with the
// chosen list's object. Values are stored as given.
int typed_list_change(Services& s, const TypedChangeRow& row, unsigned type, const char* value) noexcept;

}  // namespace pexar::lib
