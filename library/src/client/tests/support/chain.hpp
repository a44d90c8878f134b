// Looking at error chains in the client's tests.
#pragma once

#include <string>
#include <vector>

#include <pexar/error/codes.hpp>
#include <pexar/error/error.hpp>

namespace pexar::client::testing {

// The texts of the chain, outermost first.
inline std::vector<std::string> texts(const Error& e) {
  std::vector<std::string> out;
  for (const auto& layer : e.chain()) out.push_back(layer.text);
  return out;
}

// The chain of a reply failure: the context over "dbus replied an error message: <text>".
inline std::vector<std::string> reply_failure(const std::string& context, const std::string& text) {
  return {context, "dbus replied an error message: " + text};
}

}  // namespace pexar::client::testing
