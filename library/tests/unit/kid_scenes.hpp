// Scenes and records for the tests of kid mode and user boxes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <pexar/scene/model.hpp>
#include <pexar_scene.h>

#include "scenes.hpp"

namespace pexar::lib::testing {

inline scene::App package(std::string name, std::string readable = "", scene::PackageType type = scene::PackageType::App) {
  if (readable.empty()) readable = name;
  return scene::App{scene::AppPackage{std::move(name), std::move(readable), type}};
}
inline scene::App path_app(std::string path) { return scene::App{scene::AppPath{std::move(path)}}; }

inline scene::Variable kid_variable(scene::Kid kid, std::string name = "policy") {
  scene::Variable v;
  v.name = std::move(name);
  v.value = scene::VariableTypes::make<scene::VariableKind::Kid>(std::move(kid));
  return v;
}

inline scene::Variable box_variable(std::vector<scene::BoxItem> boxes) {
  scene::Variable v;
  v.name = "box_list";
  v.value = scene::VariableTypes::make<scene::VariableKind::Box>(std::move(boxes));
  return v;
}

// The default scene with a kid value in kidctl, a box list and protected users in boxctl.
inline scene::Policy kid_box_scene(scene::Kid kid = {}, std::vector<scene::BoxItem> boxes = {},
                                   scene::TextList protected_users = {}) {
  scene::Policy p = default_scene();
  p.modules["kidctl"].variables.push_back(kid_variable(std::move(kid)));
  p.modules["boxctl"].enabled = true;
  p.modules["boxctl"].variables.push_back(box_variable(std::move(boxes)));
  p.modules["boxctl"].variables.push_back(
      text_list("user_protect", scene::VariableKind::Username, std::move(protected_users)));
  return p;
}

// A subject record as a C caller fills it.
inline KidSubjectRecord subject_record(int type, const std::string& name, const std::string& readable = "",
                                       int package_type = 0) {
  KidSubjectRecord r;
  std::memset(&r, 0, sizeof r);
  r.subject_type = type;
  std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
  std::memcpy(r.readable_name, readable.data(), std::min(readable.size(), sizeof r.readable_name));
  r.package_type = package_type;
  return r;
}

}  // namespace pexar::lib::testing
