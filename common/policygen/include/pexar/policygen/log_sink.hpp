// Where the validators and the policy generator send their log lines.
//
// The product writes them to the system log; tests hand in a sink that keeps
// the lines so that they can be looked at.
#pragma once

#include <string_view>

#include <pexar/log/syslog.hpp>

namespace pexar::policygen {

// Log levels of the system log writer.
inline constexpr int kLogWarning = static_cast<int>(log::LogLevel::Warning);
inline constexpr int kLogError = static_cast<int>(log::LogLevel::Error);

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(int level, std::string_view message) = 0;
};

// The sink that writes to the local system log.
LogSink& syslog_sink();

}  // namespace pexar::policygen
