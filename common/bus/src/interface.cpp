#include "pexar/bus/interface.hpp"

namespace pexar::bus {

std::string MethodDef::in_signature() const {
  std::string s;
  for (const ArgDef& a : in) s += a.type;
  return s;
}

std::string_view type_of(const Value& v) {
  static constexpr std::string_view kTypes[] = {"", "s", "ay", "as", "b", "i", "u", "a(ssiii)"};
  static_assert(std::size(kTypes) == std::variant_size_v<Value>);
  return kTypes[v.index()];
}

std::string signature_of(const Values& values) {
  std::string s;
  for (const Value& v : values) s += type_of(v);
  return s;
}

namespace methods {

const MethodDef* find(std::string_view name) {
  for (const MethodDef* m : kAll)
    if (m->name == name) return m;
  return nullptr;
}

}  // namespace methods
}  // namespace pexar::bus
