// Sources the record readers pull values from.
//
// Why a reader of our own: the scene and caller-policy files must be read with
// rules a DOM parser does not give. A key twice in one record is an error, every
// error of the text reader names its line and column, nesting stops at 127
// levels, a byte-order mark fails, integers and floats stay apart (1.0 is not an
// integer), a record may be given as an array of its field values, and the first
// fault in input order decides the error. nlohmann's DOM keeps one value per key
// and no positions; its SAX interface gives neither positions per value nor a
// way to read records while the text streams. So TextSource is a small
// pull reader over the text: the record readers ask for "an object", "a string",
// "an i32" at the current position and the reader checks the syntax as it goes,
// which keeps the input order of faults and knows the position of each. Values
// that must be looked at more than once (a device enumeration in its several
// spellings, a variable's value whose tag does not come first) are buffered into
// a json::Value with capture(); a reader that wants to try a form straight from
// the text copies the source first and goes back to the copy when it fails.
//
// ValueSource offers the same interface over a buffered Value (no positions);
// the readers of parsed documents use it on a Value made from nlohmann::json.
// Record readers are written once as templates over either source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pexar/json/value.hpp>

namespace pexar::json {

class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // The kind of the next value (whitespace skipped); syntax errors for a byte that
  // starts no value and for the end of the input.
  ReadResult<Kind> kind();

  ReadResult<std::string> read_string(std::string_view expected = "a string");
  ReadResult<bool> read_bool(std::string_view expected = "a boolean");
  ReadResult<int32_t> read_i32();
  ReadResult<uint32_t> read_u32();
  // A string or null.
  ReadResult<std::optional<std::string>> read_optional_string();
  // Passes over one well-formed value.
  ReadResult<void> skip();
  // Buffers one value.
  ReadResult<Value> capture();

  // Reads an object: on_member(std::string key, TextSource& value) must consume the
  // member's value. The current value must be an object (the caller checks kind()).
  template <class F>
  ReadResult<void> object(F&& on_member);
  // Reads an array: on_element(std::size_t index, TextSource& element).
  template <class F>
  ReadResult<void> array(F&& on_element);

  // An error at the current position.
  ReadError error(std::string message) const;
  // "invalid type: <found>, expected <expected>", consuming a scalar value.
  ReadError invalid_type(std::string_view expected);

  // Only whitespace may follow the root value ("trailing characters").
  ReadResult<void> finish();

  Position position() const { return position_at(pos_); }

 private:
  Position position_at(std::size_t consumed) const;
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  ReadError peek_error(std::string message) const;  // points at the next byte
  ReadError eof_error(std::string_view what) const;
  ReadResult<void> open(char c);     // takes '{' or '[' and checks the nesting limit
  ReadResult<bool> next_item(bool first, char close);  // true when another member/element follows
  ReadResult<std::string> member_key();
  ReadResult<std::string> parse_string();     // at '"'
  ReadResult<Value> parse_number();
  ReadResult<void> parse_literal(std::string_view word);
  ReadResult<Value> parse_scalar();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

class ValueSource {
 public:
  explicit ValueSource(const Value& v) : v_(&v) {}

  ReadResult<Kind> kind() { return v_->kind; }
  ReadResult<std::string> read_string(std::string_view expected = "a string");
  ReadResult<bool> read_bool(std::string_view expected = "a boolean");
  ReadResult<int32_t> read_i32();
  ReadResult<uint32_t> read_u32();
  ReadResult<std::optional<std::string>> read_optional_string();
  ReadResult<void> skip() { return {}; }
  ReadResult<Value> capture() { return *v_; }
  // The value itself, for readers that look at it more than once.
  const Value& value() const { return *v_; }

  template <class F>
  ReadResult<void> object(F&& on_member) {
    for (const auto& m : v_->object) {
      ValueSource sub(m.value);
      if (auto r = on_member(std::string(m.key), sub); !r) return r;
    }
    return {};
  }
  template <class F>
  ReadResult<void> array(F&& on_element) {
    for (std::size_t i = 0; i < v_->array.size(); ++i) {
      ValueSource sub(v_->array[i]);
      if (auto r = on_element(i, sub); !r) return r;
    }
    return {};
  }

  ReadError error(std::string message) const { return ReadError{std::move(message), std::nullopt}; }
  ReadError invalid_type(std::string_view expected) const {
    return error(invalid_type_message(*v_, expected));
  }

 private:
  const Value* v_;
};

// Integer checks shared by both sources: a Value of kind Int/UInt in range, else
// "invalid type" (not an integer) or "invalid value: integer `N`, expected i32".
ReadResult<int32_t> value_to_i32(const Value& v);
ReadResult<uint32_t> value_to_u32(const Value& v);

template <class F>
ReadResult<void> TextSource::object(F&& on_member) {
  if (auto r = open('{'); !r) return r;
  for (bool first = true;; first = false) {
    auto more = next_item(first, '}');
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    auto key = member_key();
    if (!key) return unexpected(std::move(key).error());
    if (auto r = on_member(std::move(*key), *this); !r) return r;
  }
  return {};
}

template <class F>
ReadResult<void> TextSource::array(F&& on_element) {
  if (auto r = open('['); !r) return r;
  for (std::size_t i = 0;; ++i) {
    auto more = next_item(i == 0, ']');
    if (!more) return unexpected(std::move(more).error());
    if (!*more) break;
    if (auto r = on_element(i, *this); !r) return r;
  }
  return {};
}

}  // namespace pexar::json
