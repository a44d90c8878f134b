/*
 * Escapes and formats text for the policy language. Three compile-time tables decide per byte what
 * replaces it. Declarations escape backslash, quote and the whitespace controls. List values
 * escape backslash and quote but turn line breaks into blanks. Sanitized text turns line breaks
 * into blanks and escapes quotes. The declaration helpers build string and strlist lines from
 * these, and variable references check a name against the policy name rule before writing it with
 * a leading '$'.
 */
#include "pexar/policygen/policy_text.hpp"

#include <array>

#include "unicode.hpp"

namespace pexar::policygen {

namespace {

// The replacement of each byte under one escaping; an empty entry keeps the byte.
// A lossy replacement cannot be told apart from a byte of the text when the
// value is read back.
struct EscapeTable {
  std::array<std::string_view, 256> replacement{};
  // Only bytes marked here are replaced; all other bytes are copied as they are.
  std::array<bool, 256> special{};
  // Read by list_value_is_faithful to tell whether escaping a list value loses information.
  std::array<bool, 256> lossy{};

  constexpr void set(char c, std::string_view with) {
    const auto byte = static_cast<unsigned char>(c);
    replacement[byte] = with;
    special[byte] = true;
  }
  constexpr void set_lossy(char c, std::string_view with) {
    set(c, with);
    lossy[static_cast<unsigned char>(c)] = true;
  }
};

constexpr EscapeTable make_declaration_table() {
  EscapeTable t;
  t.set('\\', "\\\\");
  t.set('"', "\\\"");
  t.set('\n', "\\n");
  t.set('\r', "\\r");
  t.set('\t', "\\t");
  return t;
}

constexpr EscapeTable make_list_value_table() {
  EscapeTable t;
  t.set('\\', "\\\\");
  t.set('"', "\\\"");
  t.set_lossy('\n', " ");
  t.set_lossy('\r', " ");
  return t;
}

constexpr EscapeTable make_sanitize_table() {
  EscapeTable t;
  t.set_lossy('\n', " ");
  t.set_lossy('\r', " ");
  t.set('"', "\\\"");
  return t;
}

constexpr EscapeTable kDeclarationTable = make_declaration_table();
constexpr EscapeTable kListValueTable = make_list_value_table();
constexpr EscapeTable kSanitizeTable = make_sanitize_table();

// Copies `text` to `out`, replacing each byte that the table names. Runs of
// untouched bytes are copied in one piece.
void append_mapped(std::string& out, std::string_view text, const EscapeTable& table) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!table.special[byte]) continue;
    // Example under the list-value table: for a"b, the run a is copied, the quote becomes \" and
    // start moves to 2, and the final append copies b.
    out.append(text, start, i - start);
    out.append(table.replacement[byte]);
    start = i + 1;
  }
  out.append(text, start, std::string_view::npos);
}

}  // namespace

void append_declaration_escaped(std::string& out, std::string_view text) {
  append_mapped(out, text, kDeclarationTable);
}

std::string declaration_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_declaration_escaped(out, text);
  return out;
}

void append_list_value_escaped(std::string& out, std::string_view text) {
  append_mapped(out, text, kListValueTable);
}

std::string list_value_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_list_value_escaped(out, text);
  return out;
}

// Returns false when escaping would change the value beyond recovery: a line break, which becomes
// a blank, or, in func text, the separator that joins func values.
bool list_value_is_faithful(std::string_view text, ListValuePlace place) {
  for (const char c : text) {
    if (kListValueTable.lossy[static_cast<unsigned char>(c)]) return false;
    if (place == ListValuePlace::FuncText && c == kFuncValueSeparator) return false;
  }
  return true;
}

void append_sanitized(std::string& out, std::string_view text) {
  append_mapped(out, text, kSanitizeTable);
}

std::string sanitize_policy_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized(out, text);
  return out;
}

// Accepts a non-empty name made of '-', '.', '_' and Unicode letters or digits; every other byte
// is read as the start of a code point.
bool is_valid_policy_name(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char byte = text[pos];
    if (byte == '-' || byte == '.' || byte == '_') {
      ++pos;
      continue;
    }
    if (!detail::is_unicode_letter_or_digit(detail::next_code_point(text, pos))) return false;
  }
  return true;
}

bool append_var_ref(std::string& out, std::string_view text) {
  // A lone '*' stands for any value and is written bare. Any other text must be a valid name and
  // becomes $name, so "users" gives "$users".
  if (text == "*") {
    out.push_back('*');
    return true;
  }
  if (!is_valid_policy_name(text)) return false;
  out.push_back('$');
  out.append(text);
  return true;
}

std::optional<std::string> format_var_ref(std::string_view text) {
  std::string out;
  if (!append_var_ref(out, text)) return std::nullopt;
  return out;
}

std::string string_declaration(std::string_view name, std::string_view value) {
  std::string out = "string ";
  out.append(name);
  out.append(" = ");
  append_declaration_escaped(out, value);
  return out;
}

void append_strlist_declaration(std::string& out, std::string_view name,
                                std::span<const std::string> values) {
  out.append("strlist ");
  out.append(name);
  // An empty list is declared as NULL, e.g. strlist x = NULL.
  if (values.empty()) {
    out.append(" = NULL");
    return;
  }
  out.append(" = ");
  bool first = true;
  for (const std::string& value : values) {
    if (!first) out.append(", ");
    first = false;
    // Each value is quoted and escaped; for example, values a and b"c give strlist n = "a",
    // "b\"c".
    out.push_back('"');
    append_list_value_escaped(out, value);
    out.push_back('"');
  }
}

std::string gen_strlist_declaration(std::string_view name, std::span<const std::string> values) {
  std::string out;
  append_strlist_declaration(out, name, values);
  return out;
}

}  // namespace pexar::policygen
