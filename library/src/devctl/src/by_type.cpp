// Sub types of device classes: the exports that add, remove, list and test them.
#include <array>
#include <cstdint>

#include "export_shapes.hpp"
#include "pexar/devctl/exports.hpp"
#include "pexar/devctl/lists.hpp"

namespace pexar::lib::devctl {

namespace {

// The class numbers that get_all_types collects, in the order its records come out.
constexpr std::array<std::int32_t, 3> kAllClasses = {1, 2, 3};

// Shared by add and remove. A null array or a count below 1 gives the invalid-argument code; for
// an add with a bad count, an audit failure line naming the Devctl object is also written.
int type_batch(Services& s, const DevctlTypeItem* items, int count, Edit edit) noexcept {
  return change_export(s, LogObject::DevctlDevType, operation_of(edit), [&]() -> ChangeOutcome {
    if (items == nullptr) return early(kCodeInvalidArgument);
    if (count <= 0) {
      if (edit == Edit::Add)
        (void)s.pexar_log_v2_for_scene(kAuditFailure, log_operation_name(LogOperation::Add),
                                       log_object_name(LogObject::Devctl), "invalid param");
      return early(kCodeInvalidArgument);
    }
    return update_type_items(s, std::span(items, static_cast<std::size_t>(count)), edit == Edit::Remove);
  });
}

// Collects the type items of `classes` from the scene the caller reads; a failed read is logged
// with this lead and gives NULL.
DevctlTypeItem* types_of(Services& s, int& count, std::span<const std::int32_t> classes) {
  return hand_out<DevctlTypeItem>(s, count, "failed to get path with device: ", [&](const std::string& scene_file) {
    return collect_type_items(s, scene_file, classes);
  });
}

}  // namespace

int add_by_type(Services& s, const DevctlTypeItem* items, int count) noexcept {
  return type_batch(s, items, count, Edit::Add);
}
int remove_by_type(Services& s, const DevctlTypeItem* items, int count) noexcept {
  return type_batch(s, items, count, Edit::Remove);
}

DevctlTypeItem* get_all_types(Services& s, int* count) noexcept {
  return list_export<DevctlTypeItem>(s, count, [&](int& n) { return types_of(s, n, kAllClasses); });
}

// A class that is_device_class rejects is logged and gives NULL without reading the scene;
// otherwise only that class's lists are read.
DevctlTypeItem* get_by_type(Services& s, int dev_type, int* count) noexcept {
  return list_export<DevctlTypeItem>(s, count, [&](int& n) -> DevctlTypeItem* {
    if (!is_device_class(dev_type)) {
      s.write_syslog(kLevelError, "invalid devctl type");
      return nullptr;
    }
    const std::int32_t classes[] = {dev_type};
    return types_of(s, n, classes);
  });
}

// Answers 1 when the class's collected items hold this sub type with the Disable perm, and 0
// otherwise. An unknown class gives the invalid-argument code before any scene is read.
int is_type_disabled(Services& s, int dev_type, int sub_type) noexcept {
  return devctl_predicate(s, [&]() -> int {
    if (!is_device_class(dev_type)) return kCodeInvalidArgument;
    auto scene_file = scene_to_read(s);
    if (!scene_file) return predicate_failure(s, scene_file);
    const std::int32_t classes[] = {dev_type};
    auto items = collect_type_items(s, *scene_file, classes);
    if (!items) return predicate_failure(s, items);
    for (const DevctlTypeItem& item : *items)
      if (item.dev_type == dev_type && item.sub_type == sub_type && item.perm == static_cast<int>(Perm::Disable))
        return 1;
    return 0;
  });
}

}  // namespace pexar::lib::devctl
