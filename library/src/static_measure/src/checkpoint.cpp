/*
 * Adds, removes and reads the permission words of the rule named kCheckpointRule in the static
 * measurement module of a scene. update_measure_checkpoint does one edit: it checks the number,
 * loads the scene, finds the module and the rule, changes the list, marks the module's section
 * changed and saves. The add and remove exports resolve the caller's scene file first and run that
 * edit inside change_export, which turns the result into a return code and an audit entry.
 * policy_for_checkpoint loads the same rule without editing it and hands its words out as C
 * strings.
 */
#include "pexar/static_measure/checkpoint.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pexar/lib/caller.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/lib/shapes.hpp>

namespace pexar::static_measure {

using namespace pexar::lib;

// Only 1, 2 and 3 name a check point; 0, 4 and -1 all give nullopt, which
// update_measure_checkpoint turns into invalid_param before any scene is loaded.
std::optional<MeasureCheckpoint> checkpoint_from_c(int number) {
  switch (number) {
    case 1: return MeasureCheckpoint::Read;
    case 2: return MeasureCheckpoint::Write;
    case 3: return MeasureCheckpoint::Exec;
    default: return std::nullopt;
  }
}

namespace {

// Rules without a name are passed over; the first rule with the name is the one edited or read, so
// any later duplicates are never touched.
scene::PolicyRule* find_rule(scene::Module& module) {
  auto it = std::find_if(module.rules.begin(), module.rules.end(),
                         [](const scene::PolicyRule& r) { return r.name && *r.name == kCheckpointRule; });
  return it == module.rules.end() ? nullptr : &*it;
}

}  // namespace

Result<void> update_measure_checkpoint(Services& s, const std::string& scene_file, int checkpoint,
                                       bool remove) {
  // The number is checked before the load, so a bad number never reads or writes the scene file.
  const auto point = checkpoint_from_c(checkpoint);
  if (!point) return SceneError::invalid_param("check point invalid");
  const std::string word = measure_checkpoint_name(*point);
  auto scene = s.load_policy(scene_file);
  if (!scene) return std::move(scene).error();
  scene::Module* module = scene->find_module(kMeasureModule);
  if (module == nullptr) return SceneError::general("Root module not found");
  scene::PolicyRule* rule = find_rule(*module);
  if (rule == nullptr)
    return SceneError::value_not_exists("rule name " + std::string(kCheckpointRule) + " not found", word);
  auto& words = rule->permission;
  // A single find serves both edits: remove takes out only the first match, and add refuses any
  // word already in the list, so adds never create duplicates.
  auto it = std::find(words.begin(), words.end(), word);
  if (remove) {
    if (it == words.end()) return SceneError::value_not_exists("check point", word);
    words.erase(it);
  } else {
    if (it != words.end()) return SceneError::value_already_exists("check point", word);
    words.push_back(word);
  }
  // The flag is set on the module in the loaded scene before the whole scene is passed to the
  // save.
  module->section_changed = true;
  return with_context(save_scene_policy(s, scene_file, *scene), "when updating str list data");
}

namespace {

int update_export(Services& s, int checkpoint, Edit edit) noexcept {
  const LogOperation operation = edit == Edit::Add ? LogOperation::Add : LogOperation::Remove;
  return change_export(s, LogObject::StaticMeasureCheckPoint, operation, [&]() -> ChangeOutcome {
    auto scene_file = scene_file_for_caller(s, ModuleType::StaticMeasurement, true);
    // A failed lookup returns its code through early, so the edit and its save never run.
    if (!scene_file) return early(result_to_code(s, scene_file));
    return update_measure_checkpoint(s, *scene_file, checkpoint, edit == Edit::Remove);
  });
}

// The words as C strings; a word holding a NUL byte cannot be one and is left out.
// Nothing (and *count untouched) for no words or a failed allocation.
char** words_to_c(const std::vector<std::string>& words, int& count) {
  // A word with a NUL byte is skipped, not cut: {"custom", "bad\0word", "exec"} gives two strings
  // and a count of 2.
  std::vector<const std::string*> kept;
  for (const auto& word : words)
    if (word.find('\0') == std::string::npos) kept.push_back(&word);
  if (kept.empty()) return nullptr;
  auto** array = static_cast<char**>(std::calloc(kept.size(), sizeof(char*)));
  if (array == nullptr) return nullptr;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    array[i] = static_cast<char*>(std::malloc(kept[i]->size() + 1));
    if (array[i] == nullptr) {
      // Only the i strings already copied are freed, together with the array; the caller gets null
      // with count untouched.
      free_str_list(array, static_cast<int>(i));
      return nullptr;
    }
    std::memcpy(array[i], kept[i]->c_str(), kept[i]->size() + 1);
  }
  // The count is written only after every copy succeeds, so each failure path leaves *count as the
  // caller set it.
  count = static_cast<int>(kept.size());
  return array;
}

}  // namespace

int add_by_checkpoint(Services& s, int checkpoint) noexcept { return update_export(s, checkpoint, Edit::Add); }
int remove_by_checkpoint(Services& s, int checkpoint) noexcept {
  return update_export(s, checkpoint, Edit::Remove);
}

char** policy_for_checkpoint(Services& s, int* count) noexcept {
  return guarded(s, static_cast<char**>(nullptr), [&]() -> char** {
    // With a null count pointer nothing can be reported, so the reader returns null before
    // touching the scene.
    if (host_refused(s) || count == nullptr) return nullptr;
    auto scene_file = scene_file_for_caller(s, ModuleType::StaticMeasurement, false);
    if (!scene_file) {
      *count = result_to_code(s, scene_file);
      return nullptr;
    }
    auto scene = s.load_policy(*scene_file);
    if (!scene) {
      s.write_syslog(kLevelError, scene.error().long_form());
      return nullptr;
    }
    scene::Module* module = scene->find_module(kMeasureModule);
    if (module == nullptr) {
      s.write_syslog(kLevelError, "ERROR: root module get failed");
      return nullptr;
    }
    scene::PolicyRule* rule = find_rule(*module);
    // A missing rule gives null with no log line and *count untouched.
    if (rule == nullptr) return nullptr;
    return words_to_c(rule->permission, *count);
  });
}

}  // namespace pexar::static_measure
