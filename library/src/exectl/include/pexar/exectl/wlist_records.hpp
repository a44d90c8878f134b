// The whitelist items handed to C callers: records built from the daemon's
// entries, and their release. Records and texts come from the C allocator; only
// the two free functions here release them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <pexar/bus/payloads.hpp>
#include <pexar_scene.h>

namespace pexar::exectl {

// The records of the entries, in their order; an entry whose fpath or hash holds
// a NUL byte is left out. An array even for no records (count 0), NULL only when
// memory runs out.
WlistItemRecord* make_records(const std::vector<bus::FileEntry>& entries, std::size_t& count);
// One record in an allocation of its own; NULL for an entry with a NUL byte or no memory.
WlistItemRecord* make_record(const bus::FileEntry& entry);
// A malloc'ed C copy of a text; NULL when it holds a NUL byte or memory runs out.
char* malloc_text(const std::string& text);

// Releases `count` records' texts and then the array (also when `count` is 0).
void free_records(WlistItemRecord* items, std::size_t count) noexcept;
void free_record(WlistItemRecord* item) noexcept;

}  // namespace pexar::exectl
