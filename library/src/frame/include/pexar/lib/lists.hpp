// Scene variables addressed by dotted paths ("filectl.file_protect_list",
// "exectl.scripts.some_list"): the string-list edits and reads that nearly every
// list export ends in, the reader of a module's status, and the save steps that end
// every in-memory edit of a scene.
//
// Each operation loads the scene through the daemon and works on that copy; an edit
// saves the scene back with its regenerated policy. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/policygen/policy_text.hpp>
#include <pexar/scene/model.hpp>

#include "pexar/lib/outcome.hpp"
#include "pexar/lib/services.hpp"
#include "pexar/lib/tables.hpp"

namespace pexar::lib {

// The variant a list variable must hold.
enum class ValueKind : std::uint8_t { Kmod = 1, Path = 2, Package = 3, Func = 4 };

// The list of a variable when it holds exactly that kind, else nullptr.
scene::TextList* list_of_kind(scene::Variable& variable, ValueKind kind);

// Where the generator writes the values of a list of that kind: func lists in
// their rule's func text, the others in a `strlist` declaration.
policygen::ListValuePlace value_place(ValueKind kind);

// True when the generated policy cannot hold `value` as it is at `place` (the
// generator's own check, pexar/policygen/policy_text.hpp); then the level-4 line
// "value refused, the policy cannot hold it: " and the value, its line breaks
// written as \n and \r, is logged. An export that would newly store such a
// value answers -1: nothing saved, no audit record. A value already listed is
// not stored again, so it is never refused: the edit answers as for any listed
// value.
bool value_refused(Services& s, std::string_view value,
                   policygen::ListValuePlace place = policygen::ListValuePlace::Declaration);
// The same for every value of a batch: the first refused value refuses it all.
bool values_refused(Services& s, const std::vector<std::string>& values,
                    policygen::ListValuePlace place = policygen::ListValuePlace::Declaration);
// The same for the values of a batch that `list` does not hold yet: a listed
// value is passed over, whatever it holds.
bool new_values_refused(Services& s, const scene::TextList& list, const std::vector<std::string>& values,
                        policygen::ListValuePlace place = policygen::ListValuePlace::Declaration);

// Where a variable path leads inside a scene.
struct VariablePath {
  std::vector<std::string_view> modules;  // top-level key, then nested keys
  std::string_view variable;              // the last component
};
// Splits at every "."; a path without "." has no module and names only a variable.
VariablePath split_variable_path(std::string_view path);

// The module at a dotted module-key path, or nullptr; `missing_nested` tells whether
// the top-level key was found and a nested one was not.
scene::Module* find_module_path(scene::Policy& scene, const std::vector<std::string_view>& keys,
                                bool* missing_nested = nullptr);

// The module-key path of a module type's own module: every component of its
// json path, for find_module_path.
std::vector<std::string_view> module_keys(ModuleType type);

// Module status as the getters report it: 0 not enabled, 2 enabled with interactive
// authorize, 1 enabled otherwise.
std::uint8_t module_status_of(const scene::Module& module);

// The batch edits of a text list, in time linear in both sizes. Append: each
// value the list does not hold yet, in the given order (a value appended
// earlier in the same call counts as held). Remove: every occurrence of every
// value; the rest keep their order.
void append_missing_values(scene::TextList& list, std::vector<std::string> values);
void remove_listed_values(scene::TextList& list, const std::vector<std::string>& values);

// Adds the value at the end (ValueAreadyExists when listed) or removes its first
// occurrence (ValueNotExists when absent), then saves. An add whose value is not
// listed yet and that the policy cannot hold (value_refused) gives -1 as the
// export's own code, after the duplicate test: nothing saved, nothing to audit.
ChangeOutcome update_str_list(Services& s, const std::string& scene_file, std::string_view variable_path,
                              const std::string& value, ValueKind kind, bool remove);
// Only the path and package kinds are accepted. Adds each value not yet present (in
// the given order), or removes every occurrence of every value; saves also when
// nothing changed. Listed values are passed over before any refusal: a batch is
// refused with -1 (nothing saved, nothing to audit) only when a value it would
// newly store is one the policy cannot hold.
ChangeOutcome update_str_list_multi(Services& s, const std::string& scene_file,
                                    std::string_view variable_path, std::vector<std::string> values,
                                    ValueKind kind, bool remove);
// The list as a malloc'ed array of malloc'ed C strings, its length written to
// *count. NULL (and *count untouched) for an empty list or any failure.
char** get_str_list(Services& s, const std::string& scene_file, std::string_view variable_path,
                    ValueKind kind, int* count);
// The two steps of get_str_list, for getters that act between them. The read
// fails with the load's error, a message for a path that leads nowhere ("invalid
// json_path: no variable name found", "failed to get root module for path: <path>",
// "nested module '<key>' not found") or a value holding a NUL byte, and with
// VariableNotFound for a variable that is missing or of another kind.
Result<scene::TextList> read_str_list(Services& s, const std::string& scene_file, std::string_view variable_path,
                                      ValueKind kind);
// Logs a failed read (a missing variable excepted) and gives NULL; NULL for an
// empty list; else the array, with its length in *count.
char** hand_out_str_list(Services& s, const Result<scene::TextList>& list, int* count);

// "Failed to convert policy string to CString: ..." for the first text holding a
// NUL byte, which no C string can carry.
Result<void> check_c_texts(const std::vector<std::string>& texts);
// A malloc'ed array of malloc'ed copies; NULL for no texts or when memory runs out.
char** to_c_str_array(const std::vector<std::string>& texts);

Result<std::uint8_t> load_module_status(Services& s, const std::string& scene_file,
                                        std::uint32_t module_type);

Result<void> save_scene_policy(Services& s, const std::string& scene_file, const scene::Policy& scene);
Result<void> save_scene_json(Services& s, const std::string& scene_file, const scene::Policy& scene);
Result<void> save_all_policy(Services& s, const std::string& scene_file, const scene::Policy& scene,
                             bool sync);

// Frees an array that get_str_list returned (each string, then the array).
void free_str_list(char** list, int count);

}  // namespace pexar::lib
