/*
 * Builds the XML introspection documents as text, one indented line at a time. A document for the
 * object or a parent node opens with the doctype and a root node. node_contents then recurses from
 * the given path down the single chain of names to the object path, giving each node on the way
 * the three standard interfaces. At the object it adds the service interface, built from the
 * method table in table order. Paths outside that chain get no document.
 */
#include "pexar/daemon/introspection.hpp"

#include <pexar/bus/bus.hpp>

#include "pexar/daemon/methods.hpp"

namespace pexar::daemon {
namespace {

// Indents by `indent` spaces and ends with a line feed; nesting shows only through the indent
// values the callers pass.
void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += text;
  out += '\n';
}

// The standard interfaces every node carries.
void standard_interfaces(std::string& out, int l) {
  // Method and signal elements sit two spaces in from their interface, and their arguments four.
  const int m = l + 2, a = l + 4;
  line(out, l, R"(<interface name="org.freedesktop.DBus.Peer">)");
  line(out, m, R"(<method name="Ping">)");
  line(out, m, "</method>");
  line(out, m, R"(<method name="GetMachineId">)");
  line(out, a, R"(<arg type="s" name="machine_uuid" direction="out"/>)");
  line(out, m, "</method>");
  line(out, l, "</interface>");
  line(out, l, R"(<interface name="org.freedesktop.DBus.Introspectable">)");
  line(out, m, R"(<method name="Introspect">)");
  line(out, a, R"(<arg type="s" name="xml_data" direction="out"/>)");
  line(out, m, "</method>");
  line(out, l, "</interface>");
  line(out, l, R"(<interface name="org.freedesktop.DBus.Properties">)");
  line(out, m, R"(<method name="Get">)");
  line(out, a, R"(<arg type="s" name="interface_name" direction="in"/>)");
  line(out, a, R"(<arg type="s" name="property_name" direction="in"/>)");
  line(out, a, R"(<arg type="v" name="value" direction="out"/>)");
  line(out, m, "</method>");
  line(out, m, R"(<method name="GetAll">)");
  line(out, a, R"(<arg type="s" name="interface_name" direction="in"/>)");
  line(out, a, R"(<arg type="a{sv}" name="props" direction="out"/>)");
  line(out, m, "</method>");
  line(out, m, R"(<method name="Set">)");
  line(out, a, R"(<arg type="s" name="interface_name" direction="in"/>)");
  line(out, a, R"(<arg type="s" name="property_name" direction="in"/>)");
  line(out, a, R"(<arg type="v" name="value" direction="in"/>)");
  line(out, m, "</method>");
  line(out, m, R"(<signal name="PropertiesChanged">)");
  line(out, a, R"(<arg type="s" name="interface_name"/>)");
  line(out, a, R"(<arg type="a{sv}" name="changed_properties"/>)");
  line(out, a, R"(<arg type="as" name="invalidated_properties"/>)");
  line(out, m, "</signal>");
  line(out, l, "</interface>");
}

constexpr std::string_view kObjectPath = "/com/vardo/PexarScene";
constexpr std::string_view kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// The contents of the node at `path` (a parent node or the object), at level `l`.
void node_contents(std::string& out, std::string_view path, int l) {
  standard_interfaces(out, l);
  if (path == kObjectPath) {
    out += interface_element(l);
    return;
  }
  // The one child on the way to the object.
  std::string_view rest = kObjectPath.substr(path == "/" ? 1 : path.size() + 1);
  // rest is the object path after `path` and its slash. For "/" it is "com/vardo/PexarScene", so
  // the child is "com" and the recursion goes to "/com". For "/com/vardo" it is "PexarScene", and
  // the recursion reaches the object path and ends. The offsets land on a name only because `path`
  // is a parent node, which introspection_document checks.
  std::string_view child = rest.substr(0, rest.find('/'));
  std::string child_path = (path == "/" ? std::string("/") : std::string(path) + "/") + std::string(child);
  line(out, l, "<node name=\"" + std::string(child) + "\">");
  node_contents(out, child_path, l + 2);
  line(out, l, "</node>");
}

}  // namespace

std::string interface_element(int l) {
  std::string out;
  line(out, l, "<interface name=\"" + std::string(bus::kInterface) + "\">");
  for (const MethodSpec& m : methods()) {
    // A method's comment lines go into one XML comment; an empty comment line adds a bare line
    // feed with no indent.
    if (!m.comment.empty()) {
      line(out, l + 2, "<!--");
      for (std::string_view c : m.comment) {
        if (c.empty())
          out += '\n';
        else
          line(out, l + 2, c);
      }
      line(out, l + 2, " -->");
    }
    line(out, l + 2, "<method name=\"" + std::string(m.name) + "\">");
    // In arguments carry a name, a type and a direction. The single out argument carries only a
    // type and a direction, and appears only when the method has a reply type.
    for (const ArgSpec& a : m.in)
      line(out, l + 4,
           "<arg name=\"" + std::string(a.name) + "\" type=\"" + std::string(a.type) + "\" direction=\"in\"/>");
    if (!m.out.empty()) line(out, l + 4, "<arg type=\"" + std::string(m.out) + "\" direction=\"out\"/>");
    line(out, l + 2, "</method>");
  }
  line(out, l, "</interface>");
  return out;
}

bool is_parent_node(std::string_view path) { return path == "/" || path == "/com" || path == "/com/vardo"; }

std::optional<std::string> introspection_document(std::string_view path) {
  // Any other path gets nothing, and node_contents relies on this to walk only the chain down to
  // the object.
  if (path != kObjectPath && !is_parent_node(path)) return std::nullopt;
  std::string out(kDoctype);
  out += "<node>\n";
  // Contents start at level 2, inside the root node.
  node_contents(out, path, 2);
  out += "</node>\n";
  return out;
}

}  // namespace pexar::daemon
