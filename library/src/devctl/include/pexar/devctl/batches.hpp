// The batches behind the device-control exports. Device ids and network cards are
// stored in the caller's scene and also handed to the framework at once, one
// add-on record per item, through the daemon's SaveAddon.
#pragma once

#include <cstdint>
#include <span>

#include <pexar_scene.h>

#include <pexar/error/error.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/scene/addon_record.hpp>
#include <pexar/scene/device.hpp>

namespace pexar::lib::devctl {

inline constexpr std::string_view kPermFallbackLine =
    "reached unreachable perm conversion from devctl::Perm to devctl::addon::Permission, fallback to disallow";

// The record permission of a list permission; the fallback of the three
// permissions without one is logged at level 3.
std::int32_t addon_permission(Services& s, scene::Perm perm);

// Device ids: one scene load, then per item the move rule, the record (sent before
// the scene is saved) and a save. The answer is how many items changed their own
// list. With more than one item an own list that already holds the device (add)
// or lacks it (remove) is passed over, and the record is still sent.
Result<std::int32_t> update_pvid_items(Services& s, std::span<const DevctlPvidItem> items, bool remove);

// Network cards: per card a load, the edit of "netcard_disable_list", a save, and
// then the record.
Result<void> update_netcard_items(Services& s, std::span<const scene::Netcard> cards, bool remove);

}  // namespace pexar::lib::devctl
