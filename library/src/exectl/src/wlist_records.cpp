/*
 * Copies the daemon's whitelist entries into C-allocated records and releases them. Entries whose
 * path or hash holds a NUL byte are counted out first, so the array is sized exactly and fill
 * fails there only when memory runs out. On such a failure every record made so far is released
 * and null is returned.
 */
#include "pexar/exectl/wlist_records.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pexar::exectl {

char* malloc_text(const std::string& text) {
  if (text.find('\0') != std::string::npos) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

namespace {

// Fills a zeroed record; false (nothing left allocated) when a text cannot be copied.
bool fill(WlistItemRecord& record, const bus::FileEntry& entry) {
  record.fpath = malloc_text(entry.fpath);
  record.hash = record.fpath == nullptr ? nullptr : malloc_text(entry.hash);
  if (record.hash == nullptr) {
    std::free(record.fpath);
    record.fpath = nullptr;
    return false;
  }
  record.ftype = entry.ftype;
  record.dtype = entry.dtype;
  record.status = entry.status;
  return true;
}

bool convertible(const bus::FileEntry& e) {
  return e.fpath.find('\0') == std::string::npos && e.hash.find('\0') == std::string::npos;
}

}  // namespace

WlistItemRecord* make_records(const std::vector<bus::FileEntry>& entries, std::size_t& count) {
  // For example, three entries of which one has a NUL byte in its path give n = 2; zero
  // convertible entries still allocate room for one record, so the array is never null for lack of
  // records.
  const auto n = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), convertible));
  // One record's room at least, so that no records is still an array.
  auto* items = static_cast<WlistItemRecord*>(std::calloc(std::max<std::size_t>(n, 1), sizeof(WlistItemRecord)));
  if (items == nullptr) return nullptr;
  std::size_t made = 0;
  for (const auto& entry : entries) {
    if (!convertible(entry)) continue;
    if (!fill(items[made], entry)) {
      // Only the made records are released; the one that failed was already emptied by fill.
      free_records(items, made);
      return nullptr;
    }
    ++made;
  }
  count = made;
  return items;
}

WlistItemRecord* make_record(const bus::FileEntry& entry) {
  if (!convertible(entry)) return nullptr;
  auto* item = static_cast<WlistItemRecord*>(std::calloc(1, sizeof(WlistItemRecord)));
  if (item != nullptr && !fill(*item, entry)) {
    std::free(item);
    return nullptr;
  }
  return item;
}

void free_records(WlistItemRecord* items, std::size_t count) noexcept {
  if (items == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::free(items[i].fpath);
    std::free(items[i].hash);
  }
  std::free(items);
}

// A null item gives count 0, and free_records returns at its null check without freeing.
void free_record(WlistItemRecord* item) noexcept { free_records(item, item == nullptr ? 0 : 1); }

}  // namespace pexar::exectl
