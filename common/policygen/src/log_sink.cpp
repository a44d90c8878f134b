/*
 * Provides one process-wide LogSink, created on first use, that passes each message and its level
 * to syslog.
 */
#include "pexar/policygen/log_sink.hpp"

#include <pexar/log/syslog.hpp>

namespace pexar::policygen {

namespace {

class SyslogSink final : public LogSink {
 public:
  void write(int level, std::string_view message) override { log::write_syslog(level, message); }
};

}  // namespace

LogSink& syslog_sink() {
  static SyslogSink sink;
  return sink;
}

}  // namespace pexar::policygen
