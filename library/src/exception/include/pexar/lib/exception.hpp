// Exception variables of the filectl and taskctl modules.
//
// An exception names one protected resource and the values exempted from its
// protection. All exceptions of one resource are one `path_package` variable of
// the module, named "<module>_<hex of the resource>" (pexar/policygen/
// exception_names.hpp, shared with the policy generator). The edit loads the
// scene, changes its copy and saves it whole with the regenerated policy; a
// failed edit saves nothing.
#pragma once

#include <pexar_scene.h>

#include <cstdint>
#include <string>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/policygen/exception_names.hpp>
#include <pexar/scene/model.hpp>

#include "pexar/lib/outcome.hpp"
#include "pexar/lib/services.hpp"
#include "pexar/lib/tables.hpp"

namespace pexar::lib {

using policygen::decode_exception_var_name;
using policygen::encode_exception_var_name;
using policygen::exception_operation_name;
using policygen::exception_rule_resource;

// Resource types: which protection list holds the resource and how it is written.
inline constexpr std::uint8_t kResourceAny = 0;      // taskctl only: a task path as given
inline constexpr std::uint8_t kResourcePath = 1;     // canonical when it exists
inline constexpr std::uint8_t kResourceSubtree = 2;  // canonical, or "<path>/*" when missing
inline constexpr std::uint8_t kResourcePackage = 3;  // filectl only
// The largest resource or exception type the exports accept.
inline constexpr unsigned kLargestExceptionType = 4;

enum class ExceptionOp : std::uint8_t { Add = 0, Remove = 1, Clear = 2 };

// An edit once its resource and values are in their stored form.
struct ExceptionRequest {
  std::uint8_t resource_type = 0;
  std::string resource;
  std::string name;  // the exception variable's name
  std::vector<std::string> values;
  ModuleType module = ModuleType::Filectl;
};

// The edit with its values and resource in their stored form (paths
// normalised, as the resource type and exception type say) and the name of
// the resource's exception variable. Nothing is loaded.
Result<ExceptionRequest> exception_request(std::uint8_t resource_type, const std::string& resource,
                                           std::uint8_t exception_type, std::vector<std::string> values,
                                           ModuleType module);

// Adds, removes or clears the request's values in `scene_file`. An add that
// would newly store a value the policy cannot hold gives -1 as the export's own
// code (logged; nothing saved, nothing to audit); values the exception holds
// already are passed over first, so that adding only those gives -2.
ChangeOutcome apply_exception_edit(Services& s, const ExceptionRequest& request, const std::string& scene_file,
                                   ExceptionOp op);

// Both steps: adds, removes or clears exception values of one resource in
// `scene_file` (module type filectl or taskctl).
ChangeOutcome edit_exception(Services& s, std::uint8_t resource_type, const std::string& resource,
                            std::uint8_t exception_type, std::vector<std::string> values,
                            const std::string& scene_file, ModuleType module, ExceptionOp op);

// The resource must be an entry of its protection list in `module`.
Result<void> check_exception_resource(Services& s, const ExceptionRequest& request,
                                      std::vector<scene::Variable>& variables);
// In-memory edits of the module's exception variable.
Result<void> add_exception_values(const ExceptionRequest& request, scene::Module& module);
Result<void> remove_exception_values(const ExceptionRequest& request, scene::Module& module);

// Every exception of the module as a C array (count written only on success).
Result<ExceptionPolicyRecord*> load_exception_records(Services& s, ModuleType module,
                                                      const std::string& scene_file, int* count);
// Releases what load_exception_records handed out; NULL or a count of 0 or less
// does nothing.
void free_exception_records(ExceptionPolicyRecord* records, int count) noexcept;

}  // namespace pexar::lib
