/*
 * Parses a request body into a JSON value and hands out its fields by type. The readers share one
 * lenient lookup and report a wrong type by returning an empty value and clearing a flag, so a
 * caller reads its fields first and checks ok() afterwards. Absent and null fields count as empty,
 * not as errors.
 */
#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/text.hpp"

namespace wl {

JsonBody::JsonBody() : value_(std::make_unique<nlohmann::json>(nullptr)) {}
JsonBody::JsonBody(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonBody::~JsonBody() = default;
JsonBody::JsonBody(JsonBody&&) noexcept = default;
JsonBody& JsonBody::operator=(JsonBody&&) noexcept = default;

std::optional<JsonBody> JsonBody::decode(std::string_view body, std::size_t limit) {
  if (body.size() > limit) return std::nullopt;
  // Reading from a stream stops after the first complete value; whatever follows is ignored.
  std::istringstream in{std::string(body)};
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A bare null is accepted and reads as an object without fields; an empty body does not parse
  // and is refused.
  if (!value.is_object() && !value.is_null()) return std::nullopt;
  return JsonBody(value);
}

const nlohmann::json* JsonBody::find(std::string_view key) const {
  if (!value_->is_object()) return nullptr;
  // An exact match wins; otherwise the first key equal without regard to case.
  if (auto it = value_->find(key); it != value_->end()) return &*it;
  // Keys are kept sorted, so with "ZONEID" and "zoneid" a search for "zoneID" finds "ZONEID",
  // whatever their order in the body.
  for (auto it = value_->begin(); it != value_->end(); ++it)
    if (iequals(it.key(), key)) return &it.value();
  return nullptr;
}

std::string JsonBody::text(std::string_view key) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) { ok_ = false; return {}; }
  return v->get<std::string>();
}

bool JsonBody::boolean(std::string_view key) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) { ok_ = false; return false; }
  return v->get<bool>();
}

std::vector<std::string> JsonBody::texts(std::string_view key) {
  const auto* v = find(key);
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) { ok_ = false; return out; }
  for (const auto& e : *v) {
    // One wrong element discards those already gathered: ["a", 1] gives an empty list.
    if (!e.is_string()) { ok_ = false; return {}; }
    out.push_back(e.get<std::string>());
  }
  return out;
}

JsonBody JsonBody::object(std::string_view key) {
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return JsonBody();
  if (!v->is_object()) { ok_ = false; return JsonBody(); }
  // A copy, so it outlives the parent; its errors do not reach the parent's flag.
  return JsonBody(*v);
}

}  // namespace wl
