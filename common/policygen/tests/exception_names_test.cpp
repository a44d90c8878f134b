/*
 * Tests the codec that turns a resource into a variable name: a prefix, one underscore, then the
 * lowercase hex of the resource's UTF-8 bytes. Decoding takes the part after the underscore. It
 * reports a missing or extra underscore, an odd length, a non-hex character, or bytes that are not
 * valid UTF-8. exception_rule_resource then runs the decoded text through the resource path check.
 * The tests also pin the error texts and the operation-name table.
 */
#include "pexar/policygen/exception_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace pexar::policygen {
namespace {

using Decoded = std::variant<std::string, ExceptionNameError>;

TEST(ExceptionVarName, Decode) {
  // Decoding accepts hex digits in either case; the prefix before the underscore can be any text,
  // as the "x_" case shows.
  EXPECT_EQ(decode_exception_var_name("filectl_2f746d70"), Decoded("/tmp"));
  EXPECT_EQ(decode_exception_var_name("taskctl_2F746D70"), Decoded("/tmp"));
  // An empty hex part decodes to an empty string. The empty resource is only refused later by
  // exception_rule_resource.
  EXPECT_EQ(decode_exception_var_name("filectl_"), Decoded(""));
  EXPECT_EQ(decode_exception_var_name("x_e59bbee78987"), Decoded("图片"));
  // Without an underscore, or with more than one, the name is refused as a whole before any hex is
  // read.
  EXPECT_EQ(decode_exception_var_name("filectl2f"), Decoded(ExceptionNameError::InvalidHexString));
  EXPECT_EQ(decode_exception_var_name("a_b_2f"), Decoded(ExceptionNameError::InvalidHexString));
  EXPECT_EQ(decode_exception_var_name("_2f_"), Decoded(ExceptionNameError::InvalidHexString));
  // Three hex digits cannot form whole bytes, so the odd length is reported rather than a
  // character error.
  EXPECT_EQ(decode_exception_var_name("filectl_2f7"), Decoded(ExceptionNameError::OddLength));
  EXPECT_EQ(decode_exception_var_name("filectl_zz"), Decoded(ExceptionNameError::InvalidHexChar));
  EXPECT_EQ(decode_exception_var_name("filectl_+f"), Decoded(ExceptionNameError::InvalidHexChar));
  // A two-byte character counts as two bytes and is no hex digit.
  EXPECT_EQ(decode_exception_var_name("filectl_é"), Decoded(ExceptionNameError::InvalidHexChar));
  // The hex is well formed, but the single byte it gives is not valid UTF-8 on its own.
  EXPECT_EQ(decode_exception_var_name("filectl_ff"), Decoded(ExceptionNameError::InvalidUtf8));
  // An encoded surrogate (ED A0 80) and an overlong slash (C0 AF) are not UTF-8.
  EXPECT_EQ(decode_exception_var_name("filectl_eda080"), Decoded(ExceptionNameError::InvalidUtf8));
  EXPECT_EQ(decode_exception_var_name("filectl_c0af"), Decoded(ExceptionNameError::InvalidUtf8));
}

TEST(ExceptionVarName, ErrorTexts) {
  EXPECT_EQ(exception_name_error_text(ExceptionNameError::InvalidHexString), "invalid hex string");
  EXPECT_EQ(exception_name_error_text(ExceptionNameError::OddLength), "Hex string length must be even");
  EXPECT_EQ(exception_name_error_text(ExceptionNameError::InvalidHexChar), "Invalid hex character");
  EXPECT_EQ(exception_name_error_text(ExceptionNameError::InvalidUtf8), "Invalid UTF-8 sequence");
}

TEST(ExceptionVarName, EncodeIsLowercaseAndRoundTrips) {
  EXPECT_EQ(encode_exception_var_name("filectl", "/tmp"), "filectl_2f746d70");
  const std::string resource = "/srv/图片/*";
  const std::string name = encode_exception_var_name("taskctl", resource);
  // The encoder writes lowercase hex only, so no uppercase digit appears.
  EXPECT_EQ(name.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(decode_exception_var_name(name), Decoded(resource));
}

// The one check of an exception's resource, for the generator and the exports.
TEST(ExceptionRuleResource, OnlyResourcesThePolicyTextCanHold) {
  auto resource = [](std::string_view text) {
    // Each resource goes through a real encoded name, so the whole path from name to checked
    // resource is exercised.
    auto r = exception_rule_resource(encode_exception_var_name("filectl", text));
    // Folding both outcomes into one string lets one EXPECT_EQ check either the resource or the
    // error message.
    return r ? "ok " + *r : r.error().message();
  };
  EXPECT_EQ(resource("/srv/图片/*"), "ok /srv/图片/*");
  EXPECT_EQ(resource("pkg-a"), "ok pkg-a");
  const char* forbidden[] = {"/srv/my data", "/srv/a\tb", "/srv/a\"b", "/srv/a#b", "/srv/a$b",
                             "/srv/a\\b",  "/srv/a{b",   "/srv/a}b", "/srv/a\nb"};
  for (const char* text : forbidden)
    EXPECT_EQ(resource(text), "invalid parameter resource path contains forbidden characters") << text;
  // The literal is split so that "b" is not read as part of the \x escape.
  EXPECT_EQ(resource("/srv/a\x01" "b"), "invalid parameter resource path contains control characters");
  EXPECT_EQ(resource("/srv/a\x7f"), "invalid parameter resource path contains control characters");
  EXPECT_EQ(resource("/srv/../etc"), "invalid parameter resource path contains traversal sequence");
  EXPECT_EQ(resource(""), "invalid parameter resource path is empty");
  auto named = [](std::string_view name) {
    // A raw name is passed in, so decode errors surface with their own text and without the
    // "invalid parameter" prefix.
    auto r = exception_rule_resource(name);
    return r ? "ok " + *r : r.error().message();
  };
  EXPECT_EQ(named("filectl_2f7"), "Hex string length must be even");
  EXPECT_EQ(named("filectl_ff"), "Invalid UTF-8 sequence");
}

TEST(ExceptionOperationName, Words) {
  const char* expected[] = {"read", "open", "write", "truncate", "setattr", "setxattr", "rename", "unlink"};
  // Codes 0 to 7 map, in order, to the eight words.
  for (int code = 0; code < 8; ++code) {
    EXPECT_EQ(exception_operation_name(static_cast<uint8_t>(code)), expected[code]);
  }
  // Codes past the table fall back to "read".
  EXPECT_EQ(exception_operation_name(8), "read");
  EXPECT_EQ(exception_operation_name(255), "read");
}

}  // namespace
}  // namespace pexar::policygen
