// Request bodies as the control routes decode them: JsonBody::decode under the largest route
// limit, then the accessors the routes call, on their own keys and on keys taken from the body.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support.hpp"

namespace {

constexpr std::size_t kLimit = 16384;  // the largest route limit (shares)

// The route keys, in other letter cases too: keys match without regard to case.
const char* const kKeys[] = {"target", "name", "mode", "zoneID", "ZONEID", "subdomain", "auth", "enabled",
                             "Enabled", "username", "password", "accountID", "token", "theme", "paths", ""};

// Up to four quoted strings of the body, as extra keys.
std::vector<std::string> keysIn(std::string_view body) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (keys.size() < 4) {
    auto open = body.find('"', at);
    if (open == std::string_view::npos) break;
    auto close = body.find('"', open + 1);
    if (close == std::string_view::npos) break;
    keys.emplace_back(body.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return keys;
}

void visit(wl::JsonBody& body, const std::vector<std::string>& keys, int depth) {
  using wl::fuzz::check;
  for (const std::string& key : keys) {
    bool before = body.ok();
    std::string t = body.text(key);
    check(wl::fuzz::validUtf8(t), "a text value is well-formed UTF-8");
    check(before || !body.ok(), "a body once invalid stays invalid");
    body.boolean(key);
    for (const auto& s : body.texts(key)) check(wl::fuzz::validUtf8(s), "a list entry is well-formed UTF-8");
    wl::JsonBody inner = body.object(key);
    if (depth < 1) visit(inner, keys, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = wl::fuzz::asText(data, size);
  auto body = wl::JsonBody::decode(text, kLimit);
  if (size > kLimit) wl::fuzz::check(!body, "a body over the limit is refused before decoding");
  if (size > 0) wl::fuzz::check(!wl::JsonBody::decode(text, size - 1), "the limit counts every byte");
  if (!body) return 0;
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  for (auto& k : keysIn(text)) keys.push_back(std::move(k));
  visit(*body, keys, 0);
  return 0;
}
