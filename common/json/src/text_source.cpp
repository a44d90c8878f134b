/*
 * Implements the pull reader. TextSource walks text_ with pos_ as the count of bytes taken and
 * checks the syntax only as far as a caller asks, while depth_ counts open containers. kind()
 * looks at the next value without taking it; the read functions then parse scalars, object() and
 * array() drive open(), next_item() and member_key(), and capture() turns any value into a Value
 * by calling itself through them. ValueSource gives the same answers over a Value, and
 * value_to_i32 and value_to_u32 hold the integer range rules both share.
 */
#include <pexar/json/source.hpp>
#include <pexar/json/struct_reader.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include <pexar/proc/utf8.hpp>

namespace pexar::json {

namespace {

// The four JSON whitespace bytes; any other byte, a form feed included, is not skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point in one to four bytes chosen by its range: 0xE9 becomes 0xC3 (0xC0 | 0xE9 >>
// 6) then 0xA9 (0x80 | the low six bits).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Position TextSource::position_at(std::size_t consumed) const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = static_cast<uint32_t>(std::min(consumed, text_.size()) - line_start);
  return p;
}

ReadError TextSource::error(std::string message) const {
  return ReadError{std::move(message), position_at(pos_)};
}

// Counts the offending next byte as taken, so the error names that byte rather than the one before
// it.
ReadError TextSource::peek_error(std::string message) const {
  return ReadError{std::move(message), position_at(std::min(pos_ + 1, text_.size()))};
}

// Points at the end of the text, whatever was read so far.
ReadError TextSource::eof_error(std::string_view what) const {
  return ReadError{"EOF while parsing " + std::string(what), position_at(text_.size())};
}

void TextSource::skip_ws() {
  while (!at_end() && is_ws(text_[pos_])) ++pos_;
}

ReadResult<Kind> TextSource::kind() {
  skip_ws();
  if (at_end()) return unexpected(eof_error("a value"));
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: break;
  }
  if (text_[pos_] != '-' && !is_digit(text_[pos_])) return unexpected(peek_error("expected value"));
  // Decided by the number itself; look ahead without consuming.
  TextSource probe = *this;
  // The copy parses the whole number, so Int, UInt or Float is known and a malformed number
  // already fails here, while this source's pos_ stays on its first byte.
  auto v = probe.parse_number();
  if (!v) return unexpected(std::move(v).error());
  return v->kind;
}

// Takes the word byte by byte: "nulx" fails at the 'x', and running out of text is an end-of-input
// error.
ReadResult<void> TextSource::parse_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return unexpected(eof_error("a value"));
    if (text_[pos_] != c) return unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Called with pos_ on the opening quote; returns the decoded text with pos_ past the closing
// quote.
ReadResult<std::string> TextSource::parse_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    // A run of bytes that stand for themselves, taken at once.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[run]);
      // Stops at the bytes that need work: the closing quote, an escape, a control byte, or the
      // first byte of a multi-byte UTF-8 sequence.
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (at_end()) return unexpected(eof_error("a string"));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw bytes below 0x20 are refused; they may appear only as escapes.
    if (static_cast<unsigned char>(c) < 0x20) {
      return unexpected(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) return unexpected(eof_error("a string"));
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&]() -> ReadResult<uint32_t> {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              if (at_end()) return unexpected(eof_error("a string"));
              int h = hex_value(text_[pos_]);
              if (h < 0) return unexpected(peek_error("invalid escape"));
              ++pos_;
              v = (v << 4) | static_cast<uint32_t>(h);
            }
            return v;
          };
          auto first = hex4();
          if (!first) return unexpected(std::move(first).error());
          uint32_t cp = *first;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return unexpected(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return unexpected(error("unexpected end of hex escape"));
            pos_ += 2;
            auto second = hex4();
            if (!second) return unexpected(std::move(second).error());
            if (*second < 0xDC00 || *second > 0xDFFF)
              return unexpected(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return unexpected(error("invalid escape"));
      }
      continue;
    }
    // A byte of 0x80 or above must begin a whole valid UTF-8 sequence of n bytes, which is copied
    // unchanged.
    std::size_t n = proc::utf8_sequence_at(text_, pos_);
    if (n == 0) return unexpected(peek_error("invalid unicode code point"));
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

// Called on '-' or a digit. Scans the JSON number grammar first, then converts: a number with no
// fraction or exponent that fits 64 bits is an integer, anything else a Float.
ReadResult<Value> TextSource::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return unexpected(eof_error("a value"));
  if (!is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
  // A leading zero stands alone: "0" and "0.5" are read, "01" fails at its second digit.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  bool is_float = false;
  if (!at_end() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return unexpected(eof_error("a value"));
    if (!is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return unexpected(eof_error("a value"));
    if (!is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  std::string_view lexeme = text_.substr(start, pos_ - start);
  if (!is_float) {
    std::string_view digits = negative ? lexeme.substr(1) : lexeme;
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) return Value::of_uint(mag);
      // The magnitude may reach 2^63, so -9223372036854775808 is the lowest Int; 0 - mag wraps in
      // unsigned arithmetic and the cast gives the negative value. "-0" goes to of_int(0) and so
      // is not an Int.
      if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        return Value::of_int(mag == 0 ? 0 : static_cast<int64_t>(0 - mag));
      }
    }
    // Too large for 64 bits: a float, as far as it goes.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    bool tiny = false;
    // Any "e-" or "E-" in the lexeme marks underflow: "1e-400" becomes 0.0, while "1e400" has none
    // and fails.
    for (std::size_t i = 0; i < lexeme.size(); ++i)
      if ((lexeme[i] == 'e' || lexeme[i] == 'E') && i + 1 < lexeme.size() && lexeme[i + 1] == '-') tiny = true;
    if (!tiny) return unexpected(error("number out of range"));
    d = 0;
  } else if (ec != std::errc() || p != lexeme.data() + lexeme.size() || !std::isfinite(d)) {
    return unexpected(error("number out of range"));
  }
  Value v;
  v.kind = Kind::Float;
  v.float_value = d;
  // The lexeme is kept beside the double, e.g. "1.50" with 1.5.
  v.text = std::string(lexeme);
  return v;
}

// Reads one scalar as a Value; a bracket is handed to capture(), so a container that reaches here
// is still read whole.
ReadResult<Value> TextSource::parse_scalar() {
  skip_ws();
  if (at_end()) return unexpected(eof_error("a value"));
  switch (text_[pos_]) {
    case 'n': {
      if (auto r = parse_literal("null"); !r) return unexpected(std::move(r).error());
      return Value::null();
    }
    case 't':
    case 'f': {
      bool b = text_[pos_] == 't';
      if (auto r = parse_literal(b ? "true" : "false"); !r) return unexpected(std::move(r).error());
      return Value::of_bool(b);
    }
    case '"': {
      auto s = parse_string();
      if (!s) return unexpected(std::move(s).error());
      return Value::of_string(std::move(*s));
    }
    case '[':
    case '{': return capture();
    default: break;
  }
  if (text_[pos_] != '-' && !is_digit(text_[pos_])) return unexpected(peek_error("expected value"));
  return parse_number();
}

ReadResult<void> TextSource::open(char c) {
  skip_ws();
  if (at_end()) return unexpected(eof_error("a value"));
  if (text_[pos_] != c) return unexpected(peek_error(c == '{' ? "expected `{`" : "expected `[`"));
  ++pos_;
  // The depth rises after the bracket is taken, so the error points at that bracket: 127 nested
  // containers are read and the 128th fails. next_item() lowers it when the closing byte is taken.
  if (++depth_ > kMaxDepth) return unexpected(error("recursion limit exceeded"));
  return {};
}

// After '{' or '[' or a member/element: true when another one follows, false
// (with the closing byte taken) at the end of the container.
ReadResult<bool> TextSource::next_item(bool first, char close) {
  const bool object = close == '}';
  std::string_view what = object ? "an object" : "a list";
  skip_ws();
  if (at_end()) return unexpected(eof_error(what));
  char c = text_[pos_];
  // The closing byte is checked before any comma, so an empty container ends on the first call.
  if (c == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (c != ',') return unexpected(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (at_end()) return unexpected(eof_error(what));
    // After a comma another item is required: "[1,]" fails at the ']' as a trailing comma.
    if (text_[pos_] == close) return unexpected(peek_error("trailing comma"));
  }
  return true;
}

ReadResult<std::string> TextSource::member_key() {
  skip_ws();
  if (at_end()) return unexpected(eof_error("an object"));
  // A key follows the same string grammar as a value, so escapes in keys are decoded.
  if (text_[pos_] != '"') return unexpected(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return key;
  skip_ws();
  if (at_end()) return unexpected(eof_error("an object"));
  if (text_[pos_] != ':') return unexpected(peek_error("expected `:`"));
  ++pos_;
  return key;
}

// Builds the Value by calling itself for each member and element through object() and array(), so
// the nesting limit and syntax checks apply and members keep their order and repeated keys.
// Scalars go to parse_scalar().
ReadResult<Value> TextSource::capture() {
  skip_ws();
  const char first = at_end() ? '\0' : text_[pos_];
  if (first == '{') {
    Value v;
    v.kind = Kind::Object;
    auto r = object([&](std::string key, TextSource& src) -> ReadResult<void> {
      auto m = src.capture();
      if (!m) return unexpected(std::move(m).error());
      v.object.push_back(Member{std::move(key), std::move(*m)});
      return {};
    });
    if (!r) return unexpected(std::move(r).error());
    return v;
  }
  if (first == '[') {
    Value v;
    v.kind = Kind::Array;
    auto r = array([&](std::size_t, TextSource& src) -> ReadResult<void> {
      auto e = src.capture();
      if (!e) return unexpected(std::move(e).error());
      v.array.push_back(std::move(*e));
      return {};
    });
    if (!r) return unexpected(std::move(r).error());
    return v;
  }
  return parse_scalar();
}

// Passing over still parses the whole value, so a syntax fault inside a skipped value is reported
// in input order.
ReadResult<void> TextSource::skip() {
  auto v = capture();
  if (!v) return unexpected(std::move(v).error());
  return {};
}

// Names what was found. A container is not taken and the error points at its bracket; a scalar is
// taken and the error points at its last byte. If the value itself cannot be read, that syntax
// error is returned instead.
ReadError TextSource::invalid_type(std::string_view expected) {
  auto k = kind();
  if (!k) return std::move(k).error();
  if (*k == Kind::Array || *k == Kind::Object) {
    Value shape;
    shape.kind = *k;
    return peek_error(invalid_type_message(shape, expected));
  }
  auto v = parse_scalar();
  if (!v) return std::move(v).error();
  return error(invalid_type_message(*v, expected));
}

ReadResult<std::string> TextSource::read_string(std::string_view expected) {
  auto k = kind();
  if (!k) return unexpected(std::move(k).error());
  if (*k != Kind::String) return unexpected(invalid_type(expected));
  return parse_string();
}

ReadResult<bool> TextSource::read_bool(std::string_view expected) {
  auto k = kind();
  if (!k) return unexpected(std::move(k).error());
  if (*k != Kind::Bool) return unexpected(invalid_type(expected));
  auto v = parse_scalar();
  if (!v) return unexpected(std::move(v).error());
  return v->boolean;
}

namespace {
// The kind is checked before reading, so 1.0 or a string is an invalid type; an integer is then
// read and range-checked by check, whose error has no position and gets the one at the number's
// last byte.
template <class T, class Check>
ReadResult<T> read_integer(TextSource& src, std::string_view expected, Check check) {
  auto k = src.kind();
  if (!k) return unexpected(std::move(k).error());
  if (*k != Kind::Int && *k != Kind::UInt) return unexpected(src.invalid_type(expected));
  auto v = src.capture();
  if (!v) return unexpected(std::move(v).error());
  auto r = check(*v);
  if (!r) return unexpected(src.error(std::move(r).error().message));
  return *r;
}
}  // namespace

ReadResult<int32_t> TextSource::read_i32() { return read_integer<int32_t>(*this, "i32", value_to_i32); }
ReadResult<uint32_t> TextSource::read_u32() { return read_integer<uint32_t>(*this, "u32", value_to_u32); }

ReadResult<std::optional<std::string>> TextSource::read_optional_string() {
  auto k = kind();
  if (!k) return unexpected(std::move(k).error());
  // null is taken here; any other kind goes to read_string, which gives the invalid-type error for
  // it.
  if (*k == Kind::Null) {
    if (auto r = parse_literal("null"); !r) return unexpected(std::move(r).error());
    return std::optional<std::string>();
  }
  auto s = read_string();
  if (!s) return unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

// Called after the root value: any byte left that is not whitespace is an error pointing at that
// byte.
ReadResult<void> TextSource::finish() {
  skip_ws();
  if (!at_end()) return unexpected(peek_error("trailing characters"));
  return {};
}

// ---- ValueSource ----

ReadResult<std::string> ValueSource::read_string(std::string_view expected) {
  // Errors read from a Value carry no position.
  if (v_->kind != Kind::String) return unexpected(invalid_type(expected));
  return v_->text;
}
ReadResult<bool> ValueSource::read_bool(std::string_view expected) {
  if (v_->kind != Kind::Bool) return unexpected(invalid_type(expected));
  return v_->boolean;
}
ReadResult<int32_t> ValueSource::read_i32() { return value_to_i32(*v_); }
ReadResult<uint32_t> ValueSource::read_u32() { return value_to_u32(*v_); }
ReadResult<std::optional<std::string>> ValueSource::read_optional_string() {
  if (v_->kind == Kind::Null) return std::optional<std::string>();
  auto s = read_string();
  if (!s) return unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

// ---- shared ----

namespace {
std::string integer_text(const Value& v) {
  return v.kind == Kind::Int ? std::to_string(v.int_value) : std::to_string(v.uint_value);
}
}  // namespace

// An Int is always negative, so only its lower bound is checked. UInt 2147483648 fails with
// "invalid value: integer `2147483648`, expected i32"; a Float or a string gets the invalid-type
// message.
ReadResult<int32_t> value_to_i32(const Value& v) {
  if (v.kind == Kind::UInt && v.uint_value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return static_cast<int32_t>(v.uint_value);
  if (v.kind == Kind::Int && v.int_value >= std::numeric_limits<int32_t>::min())
    return static_cast<int32_t>(v.int_value);
  if (v.kind == Kind::Int || v.kind == Kind::UInt)
    return unexpected(ReadError{"invalid value: integer `" + integer_text(v) + "`, expected i32", {}});
  return unexpected(ReadError{invalid_type_message(v, "i32"), {}});
}

// Every Int is negative, so each one is an invalid value for u32, e.g. integer `-1`.
ReadResult<uint32_t> value_to_u32(const Value& v) {
  if (v.kind == Kind::UInt && v.uint_value <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(v.uint_value);
  if (v.kind == Kind::Int || v.kind == Kind::UInt)
    return unexpected(ReadError{"invalid value: integer `" + integer_text(v) + "`, expected u32", {}});
  return unexpected(ReadError{invalid_type_message(v, "u32"), {}});
}

// One field gives "with 1 element", any other count "with N elements".
std::string struct_length_text(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

}  // namespace pexar::json
