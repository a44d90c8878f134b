// Where the validators and the policy generator send their log lines.
//
// The product writes them to the system log; tests hand in a sink that keeps
// the lines so that they can be looked at.
#pragma once

#include <string_view>

namespace pexar::policygen {

// Log levels as the system log writer takes them.
inline constexpr int kLogInfo = 1;
inline constexpr int kLogNotice = 2;
inline constexpr int kLogWarning = 3;
inline constexpr int kLogError = 4;

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(int level, std::string_view message) = 0;
};

// The sink that writes to the local system log.
LogSink& syslog_sink();

}  // namespace pexar::policygen
