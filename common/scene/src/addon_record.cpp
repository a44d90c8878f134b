/*
 * Builds, checks and reads fixed-size addon records: byte arrays whose 32-bit words u32 and
 * set_u32 treat as little-endian, with a name text field that ends at its first NUL byte. The two
 * constructors write the action at offset 0, the sub kind at 4, the kind at 8 and the permission
 * at 12, and for USB records also the pid at 24 and the vid at 28. parse_addon_record accepts only
 * records of the exact size whose word at 16 is zero and whose action, permission and kind/sub
 * kind pair are among the known codes.
 */
#include <pexar/scene/addon_record.hpp>

#include <algorithm>
#include <cstring>

namespace pexar::scene {
namespace {

void set_name(AddonRecord& r, std::string_view text) {
  // Copies at most kAddonNameSize - 1 bytes and cuts off a longer text, so this never writes the
  // field's last byte.
  const std::size_t n = std::min(text.size(), kAddonNameSize - 1);
  std::memcpy(r.bytes.data() + kAddonNameOffset, text.data(), n);
}

}  // namespace

std::uint32_t AddonRecord::u32(std::size_t offset) const {
  // Little-endian: the bytes 01 02 00 00 at the offset give 0x0201, which is 513.
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

void AddonRecord::set_u32(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string_view AddonRecord::name() const {
  const char* p = reinterpret_cast<const char*>(bytes.data() + kAddonNameOffset);
  const void* nul = std::memchr(p, 0, kAddonNameSize);
  // A name that fills the whole field without a NUL is returned at the full field length.
  return std::string_view(p, nul == nullptr ? kAddonNameSize : static_cast<std::size_t>(static_cast<const char*>(nul) - p));
}

std::optional<AddonRecord> parse_addon_record(std::span<const std::uint8_t> data) {
  if (data.size() != kAddonRecordSize) return std::nullopt;
  AddonRecord r;
  std::copy(data.begin(), data.end(), r.bytes.begin());
  if (r.u32(16) != 0) return std::nullopt;
  if (r.action() != kAddonActionAdd && r.action() != kAddonActionRemove) return std::nullopt;
  const std::int32_t perm = r.permission();
  if (perm != kAddonPermAllow && perm != kAddonPermDisallow && perm != kAddonPermReadonly) return std::nullopt;
  switch (r.kind()) {
    case kAddonKindUsb:
      if (r.sub_kind() != 0) return std::nullopt;
      break;
    case kAddonKindNetcard:
      // Sub kinds 1 and 2 are the NetcardType values that read_netcard_type produces, and
      // new_netcard_addon_record stores the type at offset 4.
      if (r.sub_kind() != 1 && r.sub_kind() != 2) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return r;
}

AddonRecord new_pvid_addon_record(std::int32_t action, std::int32_t permission, std::uint32_t pid,
                                  std::uint32_t vid, std::optional<std::string_view> serial) {
  AddonRecord r;
  r.set_i32(0, action);
  r.set_i32(4, 0);
  r.set_i32(8, kAddonKindUsb);
  r.set_i32(12, permission);
  r.set_u32(24, pid);
  r.set_u32(28, vid);
  if (serial) set_name(r, *serial);
  return r;
}

AddonRecord new_netcard_addon_record(std::int32_t action, NetcardType type, std::string_view name) {
  AddonRecord r;
  r.set_i32(0, action);
  r.set_i32(4, static_cast<std::int32_t>(type));
  r.set_i32(8, kAddonKindNetcard);
  r.set_i32(12, kAddonPermDisallow);
  set_name(r, name);
  return r;
}

AddonPermission addon_permission(Perm perm) {
  switch (perm) {
    case Perm::Enable: return {kAddonPermAllow, false};
    case Perm::Disable: return {kAddonPermDisallow, false};
    case Perm::Readonly: return {kAddonPermReadonly, false};
    case Perm::ReadWrite:
    case Perm::ReadExec:
    case Perm::ReadWriteExec: break;
  }
  // The combined permissions have no addon code of their own, so they become disallow with the
  // second member set.
  return {kAddonPermDisallow, true};
}

}  // namespace pexar::scene
