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

// The two questions (get_attr, is_user_protected) answer 1 for "yes": their
// failures go through the frame's predicate_failure and never answer 1.
using lib::predicate_failure;

}  // namespace pexar::boxctl
