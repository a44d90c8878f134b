// Reading records ("structs") from either source.
//
// A record is a JSON object read by key, or a JSON array of its field values in
// declaration order. Object form: keys are exact; a key that names no field is
// passed over with its value; any key twice in one object is
// "duplicate field `<key>`"; when the object closes, the first required field
// missing in declaration order is "missing field `<key>`". Array form: the
// values stand in field order; the first required value missing is
// "invalid length <n>, expected struct <Name> with <N> elements" (n its
// position), more values than fields "invalid length <n>, expected fewer
// elements in array". Anything else is "invalid type: ..., expected struct <Name>".
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/json/source.hpp>

namespace pexar::json {

struct FieldSpec {
  std::string_view key;
  bool required_in_object = true;
  bool required_in_array = true;
};

// "struct Policy with 9 elements", "struct PolicyPath with 1 element".
std::string struct_length_text(std::string_view name, std::size_t fields);

// read_field(std::size_t index, Source& value) reads one field and must consume it.
template <class Source, class ReadField>
ReadResult<void> read_struct(Source& src, std::string_view name, std::span<const FieldSpec> fields,
                             ReadField&& read_field) {
  auto kind = src.kind();
  if (!kind) return unexpected(std::move(kind).error());
  if (*kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    std::set<std::string, std::less<>> other_keys;
    auto r = src.object([&](std::string key, Source& value) -> ReadResult<void> {
      std::size_t idx = 0;
      while (idx < fields.size() && fields[idx].key != key) ++idx;
      if (idx == fields.size()) {
        if (!other_keys.insert(key).second) return value.error("duplicate field `" + key + "`");
        return value.skip();
      }
      if (seen[idx]) return value.error("duplicate field `" + key + "`");
      seen[idx] = true;
      return read_field(idx, value);
    });
    if (!r) return r;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && fields[i].required_in_object)
        return src.error("missing field `" + std::string(fields[i].key) + "`");
    return {};
  }
  if (*kind == Kind::Array) {
    std::size_t count = 0;
    auto r = src.array([&](std::size_t i, Source& value) -> ReadResult<void> {
      count = i + 1;
      if (i < fields.size()) return read_field(i, value);
      return value.skip();
    });
    if (!r) return r;
    for (std::size_t i = count; i < fields.size(); ++i)
      if (fields[i].required_in_array)
        return src.error("invalid length " + std::to_string(i) + ", expected " +
                         struct_length_text(name, fields.size()));
    if (count > fields.size())
      return src.error("invalid length " + std::to_string(count) +
                       ", expected fewer elements in array");
    return {};
  }
  return src.invalid_type("struct " + std::string(name));
}

// A JSON array whose elements read_element(Source&) reads in order; anything else
// is "invalid type: ..., expected a sequence".
template <class Source, class ReadElement>
ReadResult<void> read_sequence(Source& src, ReadElement&& read_element) {
  auto kind = src.kind();
  if (!kind) return unexpected(std::move(kind).error());
  if (*kind != Kind::Array) return src.invalid_type("a sequence");
  return src.array([&](std::size_t, Source& value) { return read_element(value); });
}

// The most strings of a list whose gathering room a thread keeps for the next list.
inline constexpr std::size_t kKeptListStrings = std::size_t{1} << 16;

// The storage of a list its last user handed back (keep_list_storage), which this
// thread keeps for the next list read that fills at least half of it.
inline std::vector<std::string>& kept_list_storage() {
  thread_local std::vector<std::string> kept;
  return kept;
}

// Hands back the storage of a list that is no longer needed, so that reading a
// long list once more does not get and free fresh pages for it. Kept if it is the
// larger and holds at most kKeptListStrings strings.
inline void keep_list_storage(std::vector<std::string>&& list) {
  std::vector<std::string>& kept = kept_list_storage();
  if (list.capacity() <= kept.capacity() || list.capacity() > kKeptListStrings) return;
  list.clear();
  kept = std::move(list);
}

// An array of strings. They are gathered in room this thread keeps from one list
// to the next (up to kKeptListStrings strings), then moved into a vector of about
// their count (storage handed back by keep_list_storage, or made for the count),
// so that a long list is not grown by doubling on every read.
template <class Source>
ReadResult<std::vector<std::string>> read_string_list(Source& src) {
  thread_local std::vector<std::string> gathered;
  gathered.clear();
  auto r = read_sequence(src, [&](Source& v) -> ReadResult<void> {
    auto s = v.read_string();
    if (!s) return unexpected(std::move(s).error());
    gathered.push_back(std::move(*s));
    return {};
  });
  std::vector<std::string> out;
  if (r) {
    std::vector<std::string>& kept = kept_list_storage();
    if (kept.capacity() >= gathered.size() && kept.capacity() / 2 <= gathered.size()) out.swap(kept);
    out.reserve(gathered.size());
    std::move(gathered.begin(), gathered.end(), std::back_inserter(out));
  }
  gathered.clear();
  if (gathered.capacity() > kKeptListStrings) std::vector<std::string>().swap(gathered);
  if (!r) return unexpected(std::move(r).error());
  return out;
}

}  // namespace pexar::json
