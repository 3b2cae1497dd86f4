// Members of the outside JSON documents the installers and the status check read: keys matched
// without regard to case, a missing or null member empty, another type than text unusable.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace wl::provisioning::detail {

inline const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (iequals(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// False when the member is there with a type other than text; `out` is left as it was when the
// member is missing or null.
inline bool text(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace wl::provisioning::detail
