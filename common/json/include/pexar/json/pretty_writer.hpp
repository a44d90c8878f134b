// Writes JSON text in the pretty layout of the scene files straight into a string,
// without building a document first: two blanks per level, every member and
// element on its own line, ": " after a key, "{}" and "[]" for empty containers,
// UTF-8 as is with only '"', '\' and the control characters escaped, no final line
// break. This is byte for byte what nlohmann's dump(2) gives for the same values.
//
// Calls follow the document: inside an object key() comes before each value.
// A string that is not valid UTF-8 cannot be written; finish() then fails with
// nlohmann's message for the first such string (keys included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pexar/error/error.hpp>

namespace pexar::json {

class PrettyWriter {
 public:
  // Writes into `room`, whose text is dropped and whose capacity is used first.
  explicit PrettyWriter(std::string room = {}) : out_(std::move(room)) { out_.clear(); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; the value follows (w.key("a").integer(1)).
  PrettyWriter& key(std::string_view k);

  void string(std::string_view s);
  void integer(std::int64_t v);
  void boolean(bool b);
  void null();

  // Members or elements written by `body` between the brackets.
  template <class F>
  void object(F&& body) {
    begin_object();
    body();
    end_object();
  }
  template <class F>
  void array(F&& body) {
    begin_array();
    body();
    end_array();
  }

  // Room for a text of about this many bytes, so that it is not grown step by step.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // The text, or the error of the first string that could not be written.
  Result<std::string> finish() &&;

 private:
  void open(char bracket);
  void close(char bracket);
  void next_item();  // the separator and indentation before a member or element
  void before_value();
  void quoted(std::string_view s);

  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
  std::optional<Error> error_;
};

}  // namespace pexar::json
