// Kid subjects: the applications kid mode controls.
#include <algorithm>

#include <pexar/lib/args.hpp>

#include "steps.hpp"

namespace pexar::kidctl {

// Identity is scene::same_app. Unlike put_or_take, Add does not replace a matching entry: it fails
// with ValueAlreadyExists. Remove of an unlisted app fails with ValueNotExists. The lambda's error
// becomes edit_kid_value's result.
Result<void> edit_kid_app(Services& s, const std::string& scene_file, const scene::App& app, Edit edit) {
  return edit_kid_value(s, scene_file, [&](scene::Kid& kid) -> Result<void> {
    auto it = std::find_if(kid.app.begin(), kid.app.end(),
                           [&](const scene::App& listed) { return scene::same_app(listed, app); });
    if (edit == Edit::Add) {
      if (it != kid.app.end())
        return Error(SceneError::value_already_exists("kid_app", scene::debug_text(app))).context("failed to add kid app");
      kid.app.push_back(app);
    } else {
      if (it == kid.app.end())
        return Error(SceneError::value_not_exists("kid_app", scene::debug_text(app))).context("failed to remove kid app");
      kid.app.erase(it);
    }
    return ok();
  });
}

// A null record and a record that kid_app_from_record rejects both end with the invalid-argument
// code before any scene file is chosen. The record is read only through its copy.
int add_kid_subject(Services& s, const KidSubjectRecord* subject) noexcept {
  return lib::change_export(s, LogObject::KidctlSubject, LogOperation::Add, [&]() -> ChangeOutcome {
    if (subject == nullptr) return early(kCodeInvalidArgument);
    auto app = kid_app_from_record(s, detail::copy_of(*subject));
    if (!app) return early(kCodeInvalidArgument);
    return detail::on_caller_scene(s, [&](const std::string& file) { return edit_kid_app(s, file, *app, Edit::Add); });
  });
}

int remove_kid_subject(Services& s, const char* name, int subject_type) noexcept {
  return lib::change_export(s, LogObject::KidctlSubject, LogOperation::Remove, [&]() -> ChangeOutcome {
    if (name == nullptr) return early(kCodeInvalidArgument);
    auto text = lib::c_str_to_string(name);
    // A name that cannot be converted ends with the code that to_code derives from the
    // conversion's failure.
    if (!text) return early(lib::to_code(s, text));
    // A package is named by its name alone; its stored type does not matter.
    auto app = kid_app_from_name(*text, subject_type, 1);
    if (!app) return early(kCodeInvalidArgument);
    return detail::on_caller_scene(s, [&](const std::string& file) { return edit_kid_app(s, file, *app, Edit::Remove); });
  });
}

// n ends up as one of four things: the number of apps, 0 with NULL for an empty list, the scene
// file's code, or kCodeFailed when the list cannot be read or allocated. The read failure is
// logged with the error's chained short form.
KidSubjectRecord* get_kid_subject(Services& s, int* count) noexcept {
  return lib::list_export<KidSubjectRecord>(s, count, [&](int& n) {
    return detail::from_caller_scene<KidSubjectRecord>(s, n, [&](const std::string& file) {
      return detail::hand_out_records<KidSubjectRecord>(s, detail::kid_list(s, file, &scene::Kid::app), n,
                                                        "failed to get all kid apps: ", detail::FailureText::Chain);
    });
  });
}

}  // namespace pexar::kidctl
