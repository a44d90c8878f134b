/*
 * Maps the interface's Value variant to D-Bus signatures and bytes. Owned Bytes and HeldBytes
 * views are both type "ay"; bytes_of reads either one, and take_bytes turns either one into a
 * HeldBytes. methods::find looks a method up by name in kAll.
 */
#include "pexar/bus/interface.hpp"

#include <memory>

namespace pexar::bus {

std::string MethodDef::in_signature() const {
  std::string s;
  for (const ArgDef& a : in) s += a.type;
  return s;
}

std::string_view type_of(const Value& v) {
  // Indexed by Value's alternative order; the static_assert checks only the count, so this order
  // must follow the variant's.
  static constexpr std::string_view kTypes[] = {"", "s", "ay", "as", "b", "i", "u", "a(ssiii)", "ay"};
  static_assert(std::size(kTypes) == std::variant_size_v<Value>);
  return kTypes[v.index()];
}

std::optional<ByteView> bytes_of(const Value& v) {
  if (const auto* owned = std::get_if<Bytes>(&v)) return ByteView(*owned);
  if (const auto* held = std::get_if<HeldBytes>(&v)) return held->view;
  return std::nullopt;
}

std::optional<HeldBytes> take_bytes(Value&& v) {
  if (auto* held = std::get_if<HeldBytes>(&v)) return std::move(*held);
  auto* owned = std::get_if<Bytes>(&v);
  if (owned == nullptr) return std::nullopt;
  // The bytes move into a shared owner, so the view stays valid as long as any copy of the
  // returned HeldBytes.
  auto kept = std::make_shared<const Bytes>(std::move(*owned));
  return HeldBytes{ByteView(*kept), kept};
}

std::string signature_of(const Values& values) {
  std::string s;
  for (const Value& v : values) s += type_of(v);
  return s;
}

namespace methods {

const MethodDef* find(std::string_view name) {
  // Linear scan; the first match wins, and nullptr comes back when nothing matches.
  for (const MethodDef* m : kAll)
    if (m->name == name) return m;
  return nullptr;
}

}  // namespace methods
}  // namespace pexar::bus
