/*
 * Builds and renders the layered errors. Each SceneError factory joins a fixed text with its
 * arguments into one Scene layer, and the three wrapping kinds put such a layer on top of the
 * cause's layers. context inserts a layer at the front and caused_by appends layers at the back,
 * so the root is always the last layer, the one root_scene_kind and the code lookup read.
 * short_form and long_form walk the layers outermost first.
 */
#include <pexar/error/error.hpp>

#include <cstring>
#include <string>

namespace pexar {

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

SceneError make(SceneErrorKind kind, std::string text) { return SceneError{kind, std::move(text)}; }

// Appends `text` to `out`, indenting every line after the first by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string_view scene_error_kind_name(SceneErrorKind kind) {
  static constexpr std::string_view names[kSceneErrorKindCount] = {
      "General",          "InvalidParam",     "LoadJsonFailed",    "ModuleNotFound",
      "VariableNotFound", "ValueAreadyExists", "PolicyPathNotFound", "ValueNotExists",
      "CStrUtf8Error",    "IoError",          "DBusError",         "DBusReplyFailure",
      "PermissionDenied", "NotSupportZorv",   "ReadonlyFilesystem", "UnknownError"};
  auto i = static_cast<int>(kind);
  // A value outside the sixteen kinds, which only a cast can produce, reads "Unknown".
  return i >= 0 && i < kSceneErrorKindCount ? names[i] : std::string_view("Unknown");
}

SceneError SceneError::general(std::string_view text) {
  return make(SceneErrorKind::General, concat({"Error: ", text}));
}
SceneError SceneError::invalid_param(std::string_view text) {
  return make(SceneErrorKind::InvalidParam, concat({"invalid parameter ", text}));
}
SceneError SceneError::load_json_failed(std::string_view path, std::string_view err) {
  return make(SceneErrorKind::LoadJsonFailed, concat({"failed to load json from ", path, ": ", err}));
}
SceneError SceneError::module_not_found(std::string_view module) {
  return make(SceneErrorKind::ModuleNotFound, concat({"Module ", module, " not found"}));
}
SceneError SceneError::variable_not_found(std::string_view variable) {
  return make(SceneErrorKind::VariableNotFound, concat({"Variable ", variable, " not found"}));
}
SceneError SceneError::value_already_exists(std::string_view variable, std::string_view value) {
  return make(SceneErrorKind::ValueAreadyExists,
              concat({"value ", value, " already exists in ", variable}));
}
SceneError SceneError::policy_path_not_found(std::string_view path) {
  return make(SceneErrorKind::PolicyPathNotFound, concat({"Policy path ", path, " not found"}));
}
SceneError SceneError::value_not_exists(std::string_view variable, std::string_view value) {
  return make(SceneErrorKind::ValueNotExists, concat({"value ", value, " not exists in ", variable}));
}
SceneError SceneError::dbus_reply_failure(std::string_view reply_text) {
  return make(SceneErrorKind::DBusReplyFailure,
              concat({"dbus replied an error message: ", reply_text}));
}
SceneError SceneError::permission_denied() {
  return make(SceneErrorKind::PermissionDenied, "not authorized, permission denied");
}
SceneError SceneError::not_support_zorv() {
  return make(SceneErrorKind::NotSupportZorv, "zorv is disable or not support zorv");
}
SceneError SceneError::readonly_filesystem() {
  return make(SceneErrorKind::ReadonlyFilesystem, "readonly filesystem");
}
SceneError SceneError::unknown_error() { return make(SceneErrorKind::UnknownError, "unknown error"); }

Error::Error(SceneError e)
    : Error(ErrorLayer{ErrorLayerKind::Scene, std::move(e.text), e.kind}) {}

Error Error::message(std::string text) {
  return Error(ErrorLayer{ErrorLayerKind::Message, std::move(text), std::nullopt});
}

Error Error::foreign(std::string text) {
  return Error(ErrorLayer{ErrorLayerKind::Foreign, std::move(text), std::nullopt});
}

Error Error::os(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // For ENOENT this gives "No such file or directory (os error 2)", as the tests expect.
  return foreign(concat({text, " (os error ", std::to_string(errnum), ")"}));
}

namespace {
// The Scene layer comes first and the cause's layers follow, so the root stays the cause's root:
// io(os(ENOENT)) has root code 1, not the IoError code.
Error wrapping(SceneErrorKind kind, std::string_view text, Error cause) {
  Error e(SceneError{kind, std::string(text)});
  e.caused_by(std::move(cause));
  return e;
}
}  // namespace

Error Error::cstr_utf8(Error cause) {
  return wrapping(SceneErrorKind::CStrUtf8Error, "invalid utf-8 cstr", std::move(cause));
}
Error Error::io(Error cause) { return wrapping(SceneErrorKind::IoError, "io error", std::move(cause)); }
Error Error::dbus(Error cause) {
  return wrapping(SceneErrorKind::DBusError, "error when running dbus", std::move(cause));
}

Error& Error::context(std::string text) & {
  // Inserting at the front shifts the other layers but leaves their order and contents unchanged.
  layers_.insert(layers_.begin(), ErrorLayer{ErrorLayerKind::Context, std::move(text), std::nullopt});
  return *this;
}
// The rvalue overloads let a chain such as Error(...).context("a").context("b") keep moving one
// temporary.
Error&& Error::context(std::string text) && { return std::move(context(std::move(text))); }

Error& Error::caused_by(Error below) & {
  // Each layer of below is moved behind the current root, so the root becomes below's root; the
  // moved-from below is then destroyed.
  for (auto& l : below.layers_) layers_.push_back(std::move(l));
  return *this;
}
Error&& Error::caused_by(Error below) && { return std::move(caused_by(std::move(below))); }

std::optional<SceneErrorKind> Error::root_scene_kind() const {
  const auto& r = root();
  // A Scene layer above the root does not count: io(message("x")) has an IoError front layer but
  // no root kind.
  return r.kind == ErrorLayerKind::Scene ? r.scene_kind : std::nullopt;
}

std::string Error::short_form() const {
  std::string s;
  for (size_t i = 0; i < layers_.size(); ++i) {
    // Layers "c", "b", "a" give "c: b: a"; a single layer gives its text alone.
    if (i) s += ": ";
    s += layers_[i].text;
  }
  return s;
}

std::string Error::long_form() const {
  std::string s = layers_.front().text;
  if (layers_.size() == 1) return s;
  s += "\n\nCaused by:";
  // Two layers print the single cause indented by four blanks; three or more number the causes
  // from 0.
  const bool numbered = layers_.size() > 2;
  for (size_t i = 1; i < layers_.size(); ++i) {
    s += '\n';
    if (numbered) {
      std::string n = std::to_string(i - 1);
      // Pads the number to five columns, so "0" becomes "    0", then ": ", seven columns in all.
      // That is why continuation lines get seven blanks. Numbers of five or more digits get no
      // padding.
      s.append(n.size() < 5 ? 5 - n.size() : 0, ' ');
      s += n;
      s += ": ";
      append_indented(s, layers_[i].text, "       ");
    } else {
      s += "    ";
      append_indented(s, layers_[i].text, "    ");
    }
  }
  return s;
}

}  // namespace pexar
