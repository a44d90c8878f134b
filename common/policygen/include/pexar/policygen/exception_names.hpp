// Exception variables of the filectl and taskctl modules: the variable name
// carries the protected resource, as "<module>_<hex of the resource's UTF-8
// bytes>", and the policy text names the file operations by fixed words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <pexar/error/error.hpp>

namespace pexar::policygen {

// The permission word of an exception operation code: 1 open, 2 write,
// 3 truncate, 4 setattr, 5 setxattr, 6 rename, 7 unlink, anything else read.
std::string_view exception_operation_name(uint8_t code);

enum class ExceptionNameError {
  InvalidHexString,  // "invalid hex string": the name is not two parts split at "_"
  OddLength,         // "Hex string length must be even"
  InvalidHexChar,    // "Invalid hex character"
  InvalidUtf8,       // "Invalid UTF-8 sequence"
};

std::string_view exception_name_error_text(ExceptionNameError error);

// The resource text encoded in an exception variable name, or why there is none.
std::variant<std::string, ExceptionNameError> decode_exception_var_name(std::string_view name);

// The resource of an exception variable whose rule the policy text can hold:
// the name decodes to a text that the resource path check accepts. Anything
// else fails with the reason (the decoding error's text, or the path check's
// InvalidParam). The generator writes no text for such a variable, and the
// exports refuse to store one, both by this function.
Result<std::string> exception_rule_resource(std::string_view name);

// The exception variable name of `resource` in the module `module_name`
// (lowercase hexadecimal, high digit first).
std::string encode_exception_var_name(std::string_view module_name, std::string_view resource);

}  // namespace pexar::policygen
