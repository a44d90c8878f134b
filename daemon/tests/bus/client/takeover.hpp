// The test client's modes that attack the connection count of a trusted program
// (takeover.cpp).
#pragma once

#include <optional>

namespace client {

// Runs the mode argv[1] names when it is one of these; nothing for any other.
std::optional<int> run_takeover_mode(int argc, char** argv);

}  // namespace client
