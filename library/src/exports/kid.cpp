// The C exports of kid mode: subjects, resources, policies and the device blacklist.
#include <pexar_scene.h>

#include <pexar/kidctl/kid.hpp>

using pexar::lib::system_services;
namespace kid = pexar::kidctl;

// Each kid-mode export passes the product's services from system_services() and its C arguments,
// unchanged, to the matching kidctl function, and returns that function's result as is. Because
// the export is noexcept, an exception escaping those functions would end the program instead of
// reaching the C caller.
int pexar_scene_add_kid_subject(const KidSubjectRecord* subject) noexcept {
  return kid::add_kid_subject(system_services(), subject);
}
// Removal takes the subject's name and type as plain values, not the KidSubjectRecord that the add
// takes.
int pexar_scene_remove_kid_subject(const char* name, int subject_type) noexcept {
  return kid::remove_kid_subject(system_services(), name, subject_type);
}
// The getters hand count through and return the kidctl result pointer directly; this layer makes
// no copy of the records.
KidSubjectRecord* pexar_scene_get_kid_subject(int* count) noexcept { return kid::get_kid_subject(system_services(), count); }
int pexar_scene_add_kid_resource(const char* path) noexcept { return kid::add_kid_resource(system_services(), path); }
int pexar_scene_remove_kid_resource(const char* path) noexcept { return kid::remove_kid_resource(system_services(), path); }
char** pexar_scene_get_kid_resource(int* count) noexcept { return kid::get_kid_resource(system_services(), count); }
// A policy ties a subject record to a resource path with an integer permission; the removal below
// takes only the subject and the resource, with no permission.
int pexar_scene_add_kid_policy(const KidSubjectRecord* subject, const char* resource, int permission) noexcept {
  return kid::add_kid_policy(system_services(), subject, resource, permission);
}
int pexar_scene_remove_kid_policy(const KidSubjectRecord* subject, const char* resource) noexcept {
  return kid::remove_kid_policy(system_services(), subject, resource);
}
KidPolicyRecord* pexar_scene_get_kid_policy(int* count) noexcept { return kid::get_kid_policy(system_services(), count); }
KidPolicyRecord* pexar_scene_get_kid_policy_by_subject(const KidSubjectRecord* subject, int* count) noexcept {
  return kid::get_kid_policy_by_subject(system_services(), subject, count);
}
// A blacklist entry is given by subject, object number and uid, and removal takes the same three
// values.
int pexar_scene_kid_add_device_blacklist(const KidSubjectRecord* subject, int object, unsigned int uid) noexcept {
  return kid::add_device_blacklist(system_services(), subject, object, uid);
}
int pexar_scene_kid_remove_device_blacklist(const KidSubjectRecord* subject, int object, unsigned int uid) noexcept {
  return kid::remove_device_blacklist(system_services(), subject, object, uid);
}
KidDeviceBlacklistRecord* pexar_scene_kid_get_device_blacklist(int* count) noexcept {
  return kid::get_device_blacklist(system_services(), count);
}
