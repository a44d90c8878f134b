// Helpers the builder and the merger of the record tree share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pexar/scene/model.hpp>

namespace pexar::migration::detail {

// The children of exectl whose switches the record carries.
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kMeasurement = "measurement";
inline constexpr std::string_view kTemporaryFiles = "temporary_files";
inline constexpr std::string_view kPackageTemporaryFiles = "package_temporary_files";
inline constexpr std::string_view kAllTemporaryFiles = "all_temporary_files";
// The rule of static_measurement whose permissions are the check points.
inline constexpr std::string_view kCheckPointRule = "measure_checkpoint";

// Module status of the tree: 0 disabled, else the interactive mode's number plus 1.
int status_of(const scene::Module& module);

// The list of a variable that carries a string list of the tree: the username,
// kmod, path, package and path_package kinds (not func); else nullptr.
const scene::TextList* migrated_list(const scene::VariableTypes& value);
scene::TextList* migrated_list(scene::VariableTypes& value);

// A malloc'ed array of malloc'ed copies with NUL bytes left out; (NULL, 0) for no
// text. The pointer and count are set before the strings are copied, so a
// partly filled array is freed like a whole one. Throws std::bad_alloc.
void strings_to_c_array(const std::vector<std::string>& texts, char**& array, int& count);

// The first rule that has this name, or nullptr.
template <class M>
auto* find_named_rule(M& module, std::string_view name) {
  for (auto& rule : module.rules)
    if (rule.name && *rule.name == name) return &rule;
  return static_cast<decltype(&module.rules.front())>(nullptr);
}

}  // namespace pexar::migration::detail
