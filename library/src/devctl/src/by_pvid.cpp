// Devices by id: the add-on batch and the exports that add, remove, list and
// test devices.
#include <pexar/lib/args.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>

#include "export_shapes.hpp"
#include "pexar/devctl/batches.hpp"
#include "pexar/devctl/exports.hpp"
#include "pexar/devctl/lists.hpp"
#include "pexar/devctl/records.hpp"
#include "port.hpp"

namespace pexar::lib::devctl {

// Turns a perm into the code sent in an add-on record. When scene::addon_permission reports a
// fallback, a warning line is written to syslog first, once for each item that uses it.
std::int32_t addon_permission(Services& s, scene::Perm perm) {
  const scene::AddonPermission permission = scene::addon_permission(perm);
  if (permission.fallback) s.write_syslog(kLevelWarning, kPermFallbackLine);
  return permission.code;
}

// Applies a batch to the caller's scene. The policy is loaded once; each item is placed in its
// perm's list (and taken out of the others), sent to the add-on, and then the whole policy is
// saved, so items before a failing one stay saved. Returns how many items changed their own list:
// for example, a batch of three with one already listed gives 2.
Result<std::int32_t> update_pvid_items(Services& s, std::span<const DevctlPvidItem> items, bool remove) {
  auto scene_file = scene_file_for_caller(s, ModuleType::Devctl, true);
  if (!scene_file) return std::move(scene_file).error();
  auto policy = s.load_policy(*scene_file);
  if (!policy) return std::move(policy).error();
  // A single item reports already-listed or not-listed as a failure; a batch of several items
  // passes over such items and goes on.
  const bool tolerant = items.size() != 1;
  std::int32_t changed = 0;
  for (const DevctlPvidItem& item : items) {
    const auto perm = scene::device_perm_from_code(item.perm);
    if (!perm)
      return Error(SceneError::invalid_param("perm")).context("when parsing pvid perm " + std::to_string(item.perm));
    auto entry = pvid_of_item(item);
    if (!entry) return std::move(entry).error();
    auto placed = place_pvid_entry(*policy, *entry, *perm, remove, tolerant);
    if (!placed) return std::move(placed).error();
    if (placed->changed) ++changed;

    // Update is chosen when an add also took the entry out of another perm's list; the record
    // itself only carries add or remove.
    const auto action = remove ? bus::AddonAction::Remove
                               : placed->moved ? bus::AddonAction::Update : bus::AddonAction::Add;
    std::optional<std::string_view> serial;
    if (entry->serial) serial = *entry->serial;
    const auto record =
        scene::new_pvid_addon_record(remove ? scene::kAddonActionRemove : scene::kAddonActionAdd,
                                     addon_permission(s, *perm), entry->pid, entry->vid, serial);
    // The add-on is told before the save. If delivery fails, this item's change stays unsaved,
    // while the saves of earlier items remain.
    if (auto sent = deliver_addon(s, action, record); !sent)
      return std::move(sent).error().context("failed to sync addon policy");
    if (auto saved = save_scene_policy(s, *scene_file, *policy); !saved)
      return std::move(saved).error().context("when updating pvid list");
  }
  return changed;
}

namespace {

// Callers have already rejected a null pointer and a count below 1, so the cast never sees a
// negative number.
std::span<const DevctlPvidItem> batch_of(const DevctlPvidItem* items, int count) {
  return {items, static_cast<std::size_t>(count)};
}

}  // namespace

// Answers the invalid-argument code for a null or empty batch, or a failure's code through
// audit_to_code. On success it sends an audit record and returns the count of changed items.
int add_by_pvid(Services& s, const DevctlPvidItem* items, int count) noexcept {
  return int_export(s, [&]() -> int {
    if (items == nullptr || count <= 0) return kCodeInvalidArgument;
    auto changed = update_pvid_items(s, batch_of(items, count), false);
    if (!changed) return audit_to_code(s, changed, LogObject::DevctlPvid, LogOperation::Add);
    send_audit_record(s, LogObject::DevctlPvid, LogOperation::Add, nullptr);
    return *changed;
  });
}

int remove_by_pvid(Services& s, const DevctlPvidItem* items, int count) noexcept {
  // The count of removed items is dropped; the outcome passed to change_export only tells success
  // or failure.
  return change_export(s, LogObject::DevctlPvid, LogOperation::Remove, [&]() -> ChangeOutcome {
    if (items == nullptr || count <= 0) return early(kCodeInvalidArgument);
    auto removed = update_pvid_items(s, batch_of(items, count), true);
    if (!removed) return Result<void>(std::move(removed).error());
    return Result<void>();
  });
}

// Lists every entry of each listed perm in kListedPerms order, each carrying the perm of the list
// it was read from.
DevctlPvidItem* get_all_pvid(Services& s, int* count) noexcept {
  return list_export<DevctlPvidItem>(s, count, [&](int& n) {
    // A list that cannot be read is logged and passed over.
    return hand_out<DevctlPvidItem>(s, n, "", [&](const std::string& scene_file) -> Result<std::vector<DevctlPvidItem>> {
      std::vector<DevctlPvidItem> items;
      for (Perm perm : kListedPerms) {
        auto entries = query_pvid_list(s, scene_file, perm);
        if (!entries) {
          log_report(s, "failed to get pvid vars: ", entries.error());
          continue;
        }
        for (const scene::Pvid& entry : *entries) items.push_back(pvid_item(entry, perm));
      }
      return items;
    });
  });
}

// Answers 1 when the Disable list holds an entry that same_device matches with the probe, and 0
// when none does; the scene is read without the change authorisation. A null serial leaves the
// probe's serial empty, and a serial that c_str_to_string rejects gives a failure.
int is_pvid_disabled(Services& s, int usb_type, unsigned int pid, unsigned int vid, const char* serial) noexcept {
  return devctl_predicate(s, [&]() -> int {
    auto scene_file = scene_to_read(s);
    if (!scene_file) return predicate_failure(s, scene_file);
    scene::Pvid probe{usb_type, pid, vid, std::nullopt, std::nullopt};
    if (serial != nullptr) {
      auto text = c_str_to_string(serial);
      if (!text) return predicate_failure(s, text);
      probe.serial = std::move(*text);
    }
    auto entries = query_pvid_list(s, *scene_file, Perm::Disable);
    if (!entries) return predicate_failure(s, entries);
    for (const scene::Pvid& entry : *entries)
      if (scene::same_device(entry, probe)) return 1;
    return 0;
  });
}

}  // namespace pexar::lib::devctl
