/*
 * Sends requests to Cloudflare's API and turns the answers into plain structs or error sentences.
 * The typed calls go through call, which runs request and keeps only its error text. request
 * checks its input, hands it to the Transport, then reads the envelope of the answer before it
 * judges the status. account, zones and zone decode the "result" with the helpers of decode.hpp
 * and catch Unexpected themselves, so it does not reach their callers. A Client holds only its
 * token, base URL and transport, and no call changes them.
 */
#include "cloudflare/cloudflare.hpp"

#include <sstream>

#include <nlohmann/json.hpp>

#include "cloudflare/decode.hpp"
#include "core/url.hpp"
#include "http/curl.hpp"

namespace wl::cloudflare {

using nlohmann::json;

namespace {

constexpr const char* kUnreachable = "Could not reach Cloudflare. Check your connection and try again";
constexpr const char* kInvalidRequest = "Invalid Cloudflare request";

// The project's libcurl client with the rules of this API: no redirects (the token is never
// replayed to another host), the whole request bounded, and a long body cut at the limit so that
// the envelope check judges it.
class CurlTransport : public Transport {
 public:
  explicit CurlTransport(std::chrono::milliseconds timeout) : http_(options(timeout)) {}

  Result<Response> send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                        const std::string& body) override {
    auto res = http_.send(http::ClientRequest{method, url, headers, body});
    // A status of 0 counts as no answer, like a failed send. The HTTP client's own error text is
    // dropped for one fixed sentence.
    if (!res || res->status == 0) return fail(kUnreachable);
    return Response{res->status, std::move(res->body)};
  }

 private:
  // Static because it runs in the constructor's initializer list, before http_ exists.
  static http::ClientOptions options(std::chrono::milliseconds timeout) {
    http::ClientOptions o;
    o.timeout = timeout;
    o.connectTimeout = std::chrono::milliseconds(0);  // the whole-request bound covers connecting
    o.followRedirects = false;
    o.maxResponseBytes = kMaxResponseBytes;
    o.cutLongBodies = true;
    return o;
  }

  http::Client http_;
};

// Only a non-empty run of A to Z passes: "GET" does, "get" and "GET /x" do not.
bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (char c : m)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// A header value may not carry a line break (it would start a header of its own) or a NUL.
bool validHeaderValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The envelope's three members; anything else in it is ignored. A member of the wrong type makes
// the whole body unreadable, as it would for a strict decoder.
struct Envelope {
  bool success = false;
  int code = 0;
  std::optional<json> result;
};

// Returns nothing for an unreadable body, and the defaults for members that are missing:
// {"success":true} gives success, code 0 and no result.
std::optional<Envelope> readEnvelope(const std::string& body) {
  std::istringstream in(body);
  json doc;
  try {
    in >> doc;  // the first JSON value; whatever follows it is not looked at
  } catch (const json::exception&) {
    // An empty body, an HTML page or JSON cut off at the size limit ends here.
    return std::nullopt;
  }
  Envelope env;
  // A bare null keeps the defaults, so request reports it as a refusal with code 0 and not as an
  // unreadable response.
  if (doc.is_null()) return env;
  if (!doc.is_object()) return std::nullopt;
  if (auto it = doc.find("success"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    env.success = it->get<bool>();
  }
  if (auto it = doc.find("errors"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    // Later entries are type-checked too, though only the first supplies the code, so a malformed
    // second entry still rejects the body. For [null, {"code": 7}] the code stays 0, because the
    // null holds the first place.
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json& e = (*it)[i];
      if (e.is_null()) continue;
      if (!e.is_object()) return std::nullopt;
      int code = 0;
      if (auto c = e.find("code"); c != e.end() && !c->is_null()) {
        if (!c->is_number_integer()) return std::nullopt;
        // Read as 64 bits so that the range check sees the real number: 3000000000 rejects the
        // body instead of being narrowed to another code.
        auto v = c->get<std::int64_t>();
        if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        code = static_cast<int>(v);
      }
      if (i == 0) env.code = code;
    }
  }
  // A null "result" is stored as a JSON null, which is not the same as a missing one: request
  // accepts the null but fails on the missing member when its caller wants a result.
  if (auto it = doc.find("result"); it != doc.end()) env.result = std::move(*it);
  return env;
}

}  // namespace

std::shared_ptr<Transport> curlTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlTransport>(timeout);
}

std::string CloudError::message() const {
  switch (status) {
    case 401:
    case 403: return "Cloudflare denied access. Check the token permissions and selected account/domains";
    case 404: return "Cloudflare resource not found. Refresh the account and try again";
    case 429: return "Cloudflare rate limit reached. Try again shortly";
    // Also reached by a 2xx answer whose envelope lacks success: status 200 with code 7 reads
    // "(HTTP 200, code 7)".
    default:
      return "Cloudflare request failed (HTTP " + std::to_string(status) + ", code " + std::to_string(code) +
             "). Check your account in Cloudflare";
  }
}

void to_json(nlohmann::ordered_json& j, const Zone& z) {
  // The inner double braces make "account" an object with one "id" member, the same nesting that
  // zoneFrom reads.
  j = nlohmann::ordered_json{{"id", z.id}, {"name", z.name}, {"status", z.status}, {"account", {{"id", z.accountId}}}};
}

// A null transport is replaced by the libcurl one with its default time-out of 15 seconds.
Client::Client(std::string token, std::string base, std::shared_ptr<Transport> http)
    : token_(std::move(token)), base_(std::move(base)), http_(http ? std::move(http) : curlTransport()) {}

// Returns nothing on success. `*result` is written only then, so a failed request leaves the
// caller's value as it was.
std::optional<CallError> Client::request(const std::string& method, const std::string& path, const nlohmann::ordered_json* body,
                                         json* result) const {
  std::string encoded;
  if (body != nullptr) {
    try {
      // dump throws on text that is not valid UTF-8; such a body fails here, before anything is
      // sent.
      encoded = body->dump();
    } catch (const json::exception& e) {
      return CallError{fail(e.what()), std::nullopt};
    }
  }
  std::string url = base_ + path;
  if (!validMethod(method) || !isHttpUrl(url) || !validHeaderValue(token_)) return CallError{fail(kInvalidRequest), std::nullopt};
  std::vector<std::string> headers = {"Authorization: Bearer " + token_, "Content-Type: application/json"};

  auto res = http_->send(method, url, headers, encoded);
  if (!res) return CallError{fail(kUnreachable), std::nullopt};

  // The body is read before the status is judged. A 404 with an unreadable body therefore yields
  // an error without a CloudError, and notFound() is false for it.
  auto env = readEnvelope(res->body);
  if (!env) return CallError{fail("Cloudflare returned an unreadable response (HTTP " + std::to_string(res->status) + ")"), std::nullopt};
  // Both signs are needed: a 2xx status alone, or "success" under another status, is still a
  // failure.
  if (res->status >= 200 && res->status <= 299 && env->success) {
    if (result != nullptr) {
      if (!env->result) return CallError{fail(kUnexpected), std::nullopt};
      *result = std::move(*env->result);
    }
    return std::nullopt;
  }
  CloudError cloud{res->status, env->code};
  return CallError{fail(cloud.message()), cloud};
}

Result<void> Client::call(const std::string& method, const std::string& path, const nlohmann::ordered_json* body, json* result) const {
  if (auto e = request(method, path, body, result)) return std::move(e->error);
  return {};
}

Result<AccountInfo> Client::account(const std::string& accountId) const {
  json result;
  if (auto s = call("GET", "/accounts/" + accountId, nullptr, &result); !s) return s.takeError();
  try {
    const json& obj = asObject(result);
    return AccountInfo{textField(obj, "id"), textField(obj, "name")};
  } catch (const Unexpected&) {
    return fail(kUnexpected);
  }
}

namespace {

// Throws Unexpected on a member of the wrong type, so it must be called inside a try block.
// Without an "account" the accountId comes out empty.
Zone zoneFrom(const json& value) {
  const json& obj = asObject(value);
  const json& account = objectField(obj, "account");
  return Zone{textField(obj, "id"), textField(obj, "name"), textField(obj, "status"), textField(account, "id")};
}

}  // namespace

Result<std::vector<Zone>> Client::zones(const std::string& accountId) const {
  std::vector<Zone> kept;
  for (int page = 1; page <= kMaxZonePages; ++page) {
    json result;
    std::string path = "/zones?account.id=" + accountId + "&status=active&per_page=" + std::to_string(kZonesPerPage) +
                       "&page=" + std::to_string(page);
    if (auto s = call("GET", path, nullptr, &result); !s) return s.takeError();
    std::size_t listed = 0;
    try {
      const json& list = asArray(result);
      // Counted before the filter below, because the end of the list shows in what Cloudflare
      // sent, not in what was kept. With 120 zones the pages hold 50, 50 and 20, and the third
      // ends the walk; with exactly 100, an empty third page does.
      listed = list.size();
      for (const auto& entry : list) {
        // One malformed entry fails the whole listing, even if the filter would have dropped it.
        Zone z = zoneFrom(entry);
        // The query already asks for these; a token scoped oddly can still list others.
        if (z.accountId == accountId && z.status == "active") kept.push_back(std::move(z));
      }
    } catch (const Unexpected&) {
      return fail(kUnexpected);
    }
    if (listed < static_cast<std::size_t>(kZonesPerPage)) return kept;
  }
  // Reached when all 1000 pages were full, that is after 50,000 entries. The zones gathered so far
  // are discarded, so a caller never takes a partial list for a complete one.
  return fail("Too many domains. Scope your token to fewer zones");
}

Status Client::probeTunnels(const std::string& accountId) const {
  return call("GET", "/accounts/" + accountId + "/cfd_tunnel?is_deleted=false&per_page=1", nullptr, nullptr);
}

Result<Zone> Client::zone(const std::string& zoneId) const {
  json result;
  if (auto s = call("GET", "/zones/" + zoneId, nullptr, &result); !s) return s.takeError();
  try {
    return zoneFrom(result);
  } catch (const Unexpected&) {
    return fail(kUnexpected);
  }
}

std::string queryEscape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: the two halves then stay within 0 to 15 as indexes into hex. The
  // UTF-8 byte 0xC3 gives 12 and 3, hence "%C3"; "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace wl::cloudflare
