// The state of one generation of a scene's policy text.
//
// The text is made of two lists of entries, the declarations and the rules; an
// entry may hold several lines, may begin or end with a line feed, and may be
// empty. The finished text is the non-empty declaration entries joined by line
// feeds, one line feed, then the non-empty rule entries joined by line feeds.
// The builder keeps each list as one growing text in that joined form, so no
// entry is stored or copied twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexar/policygen/changes.hpp"

namespace pexar::policygen {

// Writes the lines of one entry at the end of a text. The lines are joined by
// line feeds: each line but the first starts with one.
class EntryWriter {
 public:
  explicit EntryWriter(std::string& text) : text_(text) {}
  // Starts the next line and answers the text to append it to.
  std::string& new_line() {
    if (lines_++ != 0) text_.push_back('\n');
    return text_;
  }
  // Starts the next line made of the pieces.
  template <typename... Pieces>
  void line(Pieces&&... pieces) {
    std::string& out = new_line();
    (out.append(std::forward<Pieces>(pieces)), ...);
  }
  std::size_t line_count() const { return lines_; }

 private:
  std::string& text_;
  std::size_t lines_ = 0;
};

class PolicyTextBuilder {
 public:
  // `room`: a string whose capacity the text may use (its text is dropped).
  explicit PolicyTextBuilder(std::string scene, std::string room = {})
      : scene_(std::move(scene)), declarations_(std::move(room)) {
    declarations_.clear();
  }

  const std::string& scene() const { return scene_; }

  // Appends one entry; an empty entry vanishes.
  void add_declaration(std::string_view entry) { append_entry(declarations_, entry); }
  void add_rule(std::string_view entry) { append_entry(rules_, entry); }

  // Builds one entry in place: `write` is given an EntryWriter for the entry's
  // lines. An entry without any text vanishes like an empty entry.
  template <typename Write>
  void declaration_entry(Write&& write) {
    build_entry(declarations_, write);
  }
  template <typename Write>
  void rule_entry(Write&& write) {
    build_entry(rules_, write);
  }

  // The keys from the top-level module down to the module being generated.
  void enter_module(std::string_view key) {
    path_marks_.push_back(module_path_.size());
    module_path_.push_back(key);
  }
  void leave_module() {
    module_path_.resize(path_marks_.back());
    path_marks_.pop_back();
  }
  std::string_view current_module_key() const {
    return module_path_.empty() ? std::string_view{} : module_path_.back();
  }
  // The scene name, "_" and the key of the module being generated.
  std::string section_name() const;

  bool boxctl_enabled() const { return boxctl_enabled_; }
  void set_boxctl_enabled(bool enabled) { boxctl_enabled_ = enabled; }

  std::vector<DynVar>& dyn_vars() { return dyn_vars_; }
  const std::vector<DynVar>& dyn_vars() const { return dyn_vars_; }
  std::vector<SectionChanged>& section_changes() { return section_changes_; }
  const std::vector<SectionChanged>& section_changes() const { return section_changes_; }

  // Reserves room for a text of about this many bytes.
  void reserve(std::size_t declaration_bytes, std::size_t rule_bytes) {
    declarations_.reserve(declaration_bytes);
    rules_.reserve(rule_bytes);
  }

  // The finished policy text; the builder is left empty.
  std::string finish() &&;

 private:
  static void append_entry(std::string& list, std::string_view entry) {
    if (entry.empty()) return;
    if (!list.empty()) list.push_back('\n');
    list.append(entry);
  }

  template <typename Write>
  static void build_entry(std::string& list, Write& write) {
    const std::size_t before = list.size();
    if (before != 0) list.push_back('\n');
    const std::size_t start = list.size();
    EntryWriter writer(list);
    write(writer);
    if (list.size() == start) list.resize(before);
  }

  std::string scene_;
  std::vector<std::string_view> module_path_;
  std::vector<std::size_t> path_marks_;
  std::string declarations_;
  std::string rules_;
  std::vector<DynVar> dyn_vars_;
  std::vector<SectionChanged> section_changes_;
  bool boxctl_enabled_ = false;
};

// Joins the builder's entries into the policy text and releases the builder.
inline std::string finish_policy_text(PolicyTextBuilder&& builder) {
  return std::move(builder).finish();
}

}  // namespace pexar::policygen
