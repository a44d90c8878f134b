// The C exports of file and task exceptions, of the self-protection lists and of
// task protection by process id.
#include <pexar_scene.h>

#include <pexar/lib/exception_exports.hpp>

#include "list_exports.hpp"

using pexar::lib::CValues;
using pexar::lib::Edit;
using pexar::lib::kFilectlExceptions;
using pexar::lib::kTaskctlExceptions;
using pexar::lib::system_services;
namespace lib = pexar::lib;
using namespace pexar::lib::exports;

// ---- file control ----
int pexar_scene_filectl_exception_add(unsigned rt, const char* resource, unsigned et, const char* value) noexcept {
  // The file and task exports differ only in the table they pass, kFilectlExceptions or
  // kTaskctlExceptions. The single-value forms wrap value with CValues::one, and the multi forms
  // wrap values and count with CValues::many. So one exception_edit path serves all eight
  // table-based add and remove exports, with Edit choosing the direction.
  return lib::exception_edit(system_services(), kFilectlExceptions, Edit::Add, rt, resource, et, CValues::one(value));
}
int pexar_scene_filectl_exception_remove(unsigned rt, const char* resource, unsigned et, const char* value) noexcept {
  return lib::exception_edit(system_services(), kFilectlExceptions, Edit::Remove, rt, resource, et, CValues::one(value));
}
int pexar_scene_filectl_exception_multi_add(unsigned rt, const char* resource, unsigned et, const char** values,
                                            int count) noexcept {
  // values and count go into CValues::many without a check here, so null arrays and negative
  // counts are handled by that type and by exception_edit.
  return lib::exception_edit(system_services(), kFilectlExceptions, Edit::Add, rt, resource, et, CValues::many(values, count));
}
int pexar_scene_filectl_exception_multi_remove(unsigned rt, const char* resource, unsigned et, const char** values,
                                               int count) noexcept {
  return lib::exception_edit(system_services(), kFilectlExceptions, Edit::Remove, rt, resource, et, CValues::many(values, count));
}
// Clears the policy of the one resource named by rt and resource, in the file table.
int pexar_scene_filectl_exception_clear_resource_policy(unsigned rt, const char* resource) noexcept {
  return lib::exception_clear(system_services(), kFilectlExceptions, rt, resource);
}
ExceptionPolicyRecord* pexar_scene_filectl_exception_get_policy(int* count) noexcept {
  return lib::exception_get(system_services(), kFilectlExceptions, count);
}
// pexar_scene_taskctl_exception_policy_free is declared as an alias of this function. A change
// here therefore also changes how task records are freed, and records from either get_policy
// export go through this one body.
void pexar_scene_filectl_exception_policy_free(ExceptionPolicyRecord* records, int count) noexcept {
  lib::free_exception_records(records, count);
}

// ---- task control ----
int pexar_scene_taskctl_exception_add(unsigned rt, const char* resource, unsigned et, const char* value) noexcept {
  return lib::exception_edit(system_services(), kTaskctlExceptions, Edit::Add, rt, resource, et, CValues::one(value));
}
int pexar_scene_taskctl_exception_remove(unsigned rt, const char* resource, unsigned et, const char* value) noexcept {
  return lib::exception_edit(system_services(), kTaskctlExceptions, Edit::Remove, rt, resource, et, CValues::one(value));
}
int pexar_scene_taskctl_exception_multi_add(unsigned rt, const char* resource, unsigned et, const char** values,
                                            int count) noexcept {
  return lib::exception_edit(system_services(), kTaskctlExceptions, Edit::Add, rt, resource, et, CValues::many(values, count));
}
int pexar_scene_taskctl_exception_multi_remove(unsigned rt, const char* resource, unsigned et, const char** values,
                                               int count) noexcept {
  return lib::exception_edit(system_services(), kTaskctlExceptions, Edit::Remove, rt, resource, et, CValues::many(values, count));
}
// The by-pid forms pass no table and no resource type. exception_edit_by_pid names the task by its
// process id instead.
int pexar_scene_taskctl_exception_add_by_pid(int pid, unsigned et, const char* value) noexcept {
  return lib::exception_edit_by_pid(system_services(), Edit::Add, pid, et, CValues::one(value));
}
int pexar_scene_taskctl_exception_remove_by_pid(int pid, unsigned et, const char* value) noexcept {
  return lib::exception_edit_by_pid(system_services(), Edit::Remove, pid, et, CValues::one(value));
}
int pexar_scene_taskctl_exception_multi_add_by_pid(int pid, unsigned et, const char** values, int count) noexcept {
  return lib::exception_edit_by_pid(system_services(), Edit::Add, pid, et, CValues::many(values, count));
}
int pexar_scene_taskctl_exception_multi_remove_by_pid(int pid, unsigned et, const char** values, int count) noexcept {
  return lib::exception_edit_by_pid(system_services(), Edit::Remove, pid, et, CValues::many(values, count));
}
int pexar_scene_taskctl_exception_clear_resource_policy(const char* resource) noexcept {
  // The task clear export has no resource type parameter, so 0 is passed as rt to the shared clear
  // helper.
  return lib::exception_clear(system_services(), kTaskctlExceptions, 0, resource);
}
int pexar_scene_taskctl_exception_clear_resource_policy_by_pid(int pid) noexcept {
  // Clears by process id through its own helper, not through the task table.
  return lib::exception_clear_by_pid(system_services(), pid);
}
// Task records come from the task table. They can be freed with either policy_free export, since
// both names are one function.
ExceptionPolicyRecord* pexar_scene_taskctl_exception_get_policy(int* count) noexcept {
  return lib::exception_get(system_services(), kTaskctlExceptions, count);
}
// One function under two names.
void pexar_scene_taskctl_exception_policy_free(ExceptionPolicyRecord* records, int count) noexcept
    __attribute__((alias("pexar_scene_filectl_exception_policy_free")));

// ---- self-protection ----
int pexar_scene_filectl_self_protect_exception_add(unsigned type, const char* value) noexcept {
  // The self-protection changes cover three areas. Each passes its export name as the template
  // argument, plus a type and a value.
  return self_protect_change<"filectl_self_protect_exception_add">(type, value);
}
int pexar_scene_filectl_self_protect_exception_remove(unsigned type, const char* value) noexcept {
  return self_protect_change<"filectl_self_protect_exception_remove">(type, value);
}
int pexar_scene_kmodctl_self_protect_exception_add(int type, const char* value) noexcept {
  // The kmodctl and taskctl exports take an int type, while filectl takes unsigned. The cast keeps
  // the value modulo 2^32 where unsigned is 32 bits, so -1 arrives as 4294967295.
  return self_protect_change<"kmodctl_self_protect_exception_add">(static_cast<unsigned>(type), value);
}
int pexar_scene_kmodctl_self_protect_exception_remove(int type, const char* value) noexcept {
  return self_protect_change<"kmodctl_self_protect_exception_remove">(static_cast<unsigned>(type), value);
}
int pexar_scene_taskctl_self_protect_exception_add(int type, const char* value) noexcept {
  return self_protect_change<"taskctl_self_protect_exception_add">(static_cast<unsigned>(type), value);
}
int pexar_scene_taskctl_self_protect_exception_remove(int type, const char* value) noexcept {
  return self_protect_change<"taskctl_self_protect_exception_remove">(static_cast<unsigned>(type), value);
}

// ---- task protection by process id ----
int pexar_scene_taskctl_add_by_pid(int pid) noexcept { return by_pid_change<"taskctl_add_by_pid">(pid); }
// Single pid changes go through by_pid_change. The multi forms pass the pid array and its count to
// by_pid_batch.
int pexar_scene_taskctl_remove_by_pid(int pid) noexcept { return by_pid_change<"taskctl_remove_by_pid">(pid); }
int pexar_scene_taskctl_multi_add_by_pid(const int* pids, int count) noexcept {
  return by_pid_batch<"taskctl_multi_add_by_pid">(pids, count);
}
int pexar_scene_taskctl_multi_remove_by_pid(const int* pids, int count) noexcept {
  return by_pid_batch<"taskctl_multi_remove_by_pid">(pids, count);
}
