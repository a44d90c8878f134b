/*
 * Maps an exception variable's name to and from the resource path it protects. The encoder writes
 * the module name, one '_' and two lowercase hex digits per byte of the path. The decoder reverses
 * this and refuses a name with other than one '_', an odd digit count, a non-hex digit or bytes
 * that are not valid UTF-8. exception_rule_resource turns each refusal into an error message and
 * then requires the decoded path to pass resource-path validation. For example, module "filectl"
 * and path "/a" give "filectl_2f61", which decodes back to "/a".
 */
#include "pexar/policygen/exception_names.hpp"

#include <pexar/proc/utf8.hpp>

#include "pexar/policygen/validate.hpp"

namespace pexar::policygen {

namespace {

// Gives 0 to 15 for a hex digit in either case, and -1 for any other character, which the decoder
// reports as InvalidHexChar.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Code 0, and every code above 7, falls to the default and names read.
std::string_view exception_operation_name(uint8_t code) {
  switch (code) {
    case 1: return "open";
    case 2: return "write";
    case 3: return "truncate";
    case 4: return "setattr";
    case 5: return "setxattr";
    case 6: return "rename";
    case 7: return "unlink";
    default: return "read";
  }
}

std::string_view exception_name_error_text(ExceptionNameError error) {
  switch (error) {
    case ExceptionNameError::InvalidHexString: return "invalid hex string";
    case ExceptionNameError::OddLength: return "Hex string length must be even";
    case ExceptionNameError::InvalidHexChar: return "Invalid hex character";
    case ExceptionNameError::InvalidUtf8: return "Invalid UTF-8 sequence";
  }
  return "invalid hex string";
}

std::variant<std::string, ExceptionNameError> decode_exception_var_name(std::string_view name) {
  // Exactly one "_": split at every "_" must give two parts.
  const std::size_t split = name.find('_');
  // A module name that itself holds '_' yields a second underscore, so the encoder can write names
  // that this check refuses.
  if (split == std::string_view::npos || name.find('_', split + 1) != std::string_view::npos) {
    return ExceptionNameError::InvalidHexString;
  }
  const std::string_view hex = name.substr(split + 1);
  if (hex.size() % 2 != 0) return ExceptionNameError::OddLength;

  std::string decoded;
  decoded.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]);
    const int low = hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) return ExceptionNameError::InvalidHexChar;
    // The high digit fills the top four bits: "2f" gives (2 << 4) | 15 = 0x2f.
    decoded.push_back(static_cast<char>((high << 4) | low));
  }
  if (!proc::is_valid_utf8(decoded)) return ExceptionNameError::InvalidUtf8;
  return decoded;
}

Result<std::string> exception_rule_resource(std::string_view name) {
  auto decoded = decode_exception_var_name(name);
  if (const auto* error = std::get_if<ExceptionNameError>(&decoded))
    return Error::message(std::string(exception_name_error_text(*error)));
  std::string& resource = std::get<std::string>(decoded);
  // Only a decoded path that passes the resource-path check is returned; a failed check's error is
  // passed on as it is.
  if (auto valid = validate::validate_resource_path(resource); !valid) return std::move(valid).error();
  return std::move(resource);
}

std::string encode_exception_var_name(std::string_view module_name, std::string_view resource) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  name.reserve(module_name.size() + 1 + 2 * resource.size());
  name.append(module_name);
  name.push_back('_');
  for (char c : resource) {
    const auto byte = static_cast<unsigned char>(c);
    name.push_back(kDigits[byte >> 4]);
    name.push_back(kDigits[byte & 0x0F]);
  }
  return name;
}

}  // namespace pexar::policygen
