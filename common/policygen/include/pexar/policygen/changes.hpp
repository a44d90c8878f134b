// The change records of a policy generation, sent with a policy save so that the
// daemon can bring a running framework up to date without compiling everything
// (the bus codec encodes them, <pexar/bus/payloads.hpp>).
#pragma once

#include <string>

namespace pexar::policygen {

// A dynamic variable whose value changed: scene, module key, the module's enabled flag.
struct DynVar {
  std::string scene;
  std::string name;
  bool value = false;
  bool operator==(const DynVar&) const = default;
};

// A policy section whose text changed: scene, section name (scene "_" module key).
struct SectionChanged {
  std::string scene;
  std::string name;
  bool operator==(const SectionChanged&) const = default;
};

}  // namespace pexar::policygen
