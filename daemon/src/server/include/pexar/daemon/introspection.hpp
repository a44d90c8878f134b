// The introspection documents of the service's object tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexar::daemon {

// The element of com.vardo.PexarScene, every line indented by `level` spaces
// (plus its own nesting) and ended by a line feed.
std::string interface_element(int level);

// The introspection document of `path`: the service object, or one of its parent
// nodes ("/", "/com", "/com/vardo"), which hold the object below them. Nothing for
// any other path.
std::optional<std::string> introspection_document(std::string_view path);

// True for the parent nodes of the service object.
bool is_parent_node(std::string_view path);

}  // namespace pexar::daemon
