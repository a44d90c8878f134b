#include "identity_cache.hpp"

namespace pexar::daemon {

KnownConnections& known_connections() {
  static KnownConnections* known = new KnownConnections();  // used by threads until the process ends
  return *known;
}

}  // namespace pexar::daemon
