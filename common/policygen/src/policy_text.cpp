#include "pexar/policygen/policy_text.hpp"

#include "unicode.hpp"

namespace pexar::policygen {

namespace {

// Copies `text` to `out`, replacing each character for which `map` gives a
// replacement. Runs of untouched characters are copied in one piece.
template <typename Map>
void append_mapped(std::string& out, std::string_view text, Map map) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement = map(text[i]);
    if (replacement.data() == nullptr) continue;
    out.append(text, start, i - start);
    out.append(replacement);
    start = i + 1;
  }
  out.append(text, start, std::string_view::npos);
}

std::string_view declaration_map(char c) {
  switch (c) {
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

std::string_view list_value_map(char c) {
  switch (c) {
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\n':
    case '\r': return " ";
    default: return {};
  }
}

std::string_view sanitize_map(char c) {
  switch (c) {
    case '\n':
    case '\r': return " ";
    case '"': return "\\\"";
    default: return {};
  }
}

}  // namespace

void append_declaration_escaped(std::string& out, std::string_view text) {
  append_mapped(out, text, declaration_map);
}

std::string declaration_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_declaration_escaped(out, text);
  return out;
}

void append_list_value_escaped(std::string& out, std::string_view text) {
  append_mapped(out, text, list_value_map);
}

std::string list_value_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_list_value_escaped(out, text);
  return out;
}

void append_sanitized(std::string& out, std::string_view text) {
  append_mapped(out, text, sanitize_map);
}

std::string sanitize_policy_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized(out, text);
  return out;
}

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
  if (values.empty()) {
    out.append(" = NULL");
    return;
  }
  out.append(" = ");
  bool first = true;
  for (const std::string& value : values) {
    if (!first) out.append(", ");
    first = false;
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
