/*
 * Checks names and resource paths before they are written into policy text. name_refusal and
 * resource_path_refusal each return the first reason to refuse, or nothing. The *_refusal_text
 * functions map each reason to a fixed message, and validate_name and validate_resource_path wrap
 * that message in a Result. Name checks log a security warning through the given sink for every
 * refusal except an empty name; path checks log nothing.
 */
#include "pexar/policygen/validate.hpp"

#include <string>

#include "unicode.hpp"

namespace pexar::validate {

namespace {

// Names are scanned byte by byte. Every character here is ASCII, so no byte of a multi-byte UTF-8
// character can match. '/' is included, so no name can hold a path separator.
bool is_injection_character(char c) {
  switch (c) {
    case '"':
    case '#':
    case '\n':
    case '\r':
    case '\\':
    case '\0':
    case '/':
      return true;
    default:
      return false;
  }
}

// Tab, LF and CR are listed here as well as being control bytes. Because resource_path_refusal
// tests this set first, a path with a tab or newline is refused as ForbiddenCharacters, not
// ControlCharacters. '/' is not listed, so ordinary paths pass.
bool is_forbidden_path_character(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '#':
    case '$':
    case '\\':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The head ends with an opening quote; this closes it after the name, e.g. head "...in name: '"
// with name "a..b" gives "...in name: 'a..b'".
std::string quoted_name_warning(std::string_view head, std::string_view name) {
  std::string line;
  line.reserve(head.size() + name.size() + 1);
  line.append(head);
  line.append(name);
  line.push_back('\'');
  return line;
}

}  // namespace

std::string_view name_refusal_text(NameRefusal refusal) {
  switch (refusal) {
    case NameRefusal::Empty: return "name is empty";
    case NameRefusal::InjectionCharacters: return "name contains dangerous injection characters";
    case NameRefusal::TraversalSequence: return "name contains path traversal sequence";
    case NameRefusal::InvalidCharacter: return "name contains invalid character";
  }
  // Reached only for a value outside the four enumerators; it reuses the invalid-character text.
  return "name contains invalid character";
}

// The order of checks decides which refusal is reported. For "a..b", no byte is an injection
// character, so the ".." check refuses it as TraversalSequence. A name holding both '/' and ".."
// is reported as InjectionCharacters.
std::optional<NameRefusal> name_refusal(std::string_view name, policygen::LogSink& log) {
  if (name.empty()) return NameRefusal::Empty;

  for (char c : name) {
    if (is_injection_character(c)) {
      log.write(policygen::kLogError,
                quoted_name_warning(
                    "Security Warning: Detected dangerous injection characters in name: '", name));
      return NameRefusal::InjectionCharacters;
    }
  }

  if (name.find("..") != std::string_view::npos) {
    log.write(policygen::kLogError,
              quoted_name_warning("Security Warning: Detected path traversal sequence '..' in name: '",
                                  name));
    return NameRefusal::TraversalSequence;
  }

  std::size_t pos = 0;
  while (pos < name.size()) {
    // '_' and '-' are single ASCII bytes, so stepping one byte keeps pos on a code point boundary.
    if (name[pos] == '_' || name[pos] == '-') {
      ++pos;
      continue;
    }
    // This advances pos past the code point, or past the bad bytes of an ill-formed sequence. A
    // bad sequence gives a negative value, which the next check rejects and append_code_point
    // writes as U+FFFD.
    const int32_t c = policygen::detail::next_code_point(name, pos);
    if (!policygen::detail::is_unicode_letter_or_digit(c)) {
      std::string line = "Security Warning: Detected invalid character '";
      policygen::detail::append_code_point(line, c);
      line.append("' in name: '");
      line.append(name);
      line.push_back('\'');
      log.write(policygen::kLogError, line);
      return NameRefusal::InvalidCharacter;
    }
  }
  return std::nullopt;
}

std::string_view path_refusal_text(PathRefusal refusal) {
  switch (refusal) {
    case PathRefusal::Empty: return "resource path is empty";
    case PathRefusal::ForbiddenCharacters: return "resource path contains forbidden characters";
    case PathRefusal::ControlCharacters: return "resource path contains control characters";
    case PathRefusal::TraversalSequence: return "resource path contains traversal sequence";
  }
  return "resource path contains forbidden characters";
}

std::optional<PathRefusal> resource_path_refusal(std::string_view path) {
  if (path.empty()) return PathRefusal::Empty;
  // Every character tested here is ASCII, and the bytes of a multi-byte
  // UTF-8 character are all >= 0x80, so a walk over the bytes meets the
  // offending characters in the same order as a walk over the characters.
  for (char c : path) {
    // The forbidden set is tested before the control range, so tab, LF and CR get
    // ForbiddenCharacters.
    if (is_forbidden_path_character(c)) return PathRefusal::ForbiddenCharacters;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return PathRefusal::ControlCharacters;
  }
  // ".." is only tested after the whole byte scan, so "/srv/a b/.." is reported as forbidden
  // characters, not as traversal.
  if (path.find("..") != std::string_view::npos) return PathRefusal::TraversalSequence;
  return std::nullopt;
}

Result<void> validate_name(std::string_view name, policygen::LogSink& log) {
  if (auto refusal = name_refusal(name, log)) {
    // Only the refusal text reaches the Result. The detailed warning went to the log inside
    // name_refusal.
    return Error::message(std::string(name_refusal_text(*refusal)));
  }
  return ok();
}

Result<void> validate_resource_path(std::string_view path) {
  if (auto refusal = resource_path_refusal(path)) {
    // The exception tests see this error's message as "invalid parameter " followed by the refusal
    // text.
    return SceneError::invalid_param(path_refusal_text(*refusal));
  }
  return ok();
}

}  // namespace pexar::validate
