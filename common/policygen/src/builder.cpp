/*
 * section_name gives "<scene>_<module key>", or "<scene>_" outside any module. finish moves the
 * declaration text into the result, then appends one line feed and the rules.
 */
#include "pexar/policygen/builder.hpp"

namespace pexar::policygen {

std::string PolicyTextBuilder::section_name() const {
  const std::string_view key = current_module_key();
  std::string name;
  name.reserve(scene_.size() + 1 + key.size());
  name.append(scene_);
  name.push_back('_');
  name.append(key);
  return name;
}

std::string PolicyTextBuilder::finish() && {
  std::string text = std::move(declarations_);
  text.reserve(text.size() + 1 + rules_.size());
  text.push_back('\n');
  text.append(rules_);
  rules_.clear();
  rules_.shrink_to_fit();
  dyn_vars_.clear();
  section_changes_.clear();
  return text;
}

}  // namespace pexar::policygen
