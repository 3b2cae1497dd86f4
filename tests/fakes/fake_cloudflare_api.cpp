// A stand-in for the Cloudflare API v4, for tests. It keeps accounts (with their API tokens),
// zones, named tunnels with their ingress configurations and connector tokens, and DNS records,
// and answers the endpoints Wayloft calls under /client/v4 with Cloudflare's envelope
// {"success", "errors": [{"code", "message"}], "messages", "result"}. It checks what a real API
// would refuse: the bearer token on every request, the account and zone a token may reach, and
// the exact request bodies (a body that differs from the documented one answers 400 with code
// 1000, so a test sees the mismatch in the message).
//
//   fake_cloudflare_api [--connector-dir DIR]
//
// It listens on 127.0.0.1 with a port of the system's choosing and prints "PORT <n>". With
// --connector-dir, every accepted ingress configuration is passed on to the fake connector the
// way Cloudflare passes it to cloudflared: DIR/knobs.json gets "origin" (the first rule's service)
// and "hostname", other knobs kept.
//
// Scenario and inspection, outside /client/v4 (JSON bodies, answers JSON):
//   POST /__admin/account {"id", "name", "token"}        an account and one more token for it
//   POST /__admin/zone {"id", "name", "status", "accountId", "sharedWith": [account ids],
//                       "listAlways": bool}           a zone; "sharedWith" accounts may read it,
//                                                      "listAlways" puts it in every zone listing
//   POST /__admin/zones {"accountId", "count", "status"}  `count` zones "zone<i>.test"
//   POST /__admin/record {"zoneId", "id"?, "type", "name", "content", "proxied"}  -> {"id"}
//   POST /__admin/fail {"method"?, "path"?, "status", "code"?, "success"?, "result"?, "raw"?,
//                       "oversize"?, "location"?, "delayMs"?, "times"?, "after"?}
//        requests with that method and path (the path below /client/v4 without the query; either
//        left out matches any): after `after` of them (default 0) served as usual, the next
//        `times` (default 1) are answered as told instead of served, "delayMs" late:
//        "raw" sends that text verbatim; "result" sends a successful envelope with it ("success"
//        true unless told); otherwise a failed envelope ("success" false unless told) with one
//        error of "code" when given. "oversize" puts more than 4 MiB of padding in front of the
//        envelope's members. Nothing in the state changes.
//   GET  /__admin/state   {"tunnels": [...], "records": [...], "requests": [{"method", "path",
//                         "query", "authorization", "contentType", "body"}]}
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/random.hpp"
#include "core/text.hpp"
#include "http/simple_server.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using wl::http::Request;
using wl::http::Response;

// handle() insists on a slash right after this prefix and then strips the prefix, so recorded
// requests and injected failures see paths such as "/zones".
constexpr std::string_view kPrefix = "/client/v4";

struct Account {
  std::string id, name;
};

struct Zone {
  std::string id, name, status, accountId;
  std::vector<std::string> sharedWith;
  bool listAlways = false;
};

// Deletion is a flag, not a removal: findTunnel() skips a deleted tunnel, while the
// is_deleted=true listing and the admin state still show it.
struct NamedTunnel {
  std::string id, accountId, name, configSrc, token;
  bool deleted = false;
  json config;  // the last accepted configuration, null before the first
};

struct Record {
  std::string id, zoneId, type, name, content;
  bool proxied = false;
  int ttl = 1;
};

// An empty method or path matches any request. The optional members keep "not given" apart from a
// given value, which injected() needs to pick its defaults.
struct Failure {
  std::string method, path;
  int status = 500;
  std::optional<int> code;
  std::optional<bool> success;
  std::optional<json> result;
  std::optional<std::string> raw;
  bool oversize = false;
  std::string location;
  int delayMs = 0;
  int times = 1;
  int after = 0;  // matching requests served normally first
};

// Guards the containers below. handle() holds it while a request is served, so the helpers that
// read or change them take no lock themselves and must not be called without it.
std::mutex mu;
std::vector<Account> accounts;
// One account may own several tokens, so this is a list of pairs and not a member of Account.
std::vector<std::pair<std::string, std::string>> tokens;  // token, account id
std::vector<Zone> zones;
std::vector<NamedTunnel> tunnels;
std::vector<Record> records;
// Kept in the order the tests queued them, because handle() lets the first match decide.
std::deque<Failure> failures;
json requests = json::array();
std::string connectorDir;

std::string hex(std::size_t bytes) { return *wl::randomID(bytes); }

// Cuts 32 hexadecimal digits into groups of 8, 4, 4, 4 and 12. It relies on hex() giving two
// digits for each byte.
std::string uuid() {
  std::string h = hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Standard alphabet with '=' padding. One byte "M" (77) gives 77 >> 2 = 19, 'T', then (77 & 3) <<
// 4 = 16, 'Q', and two pads: "TQ==". Empty input gives an empty string.
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from the unsigned size keeps inputs shorter than two bytes
  // from wrapping round to a huge bound.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(t[(v >> s) & 63]);
  }
  // One or two bytes are left over. They sit at the top of the 24-bit group, so one byte fills two
  // characters and two bytes fill three.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? t[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Removes at most one trailing dot, so "a.test." and "a.test" compare equal. The result points
// into the caller's text and must not outlive it.
std::string_view noDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

Response jsonAnswer(int status, const json& body) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

// A null info leaves "result_info" out altogether, which is how answers about a single object
// differ from listings.
Response ok(const json& result, const json& info = nullptr) {
  json body = {{"success", true}, {"errors", json::array()}, {"messages", json::array()}, {"result", result}};
  if (!info.is_null()) body["result_info"] = info;
  return jsonAnswer(200, body);
}

// The explicit json::array keeps "errors" a list, since nlohmann reads a brace list of pairs that
// start with a string as an object.
Response failure(int status, int code, const std::string& message) {
  return jsonAnswer(status, {{"success", false},
                             {"errors", json::array({{{"code", code}, {"message", message}}})},
                             {"messages", json::array()},
                             {"result", nullptr}});
}

Response badBody(const std::string& why) { return failure(400, 1000, "Request body refused: " + why); }

// Empty segments vanish, so "/zones//abc/" gives {"zones", "abc"} and a trailing slash makes no
// difference to routing. Percent escapes are left as they are.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

// The pointer leads into the vector and is good only until an account is added. Ids match in any
// letter case, so callers go on with the stored spelling, a->id.
Account* findAccount(const std::string& id) {
  for (auto& a : accounts)
    if (wl::iequals(a.id, id)) return &a;
  return nullptr;
}

Zone* findZone(const std::string& id) {
  for (auto& z : zones)
    if (wl::iequals(z.id, id)) return &z;
  return nullptr;
}

// The account is part of the key: another account's tunnel looks just like an unknown one, and so
// does a deleted one, which makes a second DELETE answer 404.
NamedTunnel* findTunnel(const std::string& accountId, const std::string& id) {
  for (auto& t : tunnels)
    if (wl::iequals(t.id, id) && t.accountId == accountId && !t.deleted) return &t;
  return nullptr;
}

// The owner and the accounts in sharedWith pass. listAlways plays no part here, so a zone can turn
// up in a listing and still answer 403 when it is opened.
bool mayReadZone(const Zone& z, const std::string& account) {
  if (z.accountId == account) return true;
  for (const auto& s : z.sharedWith)
    if (s == account) return true;
  return false;
}

// A zone may name an account that was never added; its account name is then empty.
json zoneJSON(const Zone& z) {
  const Account* a = findAccount(z.accountId);
  return {{"id", z.id}, {"name", z.name}, {"status", z.status}, {"paused", false}, {"type", "full"},
          {"account", {{"id", z.accountId}, {"name", a ? a->name : ""}}}};
}

json recordJSON(const Record& r) {
  const Zone* z = findZone(r.zoneId);
  return {{"id", r.id}, {"zone_id", r.zoneId}, {"zone_name", z ? z->name : ""}, {"name", r.name}, {"type", r.type},
          {"content", r.content}, {"proxied", r.proxied}, {"ttl", r.ttl}};
}

// The timestamps and the status are constants, so answers don't depend on the clock, and
// "inactive" says nothing about a running connector.
json tunnelJSON(const NamedTunnel& t) {
  return {{"id", t.id}, {"account_tag", t.accountId}, {"name", t.name}, {"created_at", "2026-01-01T00:00:00Z"},
          {"deleted_at", t.deleted ? json("2026-01-02T00:00:00Z") : json(nullptr)}, {"status", "inactive"},
          {"config_src", t.configSrc}};
}

// `count` is the size of this page and `total` that of the whole filtered list: 45 matches at 20
// per page give count 5 and total 45 on page 3.
json pageInfo(int page, int perPage, std::size_t count, std::size_t total) {
  return {{"page", page}, {"per_page", perPage}, {"count", count}, {"total_count", total}};
}

// A page of `all` (page numbers from 1); a bad number answers nullopt.
std::optional<int> number(const Request& req, const char* key, int fallback) {
  std::string v = req.query(key);
  if (v.empty()) return fallback;
  // At most six digits means std::stoi cannot overflow, and the digit check also turns away signs
  // and spaces.
  if (v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(v);
}

// Reads, changes and rewrites the file so that knobs a test has set itself survive. Without
// --connector-dir it does nothing.
void passToConnector(const std::string& service, const std::string& hostname) {
  if (connectorDir.empty()) return;
  std::string path = connectorDir + "/knobs.json";
  json knobs = json::object();
  if (std::ifstream in(path); in) {
    // Parsing without exceptions yields a discarded value for broken text. That is no object
    // either, so the next line starts afresh in both cases.
    knobs = json::parse(in, nullptr, false);
    if (!knobs.is_object()) knobs = json::object();
  }
  knobs["origin"] = service;
  knobs["hostname"] = hostname;
  {
    // The inner block closes the stream, and so flushes it, before the rename; a connector
    // starting meanwhile reads either the old file or the complete new one.
    std::ofstream out(path + ".api.tmp", std::ios::trunc);
    out << knobs.dump();
  }
  std::filesystem::rename(path + ".api.tmp", path);
}

// ---- The API ----

Response serveAPI(const Request& req, const std::string& account) {
  // Dropping the prefix needs no length check, as handle() has already matched it.
  auto seg = split(std::string_view(req.path).substr(kPrefix.size()));
  const std::string& m = req.method;
  bool bodyless = m == "GET" || m == "DELETE";
  if (bodyless && !req.body.empty()) return badBody(m + " carries a body");
  // The ordered type keeps members as the client sent them, which lets the key comparisons further
  // down check their order as well as their names.
  ordered_json body;
  if (!bodyless) {
    body = ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return badBody("not a JSON object");
  }
  auto denied = [] { return failure(403, 9109, "Unauthorized to access requested resource"); };

  // /accounts/{account}...
  if (!seg.empty() && seg[0] == "accounts" && seg.size() >= 2) {
    Account* a = findAccount(seg[1]);
    // An unknown account and somebody else's get the same 403, so the answer doesn't reveal which
    // ids exist. Comparing a->id works whatever letter case the path used.
    if (a == nullptr || a->id != account) return denied();
    if (seg.size() == 2 && m == "GET") return ok({{"id", a->id}, {"name", a->name}, {"type", "standard"}});
    if (seg.size() >= 3 && seg[2] == "cfd_tunnel") {
      if (seg.size() == 3 && m == "GET") {
        auto perPage = number(req, "per_page", 20), page = number(req, "page", 1);
        if (!perPage || !page || *perPage < 1 || *page < 1) return failure(400, 1001, "Invalid pagination");
        std::string deleted = req.query("is_deleted");
        std::vector<const NamedTunnel*> list;
        // Without is_deleted both kinds are listed; "true" selects the deleted ones and any other
        // value the live ones.
        for (const auto& t : tunnels)
          if (t.accountId == a->id && (deleted.empty() || (deleted == "true") == t.deleted)) list.push_back(&t);
        json result = json::array();
        // With 45 tunnels, page 3 and 20 per page, i starts at 40 and five entries follow. A page
        // past the end gives an empty list with status 200, not an error.
        for (std::size_t i = static_cast<std::size_t>((*page - 1) * *perPage); i < list.size() && result.size() < static_cast<std::size_t>(*perPage); ++i)
          result.push_back(tunnelJSON(*list[i]));
        return ok(result, pageInfo(*page, *perPage, result.size(), list.size()));
      }
      if (seg.size() == 3 && m == "POST") {
        if (body.size() != 2 || !body.contains("name") || !body["name"].is_string() || !body.contains("config_src"))
          return badBody("a tunnel needs exactly \"name\" and \"config_src\"");
        std::string name = body["name"].get<std::string>();
        // The length of 24 is the 8 characters of "Wayloft-" plus 16 lowercase hexadecimal digits,
        // which are searched from offset 8 onwards.
        if (name.size() != 24 || !name.starts_with("Wayloft-") || name.find_first_not_of("0123456789abcdef", 8) != std::string::npos)
          return badBody("tunnel name " + name);
        if (body["config_src"] != "cloudflare") return badBody("config_src must be \"cloudflare\"");
        // Deleted tunnels are passed over, so a name becomes free again once its tunnel is
        // deleted.
        for (const auto& t : tunnels)
          if (t.accountId == a->id && !t.deleted && t.name == name) return failure(409, 1013, "You already have a tunnel with this name");
        NamedTunnel t{uuid(), a->id, name, "cloudflare", "", false, nullptr};
        // The token can only be made once the tunnel has its id, because the id goes into it. It
        // has to be set before the push_back, which stores a copy.
        t.token = base64(json{{"a", a->id}, {"t", t.id}, {"s", base64(hex(32))}}.dump());
        tunnels.push_back(t);
        return ok(tunnelJSON(t));
      }
      if (seg.size() >= 4) {
        NamedTunnel* t = findTunnel(a->id, seg[3]);
        if (t == nullptr) return failure(404, 1003, "Tunnel not found");
        if (seg.size() == 4 && m == "DELETE") {
          // The entry stays in the vector, so the state endpoint can still show the test what was
          // deleted.
          t->deleted = true;
          return ok(tunnelJSON(*t));
        }
        if (seg.size() == 5 && seg[4] == "token" && m == "GET") return ok(t->token);
        // All checks come before the first change, so a refused body leaves the previous
        // configuration and the connector's knobs alone.
        if (seg.size() == 5 && seg[4] == "configurations" && m == "PUT") {
          // Exactly {"config": {"ingress": [{"hostname", "service"}, {"service": "http_status:404"}]}}.
          if (body.size() != 1 || !body.contains("config") || !body["config"].is_object() || body["config"].size() != 1 ||
              !body["config"].contains("ingress"))
            return badBody("a configuration is exactly {\"config\": {\"ingress\": [...]}}");
          const auto& rules = body["config"]["ingress"];
          if (!rules.is_array() || rules.size() != 2) return badBody("ingress must hold two rules");
          const auto& first = rules[0];
          std::vector<std::string> keys;
          if (first.is_object())
            for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
          // The key test must come first: it proves that both members exist before they are read.
          // A first rule that isn't an object leaves `keys` empty and is refused here too.
          if (keys != std::vector<std::string>{"hostname", "service"} || !first["hostname"].is_string() ||
              !first["service"].is_string() || !first["service"].get<std::string>().starts_with("http://127.0.0.1:"))
            return badBody("the first rule is {\"hostname\", \"service\": \"http://127.0.0.1:PORT\"}");
          if (rules[1] != ordered_json{{"service", "http_status:404"}}) return badBody("the last rule is {\"service\": \"http_status:404\"}");
          // Going through text turns the ordered value into the plain json type that NamedTunnel
          // holds.
          t->config = json::parse(body["config"].dump());
          // Still under the lock, so two configurations cannot interleave their rewriting of the
          // knobs file.
          passToConnector(first["service"].get<std::string>(), first["hostname"].get<std::string>());
          return ok({{"tunnel_id", t->id}, {"version", 1}, {"config", t->config}});
        }
      }
    }
    return failure(404, 7000, "No route for that URI");
  }

  // /zones...
  if (!seg.empty() && seg[0] == "zones") {
    if (seg.size() == 1 && m == "GET") {
      auto perPage = number(req, "per_page", 20), page = number(req, "page", 1);
      // Zone pages hold 1 to 50 entries; asking for 51 is refused rather than cut down to 50.
      if (!perPage || !page || *perPage < 1 || *perPage > 50 || *page < 1) return failure(400, 1001, "Invalid pagination");
      std::string accountID = req.query("account.id"), status = req.query("status");
      std::vector<const Zone*> list;
      for (const auto& z : zones) {
        // listAlways overrides the access check and both filters, so a test can have a listing
        // return zones that the client must sort out itself.
        bool listed = z.listAlways || (mayReadZone(z, account) && (accountID.empty() || z.accountId == accountID) &&
                                       (status.empty() || z.status == status));
        if (listed) list.push_back(&z);
      }
      json result = json::array();
      for (std::size_t i = static_cast<std::size_t>((*page - 1) * *perPage); i < list.size() && result.size() < static_cast<std::size_t>(*perPage); ++i)
        result.push_back(zoneJSON(*list[i]));
      return ok(result, pageInfo(*page, *perPage, result.size(), list.size()));
    }
    if (seg.size() >= 2) {
      Zone* z = findZone(seg[1]);
      // Unlike accounts, an unknown zone (404) and a forbidden one (403) can be told apart.
      if (z == nullptr) return failure(404, 7003, "Could not route to /zones/" + seg[1] + ", perhaps your object identifier is invalid?");
      if (!mayReadZone(*z, account)) return denied();
      if (seg.size() == 2 && m == "GET") return ok(zoneJSON(*z));
      if (seg.size() == 3 && seg[2] == "dns_records" && m == "GET") {
        std::string name = req.query("name");
        json result = json::array();
        for (const auto& r : records)
          if (r.zoneId == z->id && (name.empty() || wl::iequals(noDot(r.name), noDot(name)))) result.push_back(recordJSON(r));
        // Record listings are not split into pages: all matches go out at once, and page 1 of 100
        // is reported whatever the query asked for.
        return ok(result, pageInfo(1, 100, result.size(), result.size()));
      }
      if (seg.size() == 3 && seg[2] == "dns_records" && m == "POST") {
        std::vector<std::string> keys;
        for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
        // The comparison covers number, names and order, so the same five members in another order
        // are refused. Once it passes, the lookups below find their keys.
        if (keys != std::vector<std::string>{"type", "name", "content", "proxied", "ttl"})
          return badBody("a record is exactly {\"type\", \"name\", \"content\", \"proxied\", \"ttl\"}");
        if (body["type"] != "CNAME" || !body["name"].is_string() || !body["content"].is_string() || body["proxied"] != true ||
            body["ttl"] != 1)
          return badBody("a route is a proxied CNAME with ttl 1");
        std::string name = body["name"].get<std::string>();
        // The added dot keeps the match on a label boundary: for zone "example.test",
        // "a.example.test" passes and "notexample.test" is refused.
        if (!wl::iequals(name, z->name) && !wl::asciiLower(name).ends_with("." + wl::asciiLower(z->name)))
          return failure(400, 9007, "Record name is outside the zone");
        // Any stored record of that name in the zone blocks the new one, whatever its type,
        // including records added through the admin path.
        for (const auto& r : records)
          if (r.zoneId == z->id && wl::iequals(noDot(r.name), noDot(name)))
            return failure(400, 81053, "An A, AAAA, or CNAME record with that host already exists");
        Record r{hex(16), z->id, "CNAME", name, body["content"].get<std::string>(), true, 1};
        records.push_back(r);
        return ok(recordJSON(r));
      }
      if (seg.size() == 4 && seg[2] == "dns_records" && m == "DELETE") {
        for (auto it = records.begin(); it != records.end(); ++it) {
          if (it->zoneId == z->id && it->id == seg[3]) {
            // Erasing invalidates the iterator, so the answer takes the id from the path and the
            // loop is left at once.
            records.erase(it);
            return ok({{"id", seg[3]}});
          }
        }
        return failure(404, 81044, "Record does not exist");
      }
    }
    return failure(404, 7000, "No route for that URI");
  }
  return failure(404, 7000, "No route for that URI");
}

// Runs without the lock and on its own copy of the failure, so it must not touch the shared state.
// A delay therefore holds up this one answer.
Response injected(const Failure& f) {
  if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
  Response r;
  r.status = f.status;
  if (!f.location.empty()) r.set("Location", f.location);
  // Raw text keeps the chosen status and Location but goes out as HTML, and the envelope options,
  // "oversize" included, have no effect.
  if (f.raw) {
    r.set("Content-Type", "text/html");
    r.body = *f.raw;
    return r;
  }
  ordered_json env = ordered_json::object();
  // Giving a result, even a JSON null, makes the default true; with neither "success" nor "result"
  // it is false.
  env["success"] = f.success.value_or(f.result.has_value());
  env["errors"] = ordered_json::array();
  if (f.code) env["errors"].push_back({{"code", *f.code}, {"message", "injected failure"}});
  env["messages"] = ordered_json::array();
  env["result"] = f.result ? ordered_json(*f.result) : ordered_json(nullptr);
  r.set("Content-Type", "application/json");
  // A complete object; the oversize form drops its opening brace and puts the padding member in
  // front, so the text stays valid JSON.
  std::string members = env.dump();
  if (f.oversize) {
    // The padding comes first, so the envelope's object cannot end within the first 4 MiB.
    r.body = "{\"padding\":\"" + std::string((4u << 20) + 64, 'x') + "\"," + members.substr(1);
  } else {
    r.body = members;
  }
  return r;
}

// ---- The scenario ----

Response serveAdmin(const Request& req) {
  std::string_view what = std::string_view(req.path).substr(std::string_view("/__admin/").size());
  if (req.method == "GET" && what == "state") {
    json out = {{"tunnels", json::array()}, {"records", json::array()}, {"requests", requests}};
    for (const auto& t : tunnels)
      out["tunnels"].push_back({{"id", t.id}, {"accountId", t.accountId}, {"name", t.name}, {"configSrc", t.configSrc},
                                {"deleted", t.deleted}, {"config", t.config}, {"token", t.token}});
    for (const auto& r : records) out["records"].push_back(recordJSON(r));
    return jsonAnswer(200, out);
  }
  // Parsed without exceptions, so an empty or broken body ends in the 400 below along with any
  // method other than POST.
  json b = json::parse(req.body, nullptr, false);
  if (req.method != "POST" || b.is_discarded() || !b.is_object()) return jsonAnswer(400, {{"error", "POST a JSON object"}});
  // at() and the conversions throw on a missing or mistyped member; the handler below turns that
  // into a 400 with the library's message, which shows the test its mistake.
  try {
    if (what == "account") {
      std::string id = b.at("id");
      // Calling this again for a known id keeps the first name and merely adds the token.
      if (findAccount(id) == nullptr) accounts.push_back({id, b.value("name", "")});
      if (b.contains("token")) tokens.emplace_back(b["token"], id);
      return jsonAnswer(200, json::object());
    }
    if (what == "zone") {
      Zone z{b.at("id"), b.at("name"), b.value("status", "active"), b.at("accountId"),
             b.value("sharedWith", std::vector<std::string>{}), b.value("listAlways", false)};
      zones.push_back(z);
      return jsonAnswer(200, json::object());
    }
    if (what == "zones") {
      int count = b.at("count");
      for (int i = 0; i < count; ++i) {
        char id[33];
        // Numbering goes on from the zones already there: with three present, a count of 2 adds
        // "zone4.test" and "zone5.test". The 32 digits and the final NUL fill the 33 bytes.
        std::snprintf(id, sizeof id, "%032x", static_cast<unsigned>(zones.size() + 1));
        zones.push_back({id, "zone" + std::to_string(zones.size() + 1) + ".test", b.value("status", "active"), b.at("accountId")});
      }
      return jsonAnswer(200, json::object());
    }
    if (what == "record") {
      // Neither the zone nor the name is checked here, so a scenario can hold duplicates or record
      // types that the API route refuses.
      Record r{b.value("id", hex(16)), b.at("zoneId"), b.at("type"), b.at("name"), b.value("content", ""),
               b.value("proxied", false), 1};
      records.push_back(r);
      return jsonAnswer(200, {{"id", r.id}});
    }
    if (what == "fail") {
      Failure f;
      f.method = b.value("method", "");
      f.path = b.value("path", "");
      f.status = b.value("status", 500);
      if (b.contains("code")) f.code = b["code"].get<int>();
      if (b.contains("success")) f.success = b["success"].get<bool>();
      if (b.contains("result")) f.result = b["result"];
      if (b.contains("raw")) f.raw = b["raw"].get<std::string>();
      f.oversize = b.value("oversize", false);
      f.location = b.value("location", "");
      f.delayMs = b.value("delayMs", 0);
      f.times = b.value("times", 1);
      f.after = b.value("after", 0);
      failures.push_back(f);
      return jsonAnswer(200, json::object());
    }
  } catch (const json::exception& e) {
    return jsonAnswer(400, {{"error", e.what()}});
  }
  return jsonAnswer(404, {{"error", "unknown admin path"}});
}

// The order matters: admin calls are neither recorded nor made to fail, and injected failures come
// before authentication, so they apply to requests with a wrong token too.
Response handle(Request& req) {
  std::unique_lock lock(mu);
  if (req.path.starts_with("/__admin/")) return serveAdmin(req);
  if (!req.path.starts_with(std::string(kPrefix) + "/")) return failure(404, 7000, "No route for that URI");

  std::string relative = req.path.substr(kPrefix.size());
  // Recorded before anything can refuse the request, so tests also see those that were failed on
  // purpose or turned away.
  requests.push_back({{"method", req.method}, {"path", relative}, {"query", req.rawQuery},
                      {"authorization", std::string(req.header("Authorization"))},
                      {"contentType", std::string(req.header("Content-Type"))}, {"body", req.body}});

  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if ((!it->method.empty() && it->method != req.method) || (!it->path.empty() && it->path != relative)) continue;
    // A match that is still waiting uses up one count and ends the search, so later entries are
    // not consulted. With after 1 and times 2, request 1 is served, 2 and 3 fail, and 4 is served.
    if (it->after > 0) {
      --it->after;
      break;
    }
    // The copy is needed because the entry may be erased on the next line, and because injected()
    // runs after the lock is released.
    Failure f = *it;
    if (--it->times <= 0) failures.erase(it);
    lock.unlock();  // a delayed answer holds nothing up
    return injected(f);
  }

  std::string_view auth = req.header("Authorization");
  std::string account;
  if (auth.starts_with("Bearer ")) {
    for (const auto& [token, acc] : tokens)
      if (auth.substr(7) == token) account = acc;
  }
  // A missing header, another scheme and an unknown token all leave `account` empty and end here.
  if (account.empty()) return failure(401, 10000, "Authentication error");
  return serveAPI(req, account);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The flag without a folder after it falls through to the usage message and exit status 2.
    if (a == "--connector-dir" && i + 1 < argc) {
      connectorDir = argv[++i];
    } else {
      std::cerr << "usage: fake_cloudflare_api [--connector-dir DIR]\n";
      return 2;
    }
  }
  wl::http::IoRuntime io(2);
  wl::http::SimpleOptions options;
  // Sets the limit at 1 MiB (1,048,576 bytes) for every request.
  options.bodyLimit = [](const Request&) { return std::size_t(1 << 20); };
  auto server = wl::http::Server::listen(io.context(), {}, wl::http::simpleHandler(handle, options));
  if (!server) {
    std::cerr << server.error().message << "\n";
    return 1;
  }
  // std::endl flushes, which matters when the test reads this line through a pipe: otherwise it
  // would wait in the buffer while the process sleeps.
  std::cout << "PORT " << (*server)->port() << std::endl;
  // Runs until killed; the test that started it ends it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
