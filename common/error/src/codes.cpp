#include <pexar/error/codes.hpp>

#include <pexar/log/syslog.hpp>

namespace pexar {

int scene_error_code(SceneErrorKind kind) {
  auto i = static_cast<int>(kind);
  return i >= 0 && i < kSceneErrorKindCount ? kSceneErrorCodes[static_cast<size_t>(i)] : 1;
}

int root_cause_code(const Error& e) {
  auto kind = e.root_scene_kind();
  return kind ? scene_error_code(*kind) : 1;
}

std::string error_chain_line(const Error& e) { return e.short_form(); }

void log_error_chain(const Error& e) { log::write_syslog(log::LogLevel::Error, error_chain_line(e)); }

namespace {
int fail_code(const Error& e, ChainLogger log) {
  log(e);
  return root_cause_code(e);
}
}  // namespace

int error_to_code(Result<void> outcome, ChainLogger log) {
  return outcome ? 0 : fail_code(outcome.error(), log);
}
int int_result_to_code(Result<int32_t> outcome, ChainLogger log) {
  return outcome ? 0 : fail_code(outcome.error(), log);
}
int result_to_code(Result<std::string> outcome, ChainLogger log) {
  return outcome ? 0 : fail_code(outcome.error(), log);
}

}  // namespace pexar
