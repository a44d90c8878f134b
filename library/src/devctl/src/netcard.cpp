// Network cards: the add-on batch and the exports that block, unblock, list and
// test cards.
#include <pexar/lib/args.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>

#include "export_shapes.hpp"
#include "pexar/devctl/batches.hpp"
#include "pexar/devctl/exports.hpp"
#include "pexar/devctl/lists.hpp"
#include "port.hpp"

namespace pexar::lib::devctl {

namespace {

// Loads the scene's policy, edits its netcard list, saves it, then delivers one add-on record for
// the card. Any failing step returns before the later ones, so a failed save delivers nothing,
// while a failed delivery leaves the saved scene already changed.
Result<void> update_netcard(Services& s, const std::string& scene_file, const scene::Netcard& card, bool remove) {
  auto policy = s.load_policy(scene_file);
  if (!policy) return std::move(policy).error();
  if (auto edited = update_netcard_list(*policy, card, remove); !edited) return edited;
  if (auto saved = save_scene_policy(s, scene_file, *policy); !saved)
    return std::move(saved).error().context("when updating netcard list");
  // The record's action and the bus action both follow `remove`, so the framework receives the
  // same add or remove that was just saved.
  const auto record = scene::new_netcard_addon_record(remove ? scene::kAddonActionRemove : scene::kAddonActionAdd,
                                                      card.netcard_type, card.name);
  return deliver_addon(s, remove ? bus::AddonAction::Remove : bus::AddonAction::Add, record);
}

}  // namespace

Result<void> update_netcard_items(Services& s, std::span<const scene::Netcard> cards, bool remove) {
  auto scene_file = scene_file_for_caller(s, ModuleType::Devctl, true);
  if (!scene_file) return std::move(scene_file).error();
  // Each card gets its own load, save and delivery. The first failure stops the batch, so earlier
  // cards stay applied and later ones are not tried.
  for (const scene::Netcard& card : cards) {
    if (auto done = update_netcard(s, *scene_file, card, remove); !done)
      return std::move(done).error().context("when update netcard " + scene::debug_text_pretty(card));
  }
  return ok();
}

namespace {

// Every item as a card, or the export's code: a name that does not read is logged,
// a type other than 1 or 2 is not.
Expected<std::vector<scene::Netcard>, int> cards_of(Services& s, const DevctlNetcardItem* items, int count) {
  std::vector<scene::Netcard> cards;
  // `count` is positive here because netcard_batch refuses a count of 0 or less first, so the cast
  // cannot wrap.
  for (const DevctlNetcardItem& item : std::span(items, static_cast<std::size_t>(count))) {
    auto name = c_chars_to_string(item.name, sizeof item.name);
    if (!name) {
      log_report(s, "invalid netcard name: ", name.error());
      return unexpected(kCodeInvalidArgument);
    }
    const auto type = scene::netcard_type_from_code(item.netcard_type);
    if (!type) return unexpected(kCodeInvalidArgument);
    cards.push_back(scene::Netcard{std::move(*name), *type});
  }
  return cards;
}

int netcard_batch(Services& s, const DevctlNetcardItem* items, int count, Edit edit) noexcept {
  return change_export(s, LogObject::DevctlNetcard, operation_of(edit), [&]() -> ChangeOutcome {
    // A null array or a non-positive count is refused before any item is read.
    if (items == nullptr || count <= 0) return early(kCodeInvalidArgument);
    auto cards = cards_of(s, items, count);
    // A bad name or type in any item rejects the whole batch before any scene is loaded or saved.
    if (!cards) return early(cards.error());
    return update_netcard_items(s, *cards, edit == Edit::Remove);
  });
}

}  // namespace

int add_by_netcard_name(Services& s, const DevctlNetcardItem* items, int count) noexcept {
  return netcard_batch(s, items, count, Edit::Add);
}
int remove_by_netcard_name(Services& s, const DevctlNetcardItem* items, int count) noexcept {
  return netcard_batch(s, items, count, Edit::Remove);
}

// Each card of the caller's scene list becomes one C item through netcard_item. A query failure is
// returned as the error, and the handing out is done by hand_out and list_export.
DevctlNetcardItem* get_netcard(Services& s, int* count) noexcept {
  return list_export<DevctlNetcardItem>(s, count, [&](int& n) {
    return hand_out<DevctlNetcardItem>(
        s, n, "invalid netcard name: ", [&](const std::string& scene_file) -> Result<std::vector<DevctlNetcardItem>> {
          auto cards = query_netcard_list(s, scene_file);
          if (!cards) return std::move(cards).error();
          std::vector<DevctlNetcardItem> items;
          for (const scene::Netcard& card : *cards) items.push_back(netcard_item(card));
          return items;
        });
  });
}

// Answers 1 when some card in the scene's netcard list matches both type and name by
// scene::same_card, and 0 when none does. A null name or an unknown type gives
// kCodeInvalidArgument, and any other failure goes through predicate_failure.
int is_netcard_disabled(Services& s, int netcard_type, const char* name) noexcept {
  return devctl_predicate(s, [&]() -> int {
    if (name == nullptr) return kCodeInvalidArgument;
    const auto type = scene::netcard_type_from_code(netcard_type);
    if (!type) return kCodeInvalidArgument;
    auto text = c_str_to_string(name);
    if (!text) return predicate_failure(s, text);
    auto scene_file = scene_to_read(s);
    if (!scene_file) return predicate_failure(s, scene_file);
    auto cards = query_netcard_list(s, *scene_file);
    if (!cards) return predicate_failure(s, cards);
    const scene::Netcard probe{std::move(*text), *type};
    for (const scene::Netcard& card : *cards)
      if (scene::same_card(card, probe)) return 1;
    return 0;
  });
}

}  // namespace pexar::lib::devctl
