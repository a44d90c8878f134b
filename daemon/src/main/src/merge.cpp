/*
 * Merges one scene policy's modules into another's in place. Each module the added policy also has
 * takes the added module's header fields and gains its rules. Each variable the two share by name
 * is combined, and the merge recurses into submodules of the same key. Lists are joined by
 * appending, sorting by a key and dropping adjacent duplicates under an equality that may compare
 * fewer fields than the key; text, int and bool values are replaced. Modules and variables found
 * only in the added policy are not copied. name_path holds the dotted module and variable names
 * for warnings.
 */
#include "pexar/daemon/merge.hpp"

#include <algorithm>
#include <tuple>

#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/scene/scene_json.hpp>

namespace pexar::daemon {
namespace {

using namespace pexar::scene;

// Appends, sorts by `less` and keeps the first of each run that `same` calls equal.
template <class T, class Less, class Same>
void join_sorted(std::vector<T>& target, const std::vector<T>& added, Less less, Same same) {
  target.insert(target.end(), added.begin(), added.end());
  // stable_sort keeps an existing element ahead of an added one that `less` ranks equal, so on a
  // full key match the existing copy survives. Where `same` is looser than `less`, the run's
  // smallest by key wins instead. For example, an existing BoxItem {u, b, hide=true} and an added
  // {u, b, hide=false} sort false first, so the added one is kept.
  std::stable_sort(target.begin(), target.end(), less);
  target.erase(std::unique(target.begin(), target.end(), same), target.end());
}

template <class T>
void join_sorted(std::vector<T>& target, const std::vector<T>& added) {
  // Plain element types use their own operator< and operator==.
  join_sorted(target, added, std::less<T>(), std::equal_to<T>());
}

// The tied references compare lexicographically in the listed field order; rule equality itself
// uses PolicyRule's operator==.
auto rule_key(const PolicyRule& r) {
  return std::tie(r.name, r.operation, r.user, r.subject, r.object, r.object_type, r.permission,
                  r.func, r.eval_func);
}
auto pvid_key(const Pvid& p) { return std::tie(p.usb_type, p.pid, p.vid, p.serial, p.name); }
auto netcard_key(const Netcard& n) { return std::tie(n.name, n.netcard_type); }
auto box_key(const BoxItem& b) { return std::tie(b.username, b.box_name, b.hide); }
auto kid_policy_key(const KidPolicy& k) { return std::tie(k.subject, k.user, k.object, k.permission); }
auto blacklist_key(const DeviceBlacklist& d) { return std::tie(d.subject, d.uid, d.object); }

// Packages first (by name, readable name, type), then paths (by path).
bool app_less(const App& a, const App& b) {
  // Different alternatives order by variant index, so every element of one alternative sorts
  // before any of the other.
  if (a.value.index() != b.value.index()) return a.value.index() < b.value.index();
  if (const auto* pa = std::get_if<AppPackage>(&a.value)) {
    const auto& pb = std::get<AppPackage>(b.value);
    return std::tie(pa->name, pa->readable_name, pa->package_type) <
           std::tie(pb.name, pb.readable_name, pb.package_type);
  }
  return std::get<AppPath>(a.value).path < std::get<AppPath>(b.value).path;
}

void merge_device_class(DeviceClass& v, const DeviceClass& w) {
  if (v.types.index() != w.types.index()) return;  // different kinds: left alone, silently
  std::visit(
      [&](auto& list) {
        using List = std::decay_t<decltype(list)>;
        // The index check above makes w hold the same alternative as v, so this get matches the
        // visited list type.
        join_sorted(list, std::get<List>(w.types));
      },
      v.types);
}

void merge_kid(Kid& v, const Kid& w) {
  join_sorted(v.policy, w.policy,
              [](const KidPolicy& a, const KidPolicy& b) { return kid_policy_key(a) < kid_policy_key(b); },
              [](const KidPolicy& a, const KidPolicy& b) { return kid_policy_key(a) == kid_policy_key(b); });
  // kid_eq matches packages by name alone, so packages differing only in readable name or type
  // collapse to the first in app_less order.
  join_sorted(v.app, w.app, app_less, kid_eq);
  join_sorted(v.resource, w.resource);
  join_sorted(v.device, w.device,
              [](const DeviceBlacklist& a, const DeviceBlacklist& b) { return blacklist_key(a) < blacklist_key(b); },
              [](const DeviceBlacklist& a, const DeviceBlacklist& b) { return blacklist_key(a) == blacklist_key(b); });
}

// Combines W's value into V's; both hold the same alternative.
void merge_values(VariableTypes& v, const VariableTypes& w) {
  // merge_policies calls this only after the kinds compare equal, so each get_if on w matches v's
  // alternative.
  switch (v.kind()) {
    case VariableKind::Uid:
      join_sorted(*v.get_if<VariableKind::Uid>(), *w.get_if<VariableKind::Uid>());
      return;
    case VariableKind::DeviceClass:
      merge_device_class(*v.get_if<VariableKind::DeviceClass>(), *w.get_if<VariableKind::DeviceClass>());
      return;
    case VariableKind::Pvid:
      join_sorted(*v.get_if<VariableKind::Pvid>(), *w.get_if<VariableKind::Pvid>(),
                  [](const Pvid& a, const Pvid& b) { return pvid_key(a) < pvid_key(b); }, pvid_eq);
      return;
    case VariableKind::Netcard:
      join_sorted(*v.get_if<VariableKind::Netcard>(), *w.get_if<VariableKind::Netcard>(),
                  [](const Netcard& a, const Netcard& b) { return netcard_key(a) < netcard_key(b); },
                  [](const Netcard& a, const Netcard& b) { return netcard_key(a) == netcard_key(b); });
      return;
    case VariableKind::Box:
      join_sorted(*v.get_if<VariableKind::Box>(), *w.get_if<VariableKind::Box>(),
                  [](const BoxItem& a, const BoxItem& b) { return box_key(a) < box_key(b); }, box_item_eq);
      return;
    case VariableKind::Kid:
      merge_kid(*v.get_if<VariableKind::Kid>(), *w.get_if<VariableKind::Kid>());
      return;
    case VariableKind::Text:
    case VariableKind::Int:
    case VariableKind::Bool:
      // Scalars are not combined: the added value replaces the existing one.
      v = w;
      return;
    default:
      // Any other kind that has a text list gets the sorted union; a kind without one is left as
      // it is.
      if (TextList* list = v.text_list()) extend_sorted_strings(*list, *w.text_list());
      return;
  }
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  // For {"net", "rules"} this yields "net.rules".
  for (size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + path[i];
  return out;
}

}  // namespace

// hide is ignored, so items differing only in hide count as one.
bool box_item_eq(const BoxItem& a, const BoxItem& b) {
  return a.username == b.username && a.box_name == b.box_name;
}

// name is ignored, so pvids differing only in name count as one.
bool pvid_eq(const Pvid& a, const Pvid& b) {
  return a.usb_type == b.usb_type && a.pid == b.pid && a.vid == b.vid && a.serial == b.serial;
}

bool kid_eq(const App& a, const App& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* pa = std::get_if<AppPackage>(&a.value))
    return pa->name == std::get<AppPackage>(b.value).name;
  return std::get<AppPath>(a.value).path == std::get<AppPath>(b.value).path;
}

void extend_sorted_strings(std::vector<std::string>& target, const std::vector<std::string>& added) {
  target.insert(target.end(), added.begin(), added.end());
  // Fewer than two entries are already sorted and unique.
  if (target.size() < 2) return;
  std::sort(target.begin(), target.end());
  target.erase(std::unique(target.begin(), target.end()), target.end());
}

void merge_policies(Module& merged, const Module& added, std::vector<std::string>& name_path) {
  // The module's type enters the path before it is overwritten; the pop at the end restores the
  // prefix for sibling modules.
  name_path.push_back(merged.type);
  merged.type = added.type;
  merged.enabled = added.enabled;
  merged.interactive = added.interactive;
  merged.addon = added.addon;

  // Rules are dropped only when fully equal; rule_key only orders them.
  join_sorted(merged.rules, added.rules,
              [](const PolicyRule& a, const PolicyRule& b) { return rule_key(a) < rule_key(b); },
              [](const PolicyRule& a, const PolicyRule& b) { return a == b; });

  for (Variable& v : merged.variables) {
    const Variable* w = added.find_variable(v.name);
    if (!w) continue;
    name_path.push_back(v.name);
    // On a kind clash v keeps its value and the dotted path, such as scene.module.var, is logged.
    if (v.value.kind() != w->value.kind())
      log::log_warning("skip merging variables differ in type at " + joined(name_path));
    else
      merge_values(v.value, w->value);
    name_path.pop_back();
  }

  for (auto& [key, module] : merged.modules) {
    auto it = added.modules.find(key);
    // Recursion reaches only submodule keys present in both policies.
    if (it != added.modules.end()) merge_policies(module, it->second, name_path);
  }
  name_path.pop_back();
}

Result<Policy> load_merge_input(const std::string& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::move(bytes.error());
  auto policy = read_policy_json(*bytes);
  // Only a parse failure gets this context; a read error is returned as it is.
  if (!policy) return std::move(policy.error()).context("failed to deserialize policy");
  return policy;
}

}  // namespace pexar::daemon
