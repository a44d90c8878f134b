// The one error value of pexar-scene.
//
// An Error is a chain of one or more layers, outermost first. Each layer has a
// display text; the last layer is the root cause. Layers are
//   - context texts added on the way out ("when saving policy"),
//   - SceneError values, the library's own error kinds with their C codes,
//   - plain messages made from a text,
//   - foreign errors: the texts of the operating system or of a library
//     (I/O, D-Bus, JSON, text conversion), possibly with causes of their own.
// Adding context never changes the layers below. Every internal operation
// returns Result<T> (a value or an Error); the C functions walk the chain to its
// root to pick their return code (see codes.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pexar/error/expected.hpp>

namespace pexar {

// The library's error kinds, in their fixed order (the C code table is indexed by it).
enum class SceneErrorKind : int {
  General = 0,
  InvalidParam = 1,
  LoadJsonFailed = 2,
  ModuleNotFound = 3,
  VariableNotFound = 4,
  ValueAreadyExists = 5,
  PolicyPathNotFound = 6,
  ValueNotExists = 7,
  CStrUtf8Error = 8,
  IoError = 9,
  DBusError = 10,
  DBusReplyFailure = 11,
  PermissionDenied = 12,
  NotSupportZorv = 13,
  ReadonlyFilesystem = 14,
  UnknownError = 15,
};
inline constexpr int kSceneErrorKindCount = 16;

// The kind's name as written in code ("ValueAreadyExists").
std::string_view scene_error_kind_name(SceneErrorKind kind);

// One SceneError value: its kind and its display text. Build it with the
// factories below; the display text never includes a cause.
struct SceneError {
  SceneErrorKind kind;
  std::string text;

  static SceneError general(std::string_view text);          // "Error: " + text
  static SceneError invalid_param(std::string_view text);    // "invalid parameter " + text
  static SceneError load_json_failed(std::string_view path, std::string_view err);
  static SceneError module_not_found(std::string_view module);
  static SceneError variable_not_found(std::string_view variable);
  static SceneError value_already_exists(std::string_view variable, std::string_view value);
  static SceneError policy_path_not_found(std::string_view path);
  static SceneError value_not_exists(std::string_view variable, std::string_view value);
  static SceneError dbus_reply_failure(std::string_view reply_text);
  static SceneError permission_denied();
  static SceneError not_support_zorv();
  static SceneError readonly_filesystem();
  static SceneError unknown_error();

  friend bool operator==(const SceneError&, const SceneError&) = default;
};

enum class ErrorLayerKind { Context, Scene, Message, Foreign };

struct ErrorLayer {
  ErrorLayerKind kind;
  std::string text;
  std::optional<SceneErrorKind> scene_kind;  // set for Scene layers only

  friend bool operator==(const ErrorLayer&, const ErrorLayer&) = default;
};

class Error {
 public:
  // A SceneError without a cause (every kind but the three wrapping ones).
  Error(SceneError e);  // NOLINT: implicit, so `return SceneError::...;` works

  // A plain message error: one layer, no cause.
  static Error message(std::string text);
  // A foreign error (operating system, library) with the library's own text.
  static Error foreign(std::string text);
  // An operating-system error: "<strerror text> (os error <n>)".
  static Error os(int errnum);
  // The wrapping SceneError kinds, which always carry the wrapped error below them.
  static Error cstr_utf8(Error cause);  // "invalid utf-8 cstr"
  static Error io(Error cause);         // "io error"
  static Error dbus(Error cause);       // "error when running dbus"

  // Adds an outer context text; the layers below stay as they are.
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;
  // Appends a further cause below the current root (a foreign error with causes of its own).
  Error& caused_by(Error below) &;
  Error&& caused_by(Error below) &&;

  // The outermost text.
  const std::string& message() const { return layers_.front().text; }
  // All layers, outermost first; never empty.
  const std::vector<ErrorLayer>& chain() const { return layers_; }
  const ErrorLayer& root() const { return layers_.back(); }
  // The root cause's SceneError kind, when the root is a SceneError.
  std::optional<SceneErrorKind> root_scene_kind() const;
  bool root_is(SceneErrorKind kind) const { return root_scene_kind() == kind; }

  // Message and causes joined by ": " on one line.
  std::string short_form() const;
  // The message; with causes, a blank line, "Caused by:" and one line per cause,
  // outermost first: indented by four blanks when there is one cause, numbered
  // from 0 (right-aligned in five columns, then ": ") when there are several.
  std::string long_form() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(ErrorLayer layer) { layers_.push_back(std::move(layer)); }
  std::vector<ErrorLayer> layers_;
};

template <class T = void>
using Result = Expected<T, Error>;

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

// Adds a context text to the error of a failed result; a success passes unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string text) {
  if (!r) std::move(r).error().context(std::move(text));
  return r;
}

}  // namespace pexar
