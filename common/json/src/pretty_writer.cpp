/*
 * Appends pretty JSON text to out_ as each call arrives, with no document in between. has_items_
 * holds one flag per open container, set once it has a member or element, and that flag chooses
 * the separator and indentation; after_key_ tells the next value that key() already placed it on
 * its line. Strings pass through quoted(), which escapes and checks UTF-8; the first bad string is
 * kept in error_, and finish() returns it instead of the text.
 */
#include <pexar/json/pretty_writer.hpp>

#include <charconv>

#include <nlohmann/json.hpp>

#include <pexar/proc/utf8.hpp>

namespace pexar::json {

namespace {

// nlohmann's text for a string it refuses to write.
Error utf8_error(std::string_view s) {
  // Dumps the string with nlohmann's strict handler only to catch its exception, so the message is
  // worded as nlohmann words it.
  try {
    (void)nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error::foreign(e.what());
  }
  return Error::foreign("invalid UTF-8");
}

// A byte written as it is: ASCII that needs no escape.
bool plain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

}  // namespace

// At the root there is no container and nothing is written. Otherwise a comma follows an earlier
// item, then a line break and two blanks per open level, so the second member of a top-level
// object is preceded by ",\n  ".
void PrettyWriter::next_item() {
  if (has_items_.empty()) return;
  out_ += has_items_.back() ? ",\n" : "\n";
  has_items_.back() = true;
  out_.append(2 * has_items_.size(), ' ');
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  next_item();  // an element of an array (or the root)
}

void PrettyWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

// An empty container gets no line break and reads "{}" or "[]"; otherwise the bracket starts a new
// line indented for the parent, counted after the pop.
void PrettyWriter::close(char bracket) {
  const bool items = has_items_.back();
  has_items_.pop_back();
  if (items) {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
  }
  out_ += bracket;
}

void PrettyWriter::begin_object() { open('{'); }
void PrettyWriter::end_object() { close('}'); }
void PrettyWriter::begin_array() { open('['); }
void PrettyWriter::end_array() { close(']'); }

PrettyWriter& PrettyWriter::key(std::string_view k) {
  next_item();
  quoted(k);
  out_ += ": ";
  after_key_ = true;
  return *this;
}

void PrettyWriter::string(std::string_view s) {
  before_value();
  quoted(s);
}

void PrettyWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void PrettyWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::quoted(std::string_view s) {
  out_ += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out_.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    i = run + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else if (const std::size_t n = proc::utf8_sequence_at(s, run); n > 0) {
          out_.append(s.data() + run, n);
          i = run + n;
        } else {
          if (!error_) error_ = utf8_error(s);
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

Result<std::string> PrettyWriter::finish() && {
  if (error_) return std::move(*error_);
  return std::move(out_);
}

}  // namespace pexar::json
