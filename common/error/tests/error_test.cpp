/*
 * Tests the error layer. It checks each SceneError factory's kind, text and C code, and that the
 * code holds when contexts are added. It also checks the one-line text and root code of wrapped
 * chains, the long form's indented and numbered layouts, and that contexts leave lower layers
 * alone. Result's conversions from values and errors are tested too. Table-driven tests run each
 * case under SCOPED_TRACE so a failure names its case.
 */
#include <pexar/error/codes.hpp>
#include <pexar/error/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pexar {
namespace {

struct KindCase {
  SceneError error;
  SceneErrorKind kind;
  std::string text;
  int code;
};

// The three wrapping kinds have no factory here; the chain tests below cover them.
TEST(SceneErrorTest, EveryKindHasItsTextAndCode) {
  const std::vector<KindCase> cases = {
      {SceneError::general("root module not found"), SceneErrorKind::General,
       "Error: root module not found", -100},
      {SceneError::invalid_param("path"), SceneErrorKind::InvalidParam, "invalid parameter path", -1},
      {SceneError::load_json_failed("/etc/pexar-scene/policy_caller.json", "io error"),
       SceneErrorKind::LoadJsonFailed,
       "failed to load json from /etc/pexar-scene/policy_caller.json: io error", -100},
      {SceneError::module_not_found("exectl"), SceneErrorKind::ModuleNotFound,
       "Module exectl not found", -100},
      {SceneError::variable_not_found("box_list"), SceneErrorKind::VariableNotFound,
       "Variable box_list not found", -3},
      {SceneError::value_already_exists("V", "X"), SceneErrorKind::ValueAreadyExists,
       "value X already exists in V", -2},
      {SceneError::policy_path_not_found("P"), SceneErrorKind::PolicyPathNotFound,
       "Policy path P not found", -100},
      {SceneError::value_not_exists("V", "X"), SceneErrorKind::ValueNotExists,
       "value X not exists in V", -3},
      {SceneError::dbus_reply_failure("io error"), SceneErrorKind::DBusReplyFailure,
       "dbus replied an error message: io error", -100},
      {SceneError::permission_denied(), SceneErrorKind::PermissionDenied,
       "not authorized, permission denied", -4},
      {SceneError::not_support_zorv(), SceneErrorKind::NotSupportZorv,
       "zorv is disable or not support zorv", -5},
      {SceneError::readonly_filesystem(), SceneErrorKind::ReadonlyFilesystem, "readonly filesystem", -6},
      {SceneError::unknown_error(), SceneErrorKind::UnknownError, "unknown error", -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.text, c.text);
    Error e = c.error;
    EXPECT_EQ(e.chain().size(), 1u);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(root_cause_code(e), c.code);
    // Two contexts on top must not change the code, since only the root layer decides it.
    EXPECT_EQ(root_cause_code(Error(c.error).context("when saving policy").context("outer")), c.code);
  }
}

TEST(SceneErrorTest, CodeTableCoversAllSixteenKinds) {
  const int expected[kSceneErrorKindCount] = {-100, -1,   -100, -100, -3, -2, -100, -3,
                                              -100, -100, -100, -100, -4, -5, -6,   -100};
  // Casting each index back to the enum checks the table position by position, so a reordered kind
  // or code shows up at its index.
  for (int i = 0; i < kSceneErrorKindCount; ++i)
    EXPECT_EQ(scene_error_code(static_cast<SceneErrorKind>(i)), expected[i]) << i;
  EXPECT_EQ(scene_error_kind_name(SceneErrorKind::ValueAreadyExists), "ValueAreadyExists");
}

struct RootCase {
  const char* name;
  Error error;
  std::string line;
  int code;
};

TEST(ErrorChainTest, RootCauseDecidesTheCode) {
  // The utf-8, io and bus cases give 1 although their outer layers include a SceneError, because
  // the wrapping puts the foreign or os cause at the root.
  const std::vector<RootCase> cases = {
      {"reply failure under context",
       Error(SceneError::dbus_reply_failure("io error")).context("when call compile_init_policy"),
       "when call compile_init_policy: dbus replied an error message: io error", -100},
      {"load failure under context",
       Error(SceneError::load_json_failed("/etc/pexar-scene/policy_caller.json", "E"))
           .context("when loading policy"),
       "when loading policy: failed to load json from /etc/pexar-scene/policy_caller.json: E", -100},
      {"utf-8 wraps its cause", Error::cstr_utf8(Error::foreign("invalid utf-8 sequence of 1 bytes")),
       "invalid utf-8 cstr: invalid utf-8 sequence of 1 bytes", 1},
      {"io error wraps the os error", Error::io(Error::os(ENOENT)).context("when reading"),
       "when reading: io error: No such file or directory (os error 2)", 1},
      {"bus error under two contexts",
       Error::dbus(Error::foreign("org.freedesktop.DBus.Error.NoReply: timeout"))
           .context("when calling dbus method")
           .context("when saving policy"),
       "when saving policy: when calling dbus method: error when running dbus: "
       "org.freedesktop.DBus.Error.NoReply: timeout",
       1},
      {"plain message", Error::message("get module failed"), "get module failed", 1},
      {"scene error under context",
       Error(SceneError::module_not_found("exectl")).context("when saving policy"),
       "when saving policy: Module exectl not found", -100},
      {"permission denied alone", SceneError::permission_denied(), "not authorized, permission denied",
       -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_chain_line(c.error), c.line);
    EXPECT_EQ(c.error.short_form(), c.line);
    EXPECT_EQ(root_cause_code(c.error), c.code);
  }
}

TEST(ErrorChainTest, SceneErrorAboveTheRootPlaysNoPart) {
  // The IoError layer is at the front and the plain message is the root, so no root kind is found
  // and the code falls back to 1.
  Error e = Error::io(Error::message("disk on fire"));
  EXPECT_EQ(e.chain().front().scene_kind, SceneErrorKind::IoError);
  EXPECT_FALSE(e.root_scene_kind().has_value());
  EXPECT_EQ(root_cause_code(e), 1);
}

TEST(ErrorChainTest, LongForm) {
  EXPECT_EQ(Error::message("alone").long_form(), "alone");
  // With one cause there is no numbering: four blanks before the root text.
  EXPECT_EQ(Error::message("root").context("outer").long_form(),
            "outer\n\nCaused by:\n    root");
  // Layers, outermost first: the later context, the earlier one, then the os error as root; that
  // makes two causes, numbered 0 and 1.
  Error three = Error::os(EACCES)
                    .context("error when get system pid namespace")
                    .context("failed to load namespace info");
  EXPECT_EQ(three.long_form(),
            "failed to load namespace info\n\nCaused by:\n"
            "    0: error when get system pid namespace\n"
            "    1: Permission denied (os error 13)");
  EXPECT_EQ(three.short_form(),
            "failed to load namespace info: error when get system pid namespace: "
            "Permission denied (os error 13)");
  // A cause spanning several lines keeps its continuation lines under its text.
  EXPECT_EQ(Error::message("a\nb").context("top").long_form(), "top\n\nCaused by:\n    a\n    b");
}

TEST(ErrorChainTest, ContextNeverChangesTheLayersBelow) {
  // inner has two layers, E then deeper, and outer is a copy with c1 and then c2 put in front.
  Error inner = Error::foreign("E").caused_by(Error::message("deeper"));
  Error outer = inner;
  outer.context("c1").context("c2");
  ASSERT_EQ(outer.chain().size(), 4u);
  EXPECT_EQ(outer.chain()[0].kind, ErrorLayerKind::Context);
  EXPECT_EQ(outer.chain()[0].text, "c2");
  // Skipping the two contexts must leave exactly inner's layers, in order.
  EXPECT_EQ(std::vector<ErrorLayer>(outer.chain().begin() + 2, outer.chain().end()), inner.chain());
  EXPECT_EQ(outer.root().text, "deeper");
}

// Returns three different things into Result<int>: an Error, a SceneError turned into an Error,
// and a plain int. The error returns take the error constructor because int cannot be built from
// either error type.
Result<int> parse_positive(int v) {
  if (v < 0) return Error::message("negative");
  if (v == 0) return SceneError::invalid_param("zero");
  return v;
}

TEST(ResultTest, ValuesErrorsAndContext) {
  auto good = parse_positive(5);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  // with_context adds the text only to a failure; the good result above would pass through
  // unchanged.
  auto bad = with_context(parse_positive(-1), "when parsing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().short_form(), "when parsing: negative");
  // InvalidParam's -1 survives the added context.
  EXPECT_EQ(root_cause_code(with_context(parse_positive(0), "x").error()), -1);
  Result<std::string> text = std::string("ok");
  // value_or returns the held value; the fallback is used only on failure.
  EXPECT_EQ(text.value_or("no"), "ok");
  Result<void> done = ok();
  EXPECT_TRUE(done);
  // A SceneError becomes the Error of a Result<void> through Error's implicit constructor.
  Result<void> failed = SceneError::unknown_error();
  EXPECT_FALSE(failed);
}

TEST(ConversionTest, RootCauseGivesTheCode) {
  EXPECT_EQ(root_cause_code(Error(SceneError::permission_denied())), -4);
  // A Message root has no kind, hence 1.
  EXPECT_EQ(root_cause_code(Error::message("get module failed")), 1);
  EXPECT_EQ(root_cause_code(Error(SceneError::value_not_exists("v", "x")).context("c")), -3);
  EXPECT_EQ(error_chain_line(Error(SceneError::value_not_exists("v", "x")).context("c")), "c: value x not exists in v");
}

}  // namespace
}  // namespace pexar
