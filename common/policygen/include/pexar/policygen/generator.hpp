// The policy text generator: one scene becomes the text that the zorv
// framework's interpreter compiles, with the lists of changed dynamic
// variables and changed sections that go with a policy save.
//
//   MyBoxState box_state;                      // answers Get/SetBoxRecordedStatus
//   auto generated = pexar::policygen::generate_policy(policy, box_state);
//   if (!generated) return std::move(generated).error();
//   save(generated->text, generated->dyn_vars, generated->section_changes);
#pragma once

#include <string>
#include <vector>

#include "pexar/policygen/changes.hpp"
#include <pexar/error/error.hpp>
#include <pexar/scene/model.hpp>

#include "pexar/policygen/box_state.hpp"
#include "pexar/policygen/builder.hpp"
#include "pexar/policygen/log_sink.hpp"

namespace pexar::policygen {

// The scene whose devctl and boxctl modules get the security centre's rules.
inline constexpr std::string_view kSecurityCentreScene = "wyb_defender";

// The refusals of a generation (plain message errors).
inline constexpr std::string_view kInvalidVariableNameMessage = "Invalid policy variable name. ";
// "Security Error: Invalid scene name '<scene>'."
std::string invalid_scene_name_message(std::string_view scene);

// Generates the text of one scene into a builder. Refused, with no text and
// no records, when the scene name is not a valid policy name or a rule (with
// permissions) names a subject or object that is neither "*" nor a valid
// policy name.
//
// For a boxctl module of the security-centre scene the recorded box state is
// read from `box_state` (a failed read counts as false) and, when the module's
// switch differs from it, the section is reported as changed. The new state is
// recorded only once the whole generation has succeeded; a failed read or
// write never stops the generation (a failed write is logged at level 3).
// `room`: a string whose capacity the text may use (its text is dropped).
Result<PolicyTextBuilder> gen_scene_policy(const scene::Policy& policy, BoxStateSource& box_state,
                                           LogSink& log = syslog_sink(), std::string room = {});

// A generated policy: the text and what changed.
struct GeneratedPolicy {
  std::string text;
  std::vector<DynVar> dyn_vars;
  std::vector<SectionChanged> section_changes;
};

// gen_scene_policy and finish_policy_text in one step.
Result<GeneratedPolicy> generate_policy(const scene::Policy& policy, BoxStateSource& box_state,
                                        LogSink& log = syslog_sink());

}  // namespace pexar::policygen
