// How the bus tests have callers' sockets examined: through copies of their
// descriptors, or through the kernel's socket diagnostics, as where the kernel
// refuses such copies.
#pragma once

#include "for_tests.hpp"

namespace bustest_support {

// Whether examining callers' sockets asks the kernel's socket diagnostics (whose
// lookups walk every socket of the namespace) only where the kernel refuses
// copies of a caller's descriptors.
struct SocketExamination {
  const char* name;
  bool by_diagnostics;
};
inline const SocketExamination kExaminations[] = {{"through copies", false},
                                                  {"through the socket diagnostics", true}};

// Examines callers' sockets as `e` says until this goes, then through copies.
class ExaminedBy {
 public:
  explicit ExaminedBy(const SocketExamination& e) { pexar::daemon::examine_sockets_by_diagnostics(e.by_diagnostics); }
  ~ExaminedBy() { pexar::daemon::examine_sockets_by_diagnostics(false); }
  ExaminedBy(const ExaminedBy&) = delete;
  ExaminedBy& operator=(const ExaminedBy&) = delete;
};

}  // namespace bustest_support
