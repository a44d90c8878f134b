/*
 * Encodes and decodes the payloads nested in bus messages with PayloadWriter and PayloadReader. A
 * change list is a u64 count and then its records; decoding checks the count against the bytes
 * left and caps the space reserved up front. A LoadJson reply is a u32 variant, 0 with the file's
 * bytes or 1 with a code and message. read_load_json_reply returns the bytes as a view into the
 * input, and decode_load_json_reply copies them out. The header writer gives exactly the prefix of
 * a data reply, so the file's bytes can follow it.
 */
#include "pexar/bus/payloads.hpp"

#include <algorithm>
#include <type_traits>

namespace pexar::bus {
namespace {

// Smallest encoded size of one element: its fixed-width parts with empty texts.
constexpr std::size_t kMinDynVarSize = 8 + 8 + 1;
// Two empty texts are just their two 8-byte length prefixes.
constexpr std::size_t kMinSectionSize = 8 + 8;
// Room reserved up front is capped; the list grows beyond it only as elements decode.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

template <class T>
void reserve_capped(std::vector<T>& v, std::uint64_t count) {
  // Caps the reservation at 1 MiB of elements: 64-byte elements reserve at most 16384, even if the
  // count claims more.
  v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveBytes / sizeof(T))));
}

// A list: its element count, then each element as `put` writes it.
template <class T, class Put>
Bytes encode_list(const std::vector<T>& items, Put put) {
  PayloadWriter w;
  w.count(items.size());
  for (const auto& item : items) put(w, item);
  return w.take();
}

// A list whose elements take at least `min_element_size` bytes each, every one read
// by `get`; the first element that cannot be read ends the list with its error.
template <class T, class Get>
Decoded<std::vector<T>> decode_list(ByteView bytes, std::size_t min_element_size, Get get) {
  PayloadReader r(bytes);
  // A count too large for the bytes left fails here, before anything is reserved.
  auto n = r.count(min_element_size);
  if (!n) return pexar::unexpected(std::move(n).error());
  std::vector<T> out;
  reserve_capped(out, *n);
  // The first record that fails to read ends the whole decode; bytes left over after the last
  // record are not checked.
  for (std::uint64_t i = 0; i < *n; ++i) {
    Decoded<T> item = get(r);
    if (!item) return pexar::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The scene and name that begin both kinds of change record.
void put_section(PayloadWriter& w, const SectionChanged& s) {
  w.text(s.scene);
  w.text(s.name);
}

Decoded<SectionChanged> get_section(PayloadReader& r) {
  auto scene = r.text();
  if (!scene) return pexar::unexpected(std::move(scene).error());
  auto name = r.text();
  if (!name) return pexar::unexpected(std::move(name).error());
  return SectionChanged{std::move(*scene), std::move(*name)};
}

void put_dyn_var(PayloadWriter& w, const DynVar& v) {
  w.text(v.scene);
  w.text(v.name);
  w.boolean(v.value);
}

Decoded<DynVar> get_dyn_var(PayloadReader& r) {
  // Reuses get_section because a DynVar's encoding begins with the same scene and name.
  auto section = get_section(r);
  if (!section) return pexar::unexpected(std::move(section).error());
  auto value = r.boolean();
  if (!value) return pexar::unexpected(std::move(value).error());
  return DynVar{std::move(section->scene), std::move(section->name), *value};
}

}  // namespace

Bytes encode_dyn_vars(const std::vector<DynVar>& vars) { return encode_list(vars, put_dyn_var); }

Decoded<std::vector<DynVar>> decode_dyn_vars(ByteView bytes) {
  return decode_list<DynVar>(bytes, kMinDynVarSize, get_dyn_var);
}

Bytes encode_section_changes(const std::vector<SectionChanged>& sections) {
  return encode_list(sections, put_section);
}

Decoded<std::vector<SectionChanged>> decode_section_changes(ByteView bytes) {
  return decode_list<SectionChanged>(bytes, kMinSectionSize, get_section);
}

Bytes encode_load_json_reply(const LoadJsonReply& reply) {
  PayloadWriter w;
  if (const auto* data = std::get_if<LoadJsonData>(&reply)) {
    // Variant 0 is followed by a u64 length and the content; variant 1 by a u32 code and a text.
    w.u32(0);
    w.byte_string(data->content);
  } else {
    const auto& failure = std::get<LoadJsonFailure>(reply);
    w.u32(1);
    w.u32(failure.code);
    w.text(failure.message);
  }
  return w.take();
}

Decoded<LoadJsonView> read_load_json_reply(ByteView bytes) {
  PayloadReader r(bytes);
  auto variant = r.u32();
  if (!variant) return pexar::unexpected(std::move(variant).error());
  if (*variant == 0) {
    auto content = r.byte_view();
    if (!content) return pexar::unexpected(std::move(content).error());
    return LoadJsonView{*content};
  }
  if (*variant == 1) {
    auto code = r.u32();
    if (!code) return pexar::unexpected(std::move(code).error());
    auto message = r.text();
    if (!message) return pexar::unexpected(std::move(message).error());
    return LoadJsonView{LoadJsonFailure{*code, std::move(*message)}};
  }
  // Any variant index other than 0 or 1 is malformed.
  return pexar::unexpected(DecodeError{"invalid value: integer `" + std::to_string(*variant) +
                                "`, expected variant index 0 <= i < 2"});
}

Decoded<LoadJsonReply> decode_load_json_reply(ByteView bytes) {
  auto read = read_load_json_reply(bytes);
  if (!read) return pexar::unexpected(std::move(read).error());
  // Copies the content out of the input, so the returned reply owns its bytes.
  if (auto* content = std::get_if<ByteView>(&*read)) return LoadJsonReply{LoadJsonData{Bytes(content->begin(), content->end())}};
  return LoadJsonReply{std::get<LoadJsonFailure>(std::move(*read))};
}

// A 4-byte variant 0 and then the 8-byte length: the 12 bytes byte_string writes before the
// content. The header and then the raw file bytes equal encode_load_json_reply of that data.
void write_load_json_data_header(std::uint8_t (&header)[kLoadJsonDataHeaderSize], std::uint64_t content_size) {
  PayloadWriter w;
  w.u32(0);
  w.u64(content_size);
  std::copy(w.bytes().begin(), w.bytes().end(), header);
}

Decoded<AddonAction> decode_addon_action(std::uint32_t value) {
  // 0, 1 and 2 become Add, Remove and Update; 3 and above fail.
  if (value > 2)
    return pexar::unexpected(DecodeError{"invalid value: integer `" + std::to_string(value) +
                                  "`, expected variant index 0 <= i < 3"});
  return static_cast<AddonAction>(value);
}

std::string_view file_entry_signature() { return "(ssiii)"; }
std::string_view file_entry_list_signature() { return "a(ssiii)"; }

std::string to_log_text(const DynVar& v) {
  return "DynVar { scene: " + debug_quote(v.scene) + ", name: " + debug_quote(v.name) +
         ", value: " + (v.value ? "true" : "false") + " }";
}

std::string to_log_text(const SectionChanged& s) {
  return "SectionChanged { scene: " + debug_quote(s.scene) + ", name: " + debug_quote(s.name) + " }";
}

}  // namespace pexar::bus
