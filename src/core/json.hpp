// Request bodies as the control API and the public servers read them: the body's size limit is
// applied before decoding, only the first JSON value is read, keys match without regard to case
// and unknown keys are ignored. A field of the wrong type makes the whole body invalid.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wl {

class JsonBody {
 public:
  // Fails (nullopt) when the body is longer than `limit`, is not JSON, or is neither an object nor null.
  static std::optional<JsonBody> decode(std::string_view body, std::size_t limit);
  explicit JsonBody(const nlohmann::json& value);
  ~JsonBody();
  JsonBody(JsonBody&&) noexcept;
  JsonBody& operator=(JsonBody&&) noexcept;

  // Missing or null keys give the empty value; a value of another type marks the body invalid.
  std::string text(std::string_view key);
  bool boolean(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  // A nested object (empty when missing or null).
  JsonBody object(std::string_view key);

  // False once any field had the wrong type.
  bool ok() const { return ok_; }

 private:
  JsonBody();
  const nlohmann::json* find(std::string_view key) const;
  std::unique_ptr<nlohmann::json> value_;
  bool ok_ = true;
};

}  // namespace wl
