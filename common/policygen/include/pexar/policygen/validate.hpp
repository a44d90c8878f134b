// Checks for names and resource paths that end up in scene files and in
// generated policy text: they keep out characters that could break a policy
// line or reach other files.
#pragma once

#include <optional>
#include <string_view>

#include <pexar/error/error.hpp>

#include "pexar/policygen/log_sink.hpp"

namespace pexar::validate {

enum class NameRefusal {
  Empty,                // "name is empty"
  InjectionCharacters,  // ", #, LF, CR, backslash, NUL or /
  TraversalSequence,    // ".."
  InvalidCharacter,     // not a Unicode letter or digit, "_" or "-"
};

// The fixed text of a refusal ("name is empty", ...).
std::string_view name_refusal_text(NameRefusal refusal);

// Checks a user or box name. The tests run in the order of `NameRefusal`; the
// first that hits decides. Every refusal but the empty name writes a level-4
// "Security Warning: ..." line to `log`.
std::optional<NameRefusal> name_refusal(std::string_view name,
                                        policygen::LogSink& log = policygen::syslog_sink());

// The same check as an error value: a plain message with the refusal's text.
Result<void> validate_name(std::string_view name, policygen::LogSink& log = policygen::syslog_sink());

enum class PathRefusal {
  Empty,                // "resource path is empty"
  ForbiddenCharacters,  // TAB, LF, CR, blank, ", #, $, backslash, { or }
  ControlCharacters,    // any other character below 0x20, and 0x7F
  TraversalSequence,    // ".."
};

std::string_view path_refusal_text(PathRefusal refusal);

// Checks a resource path. The characters are tested one by one from the start
// and the first offending one decides between forbidden and control
// characters; ".." is tested after that. Logs nothing.
std::optional<PathRefusal> resource_path_refusal(std::string_view path);

// The same check as an error value: an InvalidParam SceneError with the
// refusal's text.
Result<void> validate_resource_path(std::string_view path);

}  // namespace pexar::validate
