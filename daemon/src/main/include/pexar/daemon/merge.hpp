// Merging scene files: one or more added scene files laid over a base scene.
#pragma once

#include <string>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::daemon {

// Reads one added scene file: the operating-system error of the read as it is, or
// "failed to deserialize policy" over the reader's error.
Result<scene::Policy> load_merge_input(const std::string& path);

// Combines the added module into the merged one, in place: the added module's
// type, enabled, interactive and addon are taken over; rules are joined, sorted
// and stripped of duplicates; each variable of the merged module is combined with
// the first variable of the same name in the added module (values of different
// kinds are skipped with a warning naming `name_path` joined by "."); nested
// modules of the same key are merged the same way. What only the added module has
// is not taken over. `name_path` is restored before returning.
void merge_policies(scene::Module& merged, const scene::Module& added,
                    std::vector<std::string>& name_path);

// Appends `added` to `target`; with two or more texts the result is sorted
// byte-wise and adjacent duplicates are dropped.
void extend_sorted_strings(std::vector<std::string>& target, const std::vector<std::string>& added);

// Duplicate tests of the merge (fields left out of a test are not compared).
bool box_item_eq(const scene::BoxItem& a, const scene::BoxItem& b);  // username, box_name
bool pvid_eq(const scene::Pvid& a, const scene::Pvid& b);  // usb_type, pid, vid, serial
bool kid_eq(const scene::App& a, const scene::App& b);     // same path, or same package name

}  // namespace pexar::daemon
