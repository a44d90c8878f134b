// The merge of a record tree into a loaded scene, module by module from the one
// list of modules. Device items go through the device-control list editors and
// kid entries through the kid-mode editors, with their identities.
#include <algorithm>
#include <unordered_set>

#include <pexar/devctl/lists.hpp>
#include <pexar/devctl/records.hpp>
#include <pexar/kidctl/kid.hpp>
#include <pexar/kidctl/records.hpp>
#include <pexar/lib/args.hpp>
#include <pexar/lib/lists.hpp>
#include <pexar/lib/outcome.hpp>
#include <pexar/migration/migration.hpp>

#include "modules.hpp"
#include "tree.hpp"

namespace pexar::migration {

using lib::kLevelError;
using scene::VariableKind;

namespace detail {

namespace {

// 0 disabled, 1 enabled, 2 authorize, 3 notice; any other number changes nothing.
void apply_status(scene::Module& module, int status) {
  if (status < 0 || status > 3) return;
  module.enabled = status != 0;
  module.interactive = status == 0 ? scene::Interactive::Disabled : static_cast<scene::Interactive>(status - 1);
}

// The record's strings added to the list, which becomes sorted by bytes and
// without duplicates. A text the list does not hold yet and that the generated
// policy cannot hold as it is (the exports refuse it) is logged and left out; a
// text the list holds already stays, unlogged, as the exports pass it over.
// Func lists are not migrated.
void merge_c_array_into_list(lib::Services& s, scene::TextList& list, const char* const* array, int count) {
  const std::unordered_set<std::string> held(list.begin(), list.end());
  for (std::string& text : lib::c_str_array_to_vec(array, static_cast<std::uint32_t>(count)))
    if (!held.contains(text) && !lib::value_refused(s, text, policygen::ListValuePlace::Declaration))
      list.push_back(std::move(text));
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void set_enabled(scene::ModuleMap& modules, std::string_view key, bool enabled) {
  if (auto it = modules.find(key); it != modules.end()) it->second.enabled = enabled;
}

// One of two children switched on (0: the first, 1: the second), the other off;
// any other number changes neither.
void switch_pair(scene::ModuleMap& modules, int choice, std::string_view first, std::string_view second) {
  if (choice != 0 && choice != 1) return;
  set_enabled(modules, first, choice == 0);
  set_enabled(modules, second, choice == 1);
}

template <class D>
void merge_record(lib::Services& s, const typename D::Record& record, scene::Policy& policy) {
  scene::Module* module = policy.find_module(D::key);
  if (module == nullptr) return;
  apply_status(*module, record.status);
  for (const auto& field : D::lists) {
    if (record.*field.count <= 0) continue;
    scene::Variable* variable = module->find_variable(field.variable);
    scene::TextList* list = variable == nullptr ? nullptr : migrated_list(variable->value);
    if (list != nullptr) merge_c_array_into_list(s, *list, record.*field.list, record.*field.count);
  }
  if constexpr (requires { D::merge_extra(s, record, policy, *module); }) D::merge_extra(s, record, policy, *module);
}

// A kid text field read up to its NUL, or nothing.
std::optional<std::string> kid_text(const char* field, std::size_t width) {
  auto text = lib::c_chars_to_string(field, width);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The field checks of the kid exports, each shared with them; a refused entry
// is logged and skipped.
void skip_kid(lib::Services& s, std::string_view what, std::string_view text, const Error& why) {
  s.write_syslog(kLevelError, "skip migrated kid " + std::string(what) + " '" + std::string(text) + "': " +
                                  why.short_form());
}

// A policy or device subject: a record hands out path and package subjects alike.
bool kid_subject_taken(lib::Services& s, const std::string& subject, std::string_view what) {
  if (kidctl::kid_subject_accepted(s, subject, kidctl::kSubjectPath)) return true;
  skip_kid(s, what, subject, Error::message("invalid subject"));
  return false;
}

void merge_kid(lib::Services& s, const KidctlMigrationRecord& record, scene::Kid& kid) {
  for (int i = 0; i < record.policy_count; ++i) {
    const KidPolicyRecord& item = record.policies[i];
    auto subject = kid_text(item.subject, sizeof item.subject);
    auto object = kid_text(item.object, sizeof item.object);
    if (!subject || !object) continue;
    // The policy exports' folder checks: the path check, then its owner.
    auto user = kidctl::kid_resource_owner(*object);
    if (!user) continue;
    if (auto valid = lib::validate_resource_path(*object); !valid) {
      skip_kid(s, "policy", *object, valid.error());
      continue;
    }
    if (!kid_subject_taken(s, *subject, "policy")) continue;
    kidctl::merge_policy_entry(
        kid, scene::KidPolicy{*subject, *user, *object, kidctl::kid_permissions_from_mask(item.permission)});
  }
  for (int i = 0; i < record.subject_count; ++i) {
    if (auto app = kidctl::kid_app_from_record(s, record.subjects[i])) (void)kidctl::edit_app_list(kid, *app, lib::Edit::Add);
  }
  if (record.resource_count > 0) {
    for (const std::string& path :
         lib::c_str_array_to_vec(record.resources, static_cast<std::uint32_t>(record.resource_count))) {
      // A resource carries no user, so no owner is asked of it: every text not
      // listed yet is appended, but never a folder too long to be opened.
      if (auto fits = kidctl::check_kid_folder_length(path); !fits) {
        skip_kid(s, "resource", path, fits.error());
        continue;
      }
      (void)kidctl::add_resource_entry(kid, path);
    }
  }
  for (int i = 0; i < record.device_blacklist_count; ++i) {
    const KidDeviceBlacklistRecord& item = record.device_blacklist[i];
    auto subject = kid_text(item.subject, sizeof item.subject);
    auto device = scene::device_resource_from_code(item.object);
    if (!subject || !device || !kid_subject_taken(s, *subject, "device entry")) continue;
    kidctl::merge_device_entry(kid, scene::DeviceBlacklist{*subject, item.uid, *device});
  }
}

}  // namespace

void Devctl::merge_extra(lib::Services& s, const Record& record, scene::Policy& policy, scene::Module&) {
  namespace dev = lib::devctl;
  for (int i = 0; i < record.type_item_count; ++i) {
    const DevctlTypeItem& item = record.type_items[i];
    const auto perm = scene::device_perm_from_code(item.perm);
    const auto name = dev::is_device_class(item.dev_type) ? dev::device_sub_type_name(item.dev_type, item.sub_type)
                                                          : std::nullopt;
    if (!perm || !name) continue;
    // Added to the list of its permission only: migration moves nothing out of
    // the other lists.
    auto added = dev::update_device_type_list(policy, dev::type_list_path(item.dev_type, *perm), *name, item.dev_type,
                                              false);
    if (!added) s.write_syslog(kLevelError, "failed to save devctl type policy item: " + added.error().long_form());
  }
  for (int i = 0; i < record.pvid_item_count; ++i) {
    const DevctlPvidItem& item = record.pvid_items[i];
    const auto perm = scene::device_perm_from_code(item.perm);
    if (!perm) continue;
    // A serial that does not read is left out; the name is not carried.
    auto serial = dev::optional_text_field(item.serial, sizeof item.serial);
    const scene::Pvid entry{item.usb_type, item.pid, item.vid, serial ? std::move(*serial) : std::nullopt,
                            std::nullopt};
    auto added = dev::update_pvid_list(policy, dev::pvid_list_path(*perm), entry, false);
    if (!added) s.write_syslog(kLevelError, "failed to save devctl pvid policy item: " + added.error().long_form());
  }
  for (int i = 0; i < record.netcard_item_count; ++i) {
    const DevctlNetcardItem& item = record.netcard_items[i];
    const auto type = scene::netcard_type_from_code(item.netcard_type);
    auto name = lib::c_chars_to_string(item.name, sizeof item.name);
    if (!type || !name) continue;
    // A card already listed with the same type, or a missing list, is passed over.
    (void)dev::update_netcard_list(policy, scene::Netcard{std::move(*name), *type}, false);
  }
}

void Exectl::merge_extra(lib::Services&, const Record& record, scene::Policy&, scene::Module& module) {
  switch_pair(module.modules, record.strategy, kSignature, kMeasurement);
  if (auto temporary = module.modules.find(kTemporaryFiles); temporary != module.modules.end())
    switch_pair(temporary->second.modules, record.temporary_files_strategy, kPackageTemporaryFiles,
                kAllTemporaryFiles);
}

void Kidctl::merge_extra(lib::Services& s, const Record& record, scene::Policy&, scene::Module& module) {
  // The kid value merged into is the variable named "policy".
  scene::Variable* variable = module.find_variable("policy");
  scene::Kid* kid = variable == nullptr ? nullptr : variable->value.get_if<VariableKind::Kid>();
  if (kid != nullptr) merge_kid(s, record, *kid);
}

void StaticMeasurement::merge_extra(lib::Services&, const Record& record, scene::Policy&, scene::Module& module) {
  scene::PolicyRule* rule = find_named_rule(module, kCheckPointRule);
  if (rule == nullptr) return;
  rule->permission.clear();
  if (record.check_point_count > 0)
    rule->permission = lib::c_str_array_to_vec(record.check_points, static_cast<std::uint32_t>(record.check_point_count));
}

}  // namespace detail

void apply_module_records(Services& s, const MigrationPolicyRecord& root, scene::Policy& policy) {
  detail::for_each_module([&]<class D>(D) {
    if (const typename D::Record* record = root.*D::root) detail::merge_record<D>(s, *record, policy);
  });
}

}  // namespace pexar::migration
