// Fuzzes the import of a record tree: records of every module made from the
// input (counts, numbers and raw text fields, strings with odd bytes) are checked
// and merged into a scene with every module, the scene is written, and the tree
// of the merged scene is built and freed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <pexar/migration/migration.hpp>
#include <pexar/scene/scene_json.hpp>

namespace {

using namespace pexar;

// Services for running the merge without a daemon: every bus call fails with "no daemon", log
// output is dropped, and the caller is fixed as pid 1, uid and gid 0, with no environment.
class QuietServices final : public lib::Services {
 public:
  Result<bus::Value> call(const bus::MethodDef&, const bus::Values&) override { return Error::message("no daemon"); }
  void write_syslog(int, std::string_view) override {}
  void write_stderr(std::string_view) override {}
  std::uint32_t own_pid() override { return 1; }
  Result<proc::ProgramIdentity> own_identity() override { return proc::ProgramIdentity{"/usr/bin/fuzz", ""}; }
  uid_t real_uid() override { return 0; }
  uid_t effective_uid() override { return 0; }
  gid_t effective_gid() override { return 0; }
  std::vector<std::string> environment_names() override { return {}; }
  Result<std::optional<std::string>> user_name(uid_t) override { return std::optional<std::string>(); }
};

// Every module with a list of each kind the merge touches.
constexpr const char* kScene = R"({"scene": "s", "enabled": true, "addon": "", "priority": 0, "audit": false,
 "interactive": "disabled", "third_party": false, "version": 3, "modules": {
 "admctl": {"type": "admctl", "enabled": true, "interactive": "notice", "modules": {}, "rules": [], "addon": "",
   "variables": [{"name": "only_root_cmd_list", "value": {"type": "path", "value": ["/a"]}}]},
 "devctl": {"type": "devctl", "enabled": false, "interactive": "disabled", "modules": {}, "rules": [], "addon": "",
   "variables": [
     {"name": "usb_enable_list", "value": {"type": "device_class", "value": {"type": "usb", "value": ["hub"]}}},
     {"name": "interface_disable_list", "value": {"type": "device_class", "value": {"type": "interface", "value": []}}},
     {"name": "device_readonly_list", "value": {"type": "device_class", "value": {"type": "device", "value": []}}},
     {"name": "pvid_enable_list", "value": {"type": "pvid", "value": []}},
     {"name": "pvid_disable_list", "value": {"type": "pvid", "value": []}},
     {"name": "netcard_disable_list", "value": {"type": "netcard", "value": []}},
     {"name": "usb_group_perm", "value": "default"}]},
 "exectl": {"type": "exectl", "enabled": true, "interactive": "disabled", "rules": [], "variables": [], "addon": "",
   "modules": {"signature": {"type": "signature", "enabled": true, "interactive": "disabled", "modules": {},
     "rules": [], "variables": [], "addon": ""}}},
 "filectl": {"type": "filectl", "enabled": true, "interactive": "disabled", "modules": {}, "rules": [], "addon": "",
   "variables": [{"name": "file_protect_list", "value": {"type": "path", "value": ["/b", "/a"]}}]},
 "kidctl": {"type": "kidctl", "enabled": true, "interactive": "disabled", "modules": {}, "rules": [], "addon": "",
   "variables": [{"name": "policy", "value": {"type": "kid", "value": {"policy": [], "app": [], "resource": [],
     "device": []}}}]},
 "static_measurement": {"type": "static_measurement", "enabled": true, "interactive": "disabled", "modules": {},
   "addon": "", "variables": [], "rules": [{"name": "measure_checkpoint", "operation": "", "user": "",
   "subject": "", "object": "", "object_type": "", "permission": ["a"], "func": "", "eval_func": ""}]}}})";

// Turns fuzz bytes into the C-style lists and record arrays the records point to; the deques own
// the storage, and emplace_back on a deque keeps earlier elements in place, so every pointer
// handed out stays valid for as long as the Input lives.
class Input {
 public:
  explicit Input(FuzzedDataProvider& in) : in_(in) {}

  // Ranges from -1 to 6, so negative and zero counts are exercised as well as small positive ones.
  int count() { return in_.ConsumeIntegralInRange<int>(-1, 6); }
  int number() { return in_.ConsumeIntegral<int>(); }
  // A string list of `count` entries (NULL entries among them) or NULL.
  char** strings(int count) {
    // For a count of zero or less, the list is either null or one that holds only its terminating
    // null.
    if (count <= 0) return in_.ConsumeBool() ? nullptr : list_of(0);
    return list_of(count);
  }
  // `count` element records with raw contents.
  template <class T>
  T* records(int count) {
    // Non-positive counts give a null array and consume no input.
    if (count <= 0) return nullptr;
    // The block is zero-filled, sized sizeof(T) times count, and pushed to the deque so it
    // outlives this call.
    auto& block = blocks_.emplace_back(sizeof(T) * static_cast<std::size_t>(count), '\0');
    // Chunks of up to 64 bytes are copied with gaps of up to 4096 bytes, clipped at the block's
    // end; the rest stays zero. Example: in a 48-byte block a 10-byte chunk at 0 with a gap of 20
    // puts the next chunk at 30, where a 30-byte chunk is cut to 18.
    for (std::size_t i = 0; i < block.size() && in_.remaining_bytes() > 0;) {
      const std::string bytes = in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<std::size_t>(0, 64));
      std::memcpy(block.data() + i, bytes.data(), std::min(bytes.size(), block.size() - i));
      i += bytes.size() + in_.ConsumeIntegralInRange<std::size_t>(0, 4096);
    }
    return reinterpret_cast<T*>(block.data());
  }

 private:
  // Each entry is null when the 0..7 draw is 0, otherwise a string of up to 64 bytes; a final null
  // follows, so the list holds count + 1 pointers.
  char** list_of(int count) {
    auto& pointers = pointers_.emplace_back();
    for (int i = 0; i < count; ++i) {
      if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
        pointers.push_back(nullptr);
        continue;
      }
      // The string lives in texts_, so its data() pointer does not move when more strings are
      // added.
      auto& text = texts_.emplace_back(in_.ConsumeRandomLengthString(64));
      pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers.data();
  }

  FuzzedDataProvider& in_;
  std::deque<std::string> texts_;
  std::deque<std::vector<char*>> pointers_;
  std::deque<std::vector<char>> blocks_;
};

// Attaches the record to the root or leaves it out, decided by one input bool.
template <class R>
R* maybe(FuzzedDataProvider& in, R& record) {
  return in.ConsumeBool() ? &record : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parsed once on the first call and copied for each run; the result is dereferenced unchecked,
  // so kScene must parse.
  static const scene::Policy base = *scene::read_policy_json(kScene);
  static QuietServices services;
  FuzzedDataProvider in(data, size);
  Input make(in);

  // Fields are filled in a fixed order from one input stream, so the same input always yields the
  // same records.
  AdmctlMigrationRecord adm{};
  adm.status = make.number();
  adm.only_root_cmd_list_count = make.count();
  adm.only_root_cmd_list = make.strings(adm.only_root_cmd_list_count);
  DevctlMigrationRecord dev{};
  dev.status = make.number();
  dev.type_item_count = make.count();
  dev.type_items = make.records<DevctlTypeItem>(dev.type_item_count);
  dev.pvid_item_count = make.count();
  dev.pvid_items = make.records<DevctlPvidItem>(dev.pvid_item_count);
  dev.netcard_item_count = make.count();
  dev.netcard_items = make.records<DevctlNetcardItem>(dev.netcard_item_count);
  ExectlMigrationRecord exe{make.number(), make.number(), make.number()};
  FilectlMigrationRecord file{};
  file.file_protect_list_count = make.count();
  file.file_protect_list = make.strings(file.file_protect_list_count);
  KidctlMigrationRecord kid{};
  kid.status = make.number();
  kid.policy_count = make.count();
  kid.policies = make.records<KidPolicyRecord>(kid.policy_count);
  kid.subject_count = make.count();
  kid.subjects = make.records<KidSubjectRecord>(kid.subject_count);
  kid.resource_count = make.count();
  kid.resources = make.strings(kid.resource_count);
  kid.device_blacklist_count = make.count();
  kid.device_blacklist = make.records<KidDeviceBlacklistRecord>(kid.device_blacklist_count);
  StaticMeasurementMigrationRecord sm{};
  sm.check_point_count = make.count();
  sm.check_points = make.strings(sm.check_point_count);

  MigrationPolicyRecord root{};
  root.admctl = maybe(in, adm);
  root.devctl = maybe(in, dev);
  root.exectl = maybe(in, exe);
  root.filectl = maybe(in, file);
  root.kidctl = maybe(in, kid);
  root.static_measurement = maybe(in, sm);
  // One input in sixteen attaches kid regardless of what maybe chose and claims three policies
  // with a null array.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {  // refused, never read
    root.kidctl = &kid;
    kid.policy_count = 3;
    kid.policies = nullptr;
  }

  // Only roots that pass the pointer check go on to the merge.
  if (!migration::check_record_pointers(root)) return 0;
  // A fresh copy of the base, so every run merges into the same starting scene.
  scene::Policy merged = base;
  migration::apply_module_records(services, root, merged);
  (void)scene::write_policy_json(merged);
  // The tree of the merged scene is built and freed again at once, exercising both on every input
  // that passed the check.
  migration::free_migration_records(migration::build_migration_tree(merged, "/etc/pexar-scene/scene/f.json"));
  return 0;
}
