// User boxes and user protection: the box list ("box_list") and the protected
// users ("user_protect") of the boxctl module of the security-centre scene.
//
// These work on that fixed scene file whoever calls; the library checks only its
// host program, and the daemon checks the caller again when the scene is saved.
// Each export-level function is a whole export on the given services.
#pragma once

#include <string>
#include <string_view>

#include <pexar/error/error.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/services.hpp>
#include <pexar/lib/shapes.hpp>
#include <pexar/scene/box.hpp>
#include <pexar/scene/model.hpp>

namespace pexar::boxctl {

using lib::Edit;
using lib::Services;

inline constexpr std::string_view kBoxScene = lib::kDefaultSceneFile;
inline constexpr std::string_view kBoxModule = "boxctl";
inline constexpr std::string_view kUserProtectVariable = "user_protect";

// The code of get_attr for a box that is not listed.
inline constexpr int kCodeBoxMissing = -4;
// The code of get_attr when the box list cannot be read.
inline constexpr int kCodeBoxListUnreadable = -3;

// Sets a box's hide attribute: appends the box when it is not listed, moves it to
// the end with the new value when its value differs; the same value is
// ValueAreadyExists. Saves the scene with its policy.
Result<void> set_box_attr(Services& s, const scene::BoxItem& item);
// Removes the first box of that user and name; none is ValueNotExists.
Result<void> remove_box(Services& s, const std::string& username, const std::string& box);

// The box list selected from the scene document (the variable "box_list" of the
// module "boxctl"), or nothing when the document has none that is a list.
const nlohmann::json* box_list_of_document(const nlohmann::json& document);

// Adds a user to, or removes one from, the protected users of the scene's
// modules (adding a listed user and removing an unlisted one change nothing).
Result<void> edit_user_protect(scene::Policy& scene, Edit edit, const std::string& username);

int box_set_attr(Services& s, const char* username, const char* box, int attr) noexcept;
int box_get_attr(Services& s, const char* username, const char* box) noexcept;
int box_remove_box(Services& s, const char* username, const char* box) noexcept;
int box_add_user_protect(Services& s, const char* username) noexcept;
int box_remove_user_protect(Services& s, const char* username) noexcept;
int box_is_user_protected(Services& s, const char* username) noexcept;

}  // namespace pexar::boxctl
