// The 288-byte device add-on record: one USB device by id or one network card
// with the permission that applies to it. The library builds it and sends it
// through SaveAddon; the daemon checks it, hands it to the device-control library
// and writes it to the framework's add-on file. Every field is little-endian,
// written and read byte by byte whatever the host's order.
//
//   offset  0  action       int32   1 add, 2 remove
//   offset  4  sub kind     int32   0 for a USB device; a network card's type (1, 2)
//   offset  8  record kind  int32   1 USB device by ids, 2 network card
//   offset 12  permission   int32   0 allow, -1 disallow, 5 read-only
//   offset 16  reserved     8 bytes zero
//   offset 24  first id     uint32  product id (0 for a network card)
//   offset 28  second id    uint32  vendor id (0 for a network card)
//   offset 32  name         256 bytes: serial or card name, at most 255 bytes, zero-padded
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <pexar/scene/device.hpp>

namespace pexar::scene {

inline constexpr std::size_t kAddonRecordSize = 288;
inline constexpr std::size_t kAddonNameOffset = 32;
inline constexpr std::size_t kAddonNameSize = 256;

inline constexpr std::int32_t kAddonActionAdd = 1;
inline constexpr std::int32_t kAddonActionRemove = 2;
inline constexpr std::int32_t kAddonKindUsb = 1;
inline constexpr std::int32_t kAddonKindNetcard = 2;
inline constexpr std::int32_t kAddonPermAllow = 0;
inline constexpr std::int32_t kAddonPermDisallow = -1;
inline constexpr std::int32_t kAddonPermReadonly = 5;

struct AddonRecord {
  std::array<std::uint8_t, kAddonRecordSize> bytes{};

  std::int32_t action() const { return i32(0); }
  std::int32_t sub_kind() const { return i32(4); }
  std::int32_t kind() const { return i32(8); }
  std::int32_t permission() const { return i32(12); }
  std::uint32_t first_id() const { return u32(24); }
  std::uint32_t second_id() const { return u32(28); }
  // The name field up to its first NUL byte.
  std::string_view name() const;

  std::int32_t i32(std::size_t offset) const { return static_cast<std::int32_t>(u32(offset)); }
  std::uint32_t u32(std::size_t offset) const;
  void set_i32(std::size_t offset, std::int32_t v) { set_u32(offset, static_cast<std::uint32_t>(v)); }
  void set_u32(std::size_t offset, std::uint32_t v);

  friend bool operator==(const AddonRecord&, const AddonRecord&) = default;
};

// The record when `data` is one valid record: exactly 288 bytes, the first four
// reserved bytes zero (the other four are not examined), action 1 or 2, kind 1 or
// 2, permission -1, 0 or 5, sub kind 0 for kind 1 and 1 or 2 for kind 2. The ids
// and the name pass unexamined.
std::optional<AddonRecord> parse_addon_record(std::span<const std::uint8_t> data);

// A USB device's record: sub kind 0, kind 1; the serial's first 255 bytes, or a
// zero name field without a serial.
AddonRecord new_pvid_addon_record(std::int32_t action, std::int32_t permission, std::uint32_t pid,
                                  std::uint32_t vid, std::optional<std::string_view> serial);
// A network card's record: sub kind the card's type, kind 2, permission -1, ids 0;
// the name's first 255 bytes.
AddonRecord new_netcard_addon_record(std::int32_t action, NetcardType type, std::string_view name);

// The record's permission for a list permission: enable 0, disable -1, readonly 5.
// The other three have no record permission of their own; they fall back to -1
// with `fallback` set, so that the caller can say so.
struct AddonPermission {
  std::int32_t code;
  bool fallback;
};
AddonPermission addon_permission(Perm perm);

}  // namespace pexar::scene
