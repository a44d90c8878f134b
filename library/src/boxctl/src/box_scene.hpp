// What the box functions share: the scene file they work on and the names of the
// frame they use.
#pragma once

#include <string>

#include <pexar/lib/shapes.hpp>

#include "pexar/boxctl/boxes.hpp"

namespace pexar::boxctl {

using lib::ChangeOutcome;
using lib::early;
using lib::kCodeInvalidArgument;
using lib::LogObject;
using lib::LogOperation;

inline const std::string kSceneFile(kBoxScene);

// The failure code of the two questions (get_attr, is_user_protected), whose 1
// means "yes": a failure never answers 1.
inline constexpr int kCodeQuestionFailed = lib::kCodeFailed;
inline int question_failure(int code) { return code == lib::kCodeForeignFailure ? kCodeQuestionFailed : code; }

}  // namespace pexar::boxctl
