/*
 * Switches one execution-control strategy by loading the caller's scene policy, enabling the
 * chosen sub-module, disabling the other, marking both as changed dynamic variables and saving the
 * scene. For a strategy with state texts, the chosen value's text then goes to the daemon.
 * set_strategy runs this inside change_export, which audits it as an update. get_strategy never
 * writes and reads only the enabled flag of the first choice.
 */
#include "pexar/exectl/strategy.hpp"

#include <string>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

namespace pexar::exectl {

using namespace pexar::lib;

namespace {

// The sub-module at a dotted module path.
Result<scene::Module*> sub_module(scene::Policy& scene, std::string_view path) {
  // The variable part is appended to the module keys, so the whole dotted path is walked as nested
  // modules; "exectl.signature" becomes the keys exectl and signature.
  VariablePath keys = split_variable_path(path);
  keys.modules.push_back(keys.variable);
  scene::Module* module = find_module_path(scene, keys.modules);
  if (module == nullptr) return Error::message("error when getting module");
  return module;
}

Result<void> switch_strategy(Services& s, const std::string& scene_file, const Strategy& strategy, int value) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return std::move(scene).error();
  auto chosen = sub_module(*scene, strategy.choices[value]);
  if (!chosen) return std::move(chosen).error();
  (*chosen)->enabled = true;
  (*chosen)->enable_dyn_changed = true;
  // value is 0 or 1 here, so 1 - value always names the other choice.
  auto other = sub_module(*scene, strategy.choices[1 - value]);
  if (!other) return std::move(other).error();
  (*other)->enabled = false;
  (*other)->enable_dyn_changed = true;
  auto saved = with_context(save_scene_policy(s, scene_file, *scene), "error when updating exectl strategy status");
  // The scene is saved before the state is written, so a failed save never reaches the daemon's
  // state file, and a strategy without state texts stops after the save.
  if (!saved || !strategy.state_texts) return saved;
  return with_context(s.update_exectl_strategy_state(std::string(kStrategyStateFile),
                                                     std::string((*strategy.state_texts)[value])),
                      "error when update exectl strategy");
}

}  // namespace

int set_strategy(Services& s, const Strategy& strategy, int value) noexcept {
  return change_export(s, strategy.audit, LogOperation::Update, [&]() -> ChangeOutcome {
    auto scene_file = scene_file_for_caller(s, ModuleType::Exectl, true);
    if (!scene_file) return early(result_to_code(s, scene_file));
    // The range check comes after the caller check, so a refused caller gets its own code and a
    // bad value is never loaded or audited as a change.
    if (value != 0 && value != 1) return early(kCodeInvalidArgument);
    return switch_strategy(s, *scene_file, strategy, value);
  });
}

int get_strategy(Services& s, const Strategy& strategy) noexcept {
  return int_export(
      s,
      [&]() -> int {
        auto scene_file = scene_file_for_caller(s, ModuleType::Exectl, false);
        // 1 is an answer here: a failure whose code would be 1 reads -100.
        if (!scene_file) return predicate_failure(result_to_code(s, scene_file));
        auto scene = s.load_policy(*scene_file);
        // A load failure and a missing first sub-module both read as an invalid argument.
        if (!scene) return kCodeInvalidArgument;
        auto first = sub_module(*scene, strategy.choices[0]);
        if (!first) return kCodeInvalidArgument;
        return (*first)->enabled ? 0 : 1;
      },
      kCodeFailed);
}

}  // namespace pexar::exectl
