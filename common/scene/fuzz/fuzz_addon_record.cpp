// Feeds arbitrary bytes to the add-on record parser. An accepted record must hold
// only the values the parser promises, keep the input's bytes, and be what the
// record builders make from its fields; nothing may crash.
#include <pexar/scene/addon_record.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

namespace sc = pexar::scene;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = sc::parse_addon_record(std::span<const std::uint8_t>(data, size));
  if (!record) return 0;
  if (size != sc::kAddonRecordSize || std::memcmp(record->bytes.data(), data, size) != 0) std::abort();
  const auto action = record->action(), kind = record->kind(), perm = record->permission();
  if (action != sc::kAddonActionAdd && action != sc::kAddonActionRemove) std::abort();
  if (perm != sc::kAddonPermAllow && perm != sc::kAddonPermDisallow && perm != sc::kAddonPermReadonly) std::abort();
  const std::string_view name = record->name();
  if (name.size() > sc::kAddonNameSize || name.find('\0') != std::string_view::npos) std::abort();

  std::optional<sc::AddonRecord> rebuilt;
  if (kind == sc::kAddonKindUsb) {
    if (record->sub_kind() != 0) std::abort();
    rebuilt = sc::new_pvid_addon_record(action, perm, record->first_id(), record->second_id(),
                                        name.empty() ? std::nullopt : std::optional<std::string_view>(name));
  } else if (kind == sc::kAddonKindNetcard) {
    const auto sub = record->sub_kind();
    if (sub != 1 && sub != 2) std::abort();
    // The builder fixes what a network card carries; a parsed card may differ there.
    if (perm == sc::kAddonPermDisallow && record->first_id() == 0 && record->second_id() == 0)
      rebuilt = sc::new_netcard_addon_record(action, static_cast<sc::NetcardType>(sub), name);
  } else {
    std::abort();
  }
  if (rebuilt && name.size() < sc::kAddonNameSize) {
    if (rebuilt->action() != action || rebuilt->kind() != kind || rebuilt->sub_kind() != record->sub_kind() ||
        rebuilt->permission() != perm || rebuilt->first_id() != record->first_id() ||
        rebuilt->second_id() != record->second_id() || rebuilt->name() != name)
      std::abort();
    if (!sc::parse_addon_record(rebuilt->bytes)) std::abort();
  }
  return 0;
}
