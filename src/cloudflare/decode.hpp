// Private to the cloudflare library: reading the members of a "result" the way a strict typed
// decoder does. A missing or null member is the empty value; a member of another type throws
// Unexpected, which the caller turns into kUnexpected. Members not asked for are ignored.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace wl::cloudflare {

inline constexpr const char* kUnexpected = "Cloudflare returned an unexpected response";

struct Unexpected {};

inline const nlohmann::json& emptyObject() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

inline const nlohmann::json& asObject(const nlohmann::json& v) {
  if (v.is_null()) return emptyObject();
  if (!v.is_object()) throw Unexpected{};
  return v;
}

inline const nlohmann::json& asArray(const nlohmann::json& v) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (v.is_null()) return empty;
  if (!v.is_array()) throw Unexpected{};
  return v;
}

inline std::string asText(const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) throw Unexpected{};
  return v.get<std::string>();
}

inline std::string textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : asText(*it);
}

inline bool boolField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw Unexpected{};
  return it->get<bool>();
}

inline const nlohmann::json& objectField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? emptyObject() : asObject(*it);
}

}  // namespace wl::cloudflare
