// The record tree: built from a loaded scene, checked and freed, module by module
// from the one list of modules.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <pexar/devctl/records.hpp>
#include <pexar/kidctl/records.hpp>
#include <pexar/migration/migration.hpp>

#include "modules.hpp"
#include "tree.hpp"

namespace pexar::migration {

using scene::VariableKind;

namespace detail {

namespace {

// A zero-filled block of `n` records from malloc (n > 0).
template <class T>
T* c_alloc(std::size_t n) {
  // calloc zero-fills, so every pointer of a fresh block starts null and every count 0;
  // free_record and the path copy in build_migration_tree rely on this.
  auto* block = static_cast<T*>(std::calloc(n, sizeof(T)));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The string lists of a record that have a count above 0 and a pointer: every
// string, then the array; the element arrays; then the record.
template <class D>
void free_record(typename D::Record* record) noexcept {
  // A null record is allowed, which lets the tree free the root slot of a module that was never
  // built.
  if (record == nullptr) return;
  for (const OwnedPart& part : owned_parts<D>(*record)) {
    // A part with a positive count but no data is skipped here; check_record_pointers reports that
    // case instead.
    if (part.count <= 0 || part.data == nullptr) continue;
    if (part.strings) {
      char* const* strings = static_cast<char* const*>(part.data);
      // Slots not yet filled are still null from calloc, and free on null does nothing, so a
      // partly copied list is freed like a whole one.
      for (int i = 0; i < part.count; ++i) std::free(strings[i]);
    }
    std::free(const_cast<void*>(part.data));
  }
  std::free(record);
}

// Gives nullptr when the scene has no module under D::key, so that module's root slot stays null;
// otherwise it fills status, each string list, and the module's own parts if it declares
// build_extra.
template <class D>
typename D::Record* build_record(const scene::Policy& policy) {
  const scene::Module* module = policy.find_module(D::key);
  if (module == nullptr) return nullptr;
  auto* record = c_alloc<typename D::Record>(1);
  try {
    record->status = status_of(*module);
    for (const auto& field : D::lists) {
      const scene::Variable* variable = module->find_variable(field.variable);
      // A missing variable or one of the Func kind leaves the field at (NULL, 0) from calloc.
      const scene::TextList* list = variable == nullptr ? nullptr : migrated_list(variable->value);
      if (list != nullptr) strings_to_c_array(*list, record->*field.list, record->*field.count);
    }
    // Only records whose D declares build_extra take this step; a false result drops the record,
    // so the tree shows the module as absent.
    if constexpr (requires { D::build_extra(*module, *record); }) {
      if (!D::build_extra(*module, *record)) {
        free_record<D>(record);
        return nullptr;
      }
    }
  } catch (...) {
    free_record<D>(record);
    throw;
  }
  return record;
}

}  // namespace

// A disabled module is 0 whatever its mode; an enabled one with interactive mode 0 gives 1, and
// with mode 2 gives 3.
int status_of(const scene::Module& module) {
  return module.enabled ? static_cast<int>(module.interactive) + 1 : 0;
}

// The Func kind is refused first; any other kind yields whatever text_list() returns, which can be
// nullptr.
const scene::TextList* migrated_list(const scene::VariableTypes& value) {
  return value.is(VariableKind::Func) ? nullptr : value.text_list();
}
scene::TextList* migrated_list(scene::VariableTypes& value) {
  return value.is(VariableKind::Func) ? nullptr : value.text_list();
}

void strings_to_c_array(const std::vector<std::string>& texts, char**& array, int& count) {
  // The outputs are reset first, so empty input always leaves (NULL, 0).
  array = nullptr;
  count = 0;
  if (texts.empty()) return;
  array = c_alloc<char*>(texts.size());
  // The count is set before the loop, so if a later c_alloc throws, the caller frees count slots,
  // and the unfilled ones are null.
  count = static_cast<int>(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A C string ends at its first NUL: the text's own NUL bytes are left out.
    std::string text = texts[i];
    std::erase(text, '\0');
    // The block is one byte longer than the text and zero-filled, so the byte after the copy is
    // the terminator: "a\0b" becomes "ab" in a 3-byte block.
    array[i] = c_alloc<char>(text.size() + 1);
    std::memcpy(array[i], text.data(), text.size());
  }
}

// The items are copied byte for byte, so T must be trivially copyable; the count is set only after
// the copy, and the allocation is the only step that can fail.
template <class T>
void to_c_array(const std::vector<T>& items, T*& array, int& count) {
  array = nullptr;
  count = 0;
  if (items.empty()) return;
  array = c_alloc<T>(items.size());
  std::memcpy(array, items.data(), items.size() * sizeof(T));
  count = static_cast<int>(items.size());
}

// ---- module specifics ----

namespace {

// The permission of a device list's variable name, with the class of its name.
std::optional<scene::Perm> type_list_perm(std::string_view name) {
  // Tries classes 1 to 3 with every permission; the first name that matches gives the permission,
  // and no match means the variable is ignored.
  for (std::int32_t class_number = 1; class_number <= 3; ++class_number)
    for (scene::Perm perm : scene::kAllPerms)
      if (scene::type_list_variable_name(class_number, perm) == name) return perm;
  return std::nullopt;
}

std::optional<scene::Perm> pvid_list_perm(std::string_view name) {
  for (scene::Perm perm : scene::kAllPerms)
    if (scene::pvid_list_variable_name(perm) == name) return perm;
  return std::nullopt;
}

// A child that is not in the map counts as disabled.
bool child_enabled(const scene::ModuleMap& modules, std::string_view key) {
  auto it = modules.find(key);
  return it != modules.end() && it->second.enabled;
}

// The kid value the tree carries: the kidctl module's first variable, whatever
// its name; nullptr when that is no kid value.
const scene::Kid* carried_kid_value(const scene::Module& module) {
  // Empty variables or a first variable of another kind give nullptr, which makes
  // Kidctl::build_extra fail and drops the kidctl record.
  return module.variables.empty() ? nullptr : module.variables.front().value.get_if<VariableKind::Kid>();
}

// The records of the entries a record carries whole; an entry whose text would
// be cut is left out rather than handed on as another subject or folder.
template <class Record, class Item>
void kid_records(const std::vector<Item>& items, Record*& array, int& count) {
  array = nullptr;
  count = 0;
  // Only entries that fit are counted, so the C array holds no gaps and its count may be less than
  // the list size.
  std::vector<const Item*> carried;
  for (const Item& item : items)
    if (kidctl::fits_record(item)) carried.push_back(&item);
  if (carried.empty()) return;
  array = c_alloc<Record>(carried.size());
  count = static_cast<int>(carried.size());
  for (std::size_t i = 0; i < carried.size(); ++i) kidctl::fill_record(*carried[i], array[i]);
}

template <class Item>
void note_left_out(const std::vector<Item>& items, std::string_view what, std::vector<std::string>& lines) {
  // The index i is the entry's place in the full list, and fits_record is the same test
  // kid_records uses, so these lines name exactly the entries the tree drops.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!kidctl::fits_record(items[i]))
      lines.push_back("kid " + std::string(what) + " " + std::to_string(i) +
                      " left out of the migration tree: a text longer than " + std::to_string(kidctl::kKidTextMax) +
                      " bytes");
}

}  // namespace

bool Devctl::build_extra(const scene::Module& module, Record& record) {
  // The permission stays -1 when the variable is missing, is not text, or does not parse.
  record.usb_group_perm = -1;
  if (const scene::Variable* v = module.find_variable(scene::kUsbGroupPermVariable)) {
    if (const auto* text = v->value.get_if<VariableKind::Text>()) {
      if (auto perm = scene::parse_usb_group_perm(*text)) record.usb_group_perm = static_cast<int>(*perm);
    }
  }
  std::vector<DevctlTypeItem> types;
  std::vector<DevctlPvidItem> pvids;
  std::vector<DevctlNetcardItem> netcards;
  bool netcards_found = false;
  // Variables are read in module order; a device class or pvid variable whose name matches no list
  // name adds nothing.
  for (const scene::Variable& v : module.variables) {
    if (const auto* device_class = v.value.get_if<VariableKind::DeviceClass>()) {
      if (auto perm = type_list_perm(v.name)) {
        std::visit(
            [&](const auto& values) {
              // Each type value becomes one item with the variable's class number and the
              // permission its name gives.
              for (auto value : values)
                types.push_back({device_class->class_number(), static_cast<int>(value), static_cast<int>(*perm)});
            },
            device_class->types);
      }
    } else if (const auto* entries = v.value.get_if<VariableKind::Pvid>()) {
      if (auto perm = pvid_list_perm(v.name)) {
        for (const scene::Pvid& entry : *entries) {
          DevctlPvidItem item = lib::devctl::pvid_item(entry, *perm);
          // The tree does not carry the entry's display name.
          std::memset(item.name, 0, sizeof item.name);
          pvids.push_back(item);
        }
      }
    } else if (const auto* cards = v.value.get_if<VariableKind::Netcard>();
               cards != nullptr && !netcards_found && v.name == scene::kNetcardDisableList) {
      netcards_found = true;
      for (const scene::Netcard& card : *cards) netcards.push_back(lib::devctl::netcard_item(card));
    }
  }
  // Lists with no items give (NULL, 0); all three are written even when empty.
  to_c_array(types, record.type_items, record.type_item_count);
  to_c_array(pvids, record.pvid_items, record.pvid_item_count);
  to_c_array(netcards, record.netcard_items, record.netcard_item_count);
  return true;
}

bool Exectl::build_extra(const scene::Module& module, Record& record) {
  // Example: signature enabled gives 0; signature disabled or missing gives 1.
  record.strategy = child_enabled(module.modules, kSignature) ? 0 : 1;
  auto temporary = module.modules.find(kTemporaryFiles);
  // 0 only when temporary_files exists and its package_temporary_files child is enabled; every
  // other case gives 1.
  record.temporary_files_strategy =
      temporary != module.modules.end() && child_enabled(temporary->second.modules, kPackageTemporaryFiles) ? 0 : 1;
  return true;
}

bool Kidctl::build_extra(const scene::Module& module, Record& record) {
  const scene::Kid* kid = carried_kid_value(module);
  if (kid == nullptr) return false;
  kid_records(kid->policy, record.policies, record.policy_count);
  kid_records(kid->app, record.subjects, record.subject_count);
  // Resources are not filtered by fits_record: each string is kept, only its NUL bytes removed.
  strings_to_c_array(kid->resource, record.resources, record.resource_count);
  kid_records(kid->device, record.device_blacklist, record.device_blacklist_count);
  return true;
}

bool StaticMeasurement::build_extra(const scene::Module& module, Record& record) {
  // Without the rule the check points stay (NULL, 0) and the record is still kept.
  if (const scene::PolicyRule* rule = find_named_rule(module, kCheckPointRule))
    strings_to_c_array(rule->permission, record.check_points, record.check_point_count);
  return true;
}

}  // namespace detail

MigrationPolicyRecord* build_migration_tree(const scene::Policy& policy, std::string_view path) {
  // The deleter frees the root and every record already built if any build throws; root slots not
  // yet reached are still null from calloc.
  std::unique_ptr<MigrationPolicyRecord, void (*)(MigrationPolicyRecord*)> root(
      detail::c_alloc<MigrationPolicyRecord>(1), free_migration_records);
  root->path = detail::c_alloc<char>(path.size() + 1);
  std::memcpy(root->path, path.data(), path.size());
  // Each module in for_each_module gets its slot set, null when the policy lacks it or its
  // build_extra fails.
  detail::for_each_module([&]<class D>(D) { root.get()->*D::root = detail::build_record<D>(policy); });
  // Ownership passes to the caller, who must free the tree with free_migration_records.
  return root.release();
}

std::vector<std::string> kid_entries_left_out(const scene::Policy& policy) {
  std::vector<std::string> lines;
  // The same lookup as the build, so the lines match the records; a missing module or kid value
  // gives no lines.
  const scene::Module* module = policy.find_module(detail::Kidctl::key);
  const scene::Kid* kid = module == nullptr ? nullptr : detail::carried_kid_value(*module);
  if (kid == nullptr) return lines;
  detail::note_left_out(kid->policy, "policy", lines);
  detail::note_left_out(kid->app, "subject", lines);
  detail::note_left_out(kid->device, "device entry", lines);
  return lines;
}

// Each record is freed before the root that points to it; null slots are skipped inside
// free_record.
void free_migration_records(MigrationPolicyRecord* root) noexcept {
  if (root == nullptr) return;
  std::free(root->path);
  detail::for_each_module([&]<class D>(D) { detail::free_record<D>(root->*D::root); });
  std::free(root);
}

Result<void> check_record_pointers(const MigrationPolicyRecord& root) {
  std::optional<std::string> fault;
  // Only the first fault is kept: once one is found, every later module returns at once.
  detail::for_each_module([&]<class D>(D) {
    const typename D::Record* record = root.*D::root;
    if (record == nullptr || fault) return;
    for (const detail::OwnedPart& part : detail::owned_parts<D>(*record)) {
      // This is the case free_record skips silently; the message names the module key, the field
      // and the count.
      if (part.count > 0 && part.data == nullptr) {
        fault = std::string(D::key) + "." + std::string(part.field) + " is NULL with a count of " +
                std::to_string(part.count);
        return;
      }
    }
  });
  if (fault) return Error::message(*fault);
  return ok();
}

}  // namespace pexar::migration
