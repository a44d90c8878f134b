// `merge`: lays the added scene files over the base scene file and writes the
// result as a new scene file.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <pexar/bus/codec.hpp>
#include <pexar/daemon/commands.hpp>
#include <pexar/daemon/merge.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/scene/scene_json.hpp>

namespace pexar::daemon {
namespace {

std::string list_text(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + bus::debug_quote(texts[i]);
  return out + "]";
}

// The output is the administrator's own choice: a link is followed to where it
// leads; an existing character device or FIFO (a terminal, a pipe, /dev/null) is
// written in place; a regular or missing file is replaced whole; a directory is
// refused.
Result<void> write_merge_output(const std::string& output, std::string_view text) {
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return fs::write_to_device(output, text);
    if (!S_ISREG(st.st_mode)) return fs::not_regular_error();
  } else if (errno != ENOENT) {
    return Error::os(errno);
  }
  auto target = fs::resolve_links(output);
  if (!target) return std::move(target.error());
  return fs::write_file_atomic(*target, text);
}

}  // namespace

Result<void> run_merge(const MergeArgs& args) {
  log::log_info("running merge command: " + args.base_on + " + " + list_text(args.to_add) +
                " => " + args.output);
  if (args.to_add.empty()) return ok();

  auto base_bytes = fs::read_file(args.base_on);
  if (!base_bytes) return std::move(base_bytes.error());
  auto merged = scene::read_policy_json(*base_bytes);
  if (!merged)
    return std::move(merged.error())
        .context("failed to deserialize policy")
        .context("failed to load base_on policy from " + args.base_on);

  std::vector<scene::Policy> added;
  for (const std::string& path : args.to_add) {
    auto policy = load_merge_input(path);
    if (!policy) return std::move(policy.error()).context("failed to load to_add policy");
    added.push_back(std::move(*policy));
  }

  for (const scene::Policy& add : added) {
    std::vector<std::string> name_path{merged->scene};
    merged->scene = add.scene;
    merged->enabled = add.enabled;
    merged->addon = add.addon;
    merged->priority = add.priority;
    merged->audit = add.audit;
    merged->interactive = add.interactive;
    merged->third_party = add.third_party;
    merged->version = add.version;
    for (auto& [key, module] : merged->modules) {
      auto it = add.modules.find(key);
      if (it != add.modules.end()) merge_policies(module, it->second, name_path);
    }
  }

  auto text = scene::write_policy_json(*merged);
  if (!text) return std::move(text.error()).context("failed to serialize merged policy");
  if (auto written = write_merge_output(args.output, *text); !written)
    return std::move(written.error()).context("failed to save merged policy");
  return ok();
}

}  // namespace pexar::daemon
