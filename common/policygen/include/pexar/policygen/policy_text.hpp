// Text pieces of the policy language built from single values: the three
// escapings, the policy-name test, variable references and the `string` and
// `strlist` declarations.
//
// Each escaping is defined as a chain of whole-text replacements applied in a
// fixed order (a backslash added by a later step is never doubled again). No
// replacement produces text that an earlier one would touch, so one pass that
// maps each character gives exactly the same result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pexar::policygen {

// Escaping of `string` declarations: \ -> \\, " -> \", LF -> \n, CR -> \r,
// TAB -> \t.
void append_declaration_escaped(std::string& out, std::string_view text);
std::string declaration_escape(std::string_view text);

// Escaping of `strlist` values and of func values put into rule lines:
// \ -> \\, " -> \", LF -> blank, CR -> blank.
void append_list_value_escaped(std::string& out, std::string_view text);
std::string list_value_escape(std::string_view text);

// The values of a func variable stand in its rule's func text list-value
// escaped and joined by this character, all between one pair of double quotes.
inline constexpr char kFuncValueSeparator = ',';

// Where the generator writes a list's values: each quoted in a `strlist`
// declaration, or joined in the func text of a rule.
enum class ListValuePlace { Declaration, FuncText };

// Whether the generator writes `text` so that the policy reads it back as
// `text`: false when it holds a byte that list-value escaping turns into a
// blank (a line feed or a carriage return), and in a func text also when it
// holds the separator, which would split it in two. The escaping and this
// check read one table. The generator writes such a value of a stored scene
// as the escaping says; the exports refuse to store one.
bool list_value_is_faithful(std::string_view text, ListValuePlace place);

// Makes a text safe for one line of a rule: LF -> blank, CR -> blank,
// " -> \". A backslash stays as it is.
void append_sanitized(std::string& out, std::string_view text);
std::string sanitize_policy_text(std::string_view text);

// Text for user, subject and object fields of generated rules (kid rules):
// \ -> \\, " -> \", LF -> blank, CR -> blank. The same mapping as the
// list-value escaping.
inline std::string escape_rule_text(std::string_view text) { return list_value_escape(text); }

// A valid policy name is not empty and holds only Unicode letters and digits
// (Alphabetic, Nd, Nl, No), "-", "." and "_".
bool is_valid_policy_name(std::string_view text);

// "*" stays "*", a valid policy name N becomes "$N"; anything else has no
// reference (the caller refuses the generation).
std::optional<std::string> format_var_ref(std::string_view text);
// Appends the reference and answers true, or appends nothing and answers false.
bool append_var_ref(std::string& out, std::string_view text);

// "string <name> = <value, declaration-escaped>" (no quotes around the value).
// The declaration named "module_name" is made by the generator itself: it
// always carries the scene name.
std::string string_declaration(std::string_view name, std::string_view value);

// "strlist <name> = NULL" for an empty list, else the values list-value
// escaped, each between double quotes, joined by ", ".
void append_strlist_declaration(std::string& out, std::string_view name,
                                std::span<const std::string> values);
std::string gen_strlist_declaration(std::string_view name, std::span<const std::string> values);

}  // namespace pexar::policygen
