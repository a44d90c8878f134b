// The strict JSON reader's values and errors.
//
// A Value keeps what a JSON text says and nothing less: object members in their
// order with repeated keys kept (so a reader can refuse them), integers apart
// from floats (1.0 is a float), and the sign of an integer (Int is negative,
// UInt is zero or positive). Integers beyond 64 bits are floats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <pexar/error/error.hpp>
#include <pexar/error/expected.hpp>

namespace pexar::json {

// Line (from 1) and column (bytes into the line) of the last byte the reader took.
struct Position {
  uint32_t line = 1;
  uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// One error of the reader; documents read from nlohmann values carry no position.
struct ReadError {
  std::string message;
  std::optional<Position> position;

  // The message, and " at line L column C" when there is a position.
  std::string text() const;
  // The error as one foreign layer of the project's error value.
  Error to_error() const { return Error::foreign(text()); }
};

template <class T>
using ReadResult = Expected<T, ReadError>;

enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;    // Kind::Int (always negative)
  uint64_t uint_value = 0;  // Kind::UInt
  double float_value = 0;   // Kind::Float
  std::string text;         // Kind::String: the text; Kind::Float: the number as written
  std::vector<Value> array;
  std::vector<Member> object;

  static Value null();
  static Value of_bool(bool b);
  static Value of_int(int64_t v);  // negative values become Int, others UInt
  static Value of_uint(uint64_t v);
  static Value of_string(std::string s);

  // The first member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

inline Value Value::null() { return Value{}; }

// The description of a value in invalid-type errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& v);

// "invalid type: <found>, expected <expected>"
std::string invalid_type_message(const Value& found, std::string_view expected);

// Nesting of objects and arrays deeper than this is refused ("recursion limit exceeded").
inline constexpr int kMaxDepth = 127;

// Reads a whole JSON text: one value with only JSON whitespace around it.
ReadResult<Value> parse(std::string_view text);

// Conversions to and from nlohmann documents. to_nlohmann sorts keys and keeps the
// later of two equal keys (a plain nlohmann::json). from_nlohmann refuses nesting
// deeper than kMaxDepth.
nlohmann::json to_nlohmann(const Value& v);
ReadResult<Value> from_nlohmann(const nlohmann::json& j);

// A parsed document for the readers of parsed documents: the text is checked by
// the strict reader (syntax, nesting, byte-order mark, trailing text, with
// positions), then made a plain nlohmann::json.
ReadResult<nlohmann::json> parse_document(std::string_view text);

}  // namespace pexar::json
