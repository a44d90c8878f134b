// The steps the kid exports share: the scene file of a change or a read, a
// subject record passed in, and the hand-out of a getter's list.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

#include "pexar/kidctl/kid.hpp"
#include "pexar/kidctl/records.hpp"

namespace pexar::kidctl {

using lib::ChangeOutcome;
using lib::early;
using lib::kCodeInvalidArgument;
using lib::LogObject;
using lib::LogOperation;

}  // namespace pexar::kidctl

namespace pexar::kidctl::detail {

// The code of a getter whose list cannot be read.
using lib::kCodeFailed;

// The scene file the caller may change kid mode in, then `change` on it. A scene
// file that cannot be chosen ends the export with its code and no audit record.
template <class Change>
lib::ChangeOutcome on_caller_scene(Services& s, Change&& change) {
  auto scene_file = lib::scene_file_for_caller(s, lib::ModuleType::Kidctl, true);
  if (!scene_file) return lib::early(lib::result_to_code(s, scene_file));
  return change(*scene_file);
}

// The scene file the caller may read kid mode from, then `get` on it; a scene
// file that cannot be chosen puts its code in `count`.
template <class T, class Get>
T* from_caller_scene(Services& s, int& count, Get&& get) {
  auto scene_file = lib::scene_file_for_caller(s, lib::ModuleType::Kidctl, false);
  if (!scene_file) {
    count = lib::result_to_code(s, scene_file);
    return nullptr;
  }
  return get(*scene_file);
}

// Whether a folder an adding export is given may be stored; a longer one is
// logged at level 4 after `line` (the export then ends with -1, unaudited).
inline bool folder_fits(Services& s, std::string_view folder, std::string_view line) {
  auto fits = check_kid_folder_length(folder);
  if (!fits) s.write_syslog(lib::kLevelError, std::string(line) + fits.error().short_form());
  return bool(fits);
}

// A record of the caller, copied once before any field is read.
inline KidSubjectRecord copy_of(const KidSubjectRecord& record) {
  KidSubjectRecord copy;
  std::memcpy(&copy, &record, sizeof copy);
  return copy;
}

// One list of the kid value of a scene, for reading.
template <class Item>
Result<std::vector<Item>> kid_list(Services& s, const std::string& scene_file, std::vector<Item> scene::Kid::*list) {
  auto kid = load_kid_value(s, scene_file);
  if (!kid) return std::move(kid).error();
  return std::move((*kid).*list);
}

// The policy and device edits. Add: the entry replaces an equal one and goes to
// the end. Remove: the equal entry goes; none is ValueNotExists with `label` and
// the entry's debug text, under `missing_context`.
template <class T, class Same>
Result<void> put_or_take(std::vector<T>& list, T entry, Same&& same, Edit edit, std::string_view label,
                         std::string missing_context) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& listed) { return same(listed, entry); });
  if (it != list.end()) {
    list.erase(it);
  } else if (edit == Edit::Remove) {
    return Error(SceneError::value_not_exists(label, scene::debug_text(entry))).context(std::move(missing_context));
  }
  if (edit == Edit::Add) list.push_back(std::move(entry));
  return ok();
}

// Replaces the entry with the same identity where it stands, else appends.
template <class T, class Same>
void put_in_place(std::vector<T>& list, T entry, Same&& same) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& listed) { return same(listed, entry); });
  if (it == list.end()) {
    list.push_back(std::move(entry));
  } else {
    *it = std::move(entry);
  }
}

// Lists the subject when it is not listed yet.
inline void ensure_app_listed(scene::Kid& kid, const scene::App& app) {
  if (std::none_of(kid.app.begin(), kid.app.end(), [&](const scene::App& a) { return scene::same_app(a, app); }))
    kid.app.push_back(app);
}

// Which text of a failure follows a getter's line.
enum class FailureText { Chain, Outermost };

// A getter's list as the C caller gets it: `convert` makes the array (NULL with
// count 0 for an empty list). A failure writes `line` and the failure's text at
// level 4 and puts -100 in `count`.
template <class T, class Item, class Convert>
T* hand_out(Services& s, const Result<std::vector<Item>>& items, int& count, std::string_view line,
            FailureText text, Convert&& convert) {
  if (!items) {
    const Error& e = items.error();
    s.write_syslog(lib::kLevelError,
                   std::string(line) + (text == FailureText::Chain ? e.short_form() : e.message()));
    count = kCodeFailed;
    return nullptr;
  }
  count = static_cast<int>(items->size());
  if (items->empty()) return nullptr;
  T* out = convert(*items);
  if (out == nullptr) {
    s.write_syslog(lib::kLevelError, std::string(line) + "out of memory");
    count = kCodeFailed;
  }
  return out;
}

template <class Record, class Item>
Record* hand_out_records(Services& s, const Result<std::vector<Item>>& items, int& count, std::string_view line,
                         FailureText text) {
  return hand_out<Record>(s, items, count, line, text,
                          [](const std::vector<Item>& list) { return records_of<Record>(list); });
}

}  // namespace pexar::kidctl::detail
