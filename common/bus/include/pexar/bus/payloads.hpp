// The records that cross the bus inside byte arrays (the change lists of a policy
// save and the reply of a scene-file load), the whitelist item, the add-on action
// and the daemon's status replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pexar/policygen/changes.hpp>

#include "pexar/bus/codec.hpp"

namespace pexar::bus {

// The daemon's status reply: an `i` on the bus, a u32 inside a failed LoadJsonReply.
enum class ReplyCode : std::int32_t {
  Success = 0,
  IoError = 1,
  SyncCommandError = 2,
  Refused = 3,
  InvalidParameter = 4,
  InvalidDynVarData = 5,
  InvalidSectionChangesData = 6,
};

// The change records of a policy save, as the generator makes them.
using policygen::DynVar;
using policygen::SectionChanged;

// The reply of LoadJson: the file's bytes, or a code with a message.
struct LoadJsonData {
  Bytes content;
  bool operator==(const LoadJsonData&) const = default;
};
struct LoadJsonFailure {
  std::uint32_t code = 0;
  std::string message;
  bool operator==(const LoadJsonFailure&) const = default;
};
using LoadJsonReply = std::variant<LoadJsonData, LoadJsonFailure>;

// One execution-whitelist item; on the bus the struct (ssiii).
struct FileEntry {
  std::string fpath;
  std::string hash;
  std::int32_t dtype = 0;
  std::int32_t ftype = 0;
  std::int32_t status = 0;
  bool operator==(const FileEntry&) const = default;
};

enum class AddonAction : std::uint32_t { Add = 0, Remove = 1, Update = 2 };

Bytes encode_dyn_vars(const std::vector<DynVar>& vars);
Decoded<std::vector<DynVar>> decode_dyn_vars(ByteView bytes);

Bytes encode_section_changes(const std::vector<SectionChanged>& sections);
Decoded<std::vector<SectionChanged>> decode_section_changes(ByteView bytes);

Bytes encode_load_json_reply(const LoadJsonReply& reply);
Decoded<LoadJsonReply> decode_load_json_reply(ByteView bytes);

// A LoadJson reply read in place: the file's bytes as a view into the reply, or
// the failure. Malformed replies fail as decode_load_json_reply fails.
using LoadJsonView = std::variant<ByteView, LoadJsonFailure>;
Decoded<LoadJsonView> read_load_json_reply(ByteView bytes);

// A data reply is this header (the variant and the content's length) and then
// the content, so that a file can be read straight into its reply.
inline constexpr std::size_t kLoadJsonDataHeaderSize = 12;
void write_load_json_data_header(std::uint8_t (&header)[kLoadJsonDataHeaderSize], std::uint64_t content_size);

// The `u` argument of SaveAddon: 0, 1 or 2.
Decoded<AddonAction> decode_addon_action(std::uint32_t value);

// "(ssiii)" and "a(ssiii)", built from FileEntry's fields.
std::string_view file_entry_signature();
std::string_view file_entry_list_signature();

// Log forms: `DynVar { scene: "s", name: "n", value: true }` and
// `SectionChanged { scene: "s", name: "n" }`.
std::string to_log_text(const DynVar& v);
std::string to_log_text(const SectionChanged& s);

}  // namespace pexar::bus
