/*
 * Builds and inspects the parsed JSON tree: scalar constructors, member lookup, readable
 * descriptions for type error messages, and conversion to and from nlohmann::json. parse runs a
 * TextSource over the whole text, capturing one value and then requiring that nothing follows it.
 * to_nlohmann, and parse_document through it, hand the tree to nlohmann, whose objects sort keys
 * and keep one value per key. from_nlohmann rebuilds a tree and refuses documents nested too deep.
 */
#include <pexar/json/source.hpp>
#include <pexar/json/value.hpp>

#include <cstdio>

namespace pexar::json {

std::string ReadError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

Value Value::of_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::of_int(int64_t i) {
  // Non-negative numbers are stored as UInt, so of_int(5) has kind UInt and this constructor gives
  // Kind::Int only to negative values.
  if (i >= 0) return of_uint(static_cast<uint64_t>(i));
  Value v;
  v.kind = Kind::Int;
  v.int_value = i;
  return v;
}

Value Value::of_uint(uint64_t u) {
  Value v;
  v.kind = Kind::UInt;
  v.uint_value = u;
  return v;
}

Value Value::of_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

const Value* Value::find(std::string_view key) const {
  // Linear scan in member order. With repeated keys the first match is returned, unlike
  // to_nlohmann, where the later one wins. Returns nullptr when the key is absent.
  for (const auto& m : object)
    if (m.key == key) return &m.value;
  return nullptr;
}

namespace {
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(v.int_value) + "`";
    case Kind::UInt: return "integer `" + std::to_string(v.uint_value) + "`";
    // Uses the stored text rather than float_value, so a float read as 1.0 is described as `1.0`.
    case Kind::Float: return "floating point `" + v.text + "`";
    case Kind::String: return "string " + debug_string(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type_message(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

ReadResult<Value> parse(std::string_view text) {
  TextSource src(text);
  auto v = src.capture();
  // A capture error is returned as is. finish runs only after a complete value, so "{} x" fails
  // there with trailing characters.
  if (!v) return v;
  if (auto r = src.finish(); !r) return unexpected(std::move(r).error());
  return v;
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Int: return v.int_value;
    case Kind::UInt: return v.uint_value;
    case Kind::Float: return v.float_value;
    case Kind::String: return v.text;
    case Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : v.array) a.push_back(to_nlohmann(e));
      return a;
    }
    case Kind::Object: {
      // An nlohmann::json object keeps its keys sorted, so member order from the text is lost.
      auto o = nlohmann::json::object();
      for (const auto& m : v.object) o[m.key] = to_nlohmann(m.value);  // the later key wins
      return o;
    }
  }
  return nullptr;
}

namespace {
ReadResult<Value> from_nlohmann_at(const nlohmann::json& j, int depth) {
  // Only arrays and objects count toward depth, so scalars at the deepest level are accepted. The
  // error has no position because there is no source text.
  if ((j.is_array() || j.is_object()) && depth + 1 > kMaxDepth)
    return unexpected(ReadError{"recursion limit exceeded", std::nullopt});
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value::of_bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::of_int(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value::of_uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      Value v;
      v.kind = Kind::Float;
      v.float_value = j.get<double>();
      // dump gives the float a spelling, so describe can show it as it shows a parsed float.
      v.text = j.dump();
      return v;
    }
    case nlohmann::json::value_t::string: return Value::of_string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value v;
      v.kind = Kind::Array;
      for (const auto& e : j) {
        auto c = from_nlohmann_at(e, depth + 1);
        if (!c) return c;
        v.array.push_back(std::move(*c));
      }
      return v;
    }
    case nlohmann::json::value_t::object: {
      Value v;
      v.kind = Kind::Object;
      for (const auto& [key, e] : j.items()) {
        auto c = from_nlohmann_at(e, depth + 1);
        if (!c) return c;
        v.object.push_back(Member{key, std::move(*c)});
      }
      return v;
    }
    // Null and any type not listed above become null.
    default: return Value::null();
  }
}
}  // namespace

ReadResult<Value> from_nlohmann(const nlohmann::json& j) { return from_nlohmann_at(j, 0); }

ReadResult<nlohmann::json> parse_document(std::string_view text) {
  auto v = parse(text);
  if (!v) return unexpected(std::move(v).error());
  return to_nlohmann(*v);
}

}  // namespace pexar::json
