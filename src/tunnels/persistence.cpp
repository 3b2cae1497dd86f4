// Writing the registry to the saved-tunnel storage, and reading it back at start.
#include "tunnels/persistence.hpp"

#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "core/platform.hpp"
#include "core/text.hpp"
#include "sessions/screen_config.hpp"
#include "sharing/shared_file.hpp"
#include "tunnels/connector.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/storage.hpp"

namespace wl::tunnels {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Written into each saved document; reading accepts 1 up to this number.
constexpr int kDocumentVersion = 4;

ordered_json bytesJSON(const Bytes32& b) {
  ordered_json a = ordered_json::array();
  for (auto v : b) a.push_back(static_cast<int>(v));
  return a;
}

// A JSON array of at most 32 integers 0..255 (missing ones stay zero, as a fixed-size array reads).
bool readBytes(const json& v, Bytes32& out) {
  out.fill(0);
  if (v.is_null()) return true;
  // The size check also keeps the loop below inside the 32 bytes of out.
  if (!v.is_array() || v.size() > 32) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_number_integer()) return false;
    // Read wide before the range check, so 256 is refused instead of wrapping to 0.
    auto n = v[i].get<std::int64_t>();
    if (n < 0 || n > 255) return false;
    out[i] = static_cast<std::uint8_t>(n);
  }
  return true;
}

// Thrown by the field readers below and caught at the end of restoreProfiles, which turns it into
// one general message.
struct ReadError {};

// Field access that fails the whole document on a wrong type, as a strict decoder would.
std::string text(const json& obj, const char* key) {
  // A missing key and null both read as an empty string, so the caller has to check the fields it
  // requires.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw ReadError{};
  return it->get<std::string>();
}

bool flag(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw ReadError{};
  return it->get<bool>();
}

// The pointer leads into the parsed document and is valid only while that lives; nullptr stands
// for a missing or null field.
const json* object(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw ReadError{};
  return &*it;
}

}  // namespace

// Walks the labels from dot to dot: "a.example.com" checks "a", "example" and "com". A trailing
// dot yields an empty last label, which is put to matchesHostLabel like the others.
bool validHostname(const std::string& name) {
  if (name.size() > 253 || name.find('.') == std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!matchesHostLabel(label)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Rebuilds the whole document from tunnels_ and account_, so the caller must hold mu_. A
// replacement is written in place of the gateway's settings for the tunnel with this id, which
// lets settings the gateway does not hold yet be saved; with nullptr each tunnel's settings come
// from its own gateway.
Status Manager::persistWithAuthLocked(const std::string& id, const AuthConfig* replacement) {
  // Without a storage nothing is kept and the call counts as a success.
  if (!storage_) return {};
  // After a failed load the registry does not reflect what is stored, and saving it would
  // overwrite the tunnels that could not be read.
  if (!storageError_.empty())
    return fail("Saved tunnels are unavailable: " + storageError_ + ". Restart after unlocking " + std::string(platform::kSecretStore));
  ordered_json doc = ordered_json::object();
  if (account_) doc["account"] = ordered_json{{"id", account_->id}, {"name", account_->name}, {"token", account_->token}};
  doc["version"] = kDocumentVersion;
  ordered_json& list = doc["tunnels"] = ordered_json::array();
  for (const auto& t : tunnels_) {
    AuthConfig auth = (replacement != nullptr && t->id == id) ? *replacement
                      : t->gateway                               ? t->gateway->authSnapshot()
                                                                 : AuthConfig{};
    ordered_json entry = ordered_json::object();
    if (t->screen) {
      ordered_json& screen = entry["screen"] = ordered_json{{"quality", t->screen->quality}};
      if (!t->screen->turnURL.empty()) screen["turnURL"] = t->screen->turnURL;
      if (!t->screen->turnUsername.empty()) screen["turnUsername"] = t->screen->turnUsername;
      if (!t->screen->turnPassword.empty()) screen["turnPassword"] = t->screen->turnPassword;
    }
    if (t->share) entry["share"] = sharing::savedShare(*t->share);
    if (t->remote) entry["remote"] = *t->remote;
    entry["id"] = t->id;
    entry["name"] = t->name;
    entry["target"] = t->target;
    // The key "digest" carries auth.password, and restoreProfiles reads it back into the same
    // field.
    entry["auth"] = ordered_json{{"enabled", auth.view.enabled}, {"username", auth.view.username},
                                 {"hasPassword", auth.view.hasPassword}, {"salt", bytesJSON(auth.salt)},
                                 {"digest", bytesJSON(auth.password)}};
    list.push_back(std::move(entry));
  }
  std::string bytes;
  try {
    // dump throws on a string that is not valid UTF-8. Nothing has reached the storage by then, so
    // the previous document stays.
    bytes = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (auto s = storage_->Save(bytes); !s) return fail("Could not save tunnels to " + std::string(platform::kSecretStore) + ": " + s.error().message);
  return {};
}

// Loads, parses and checks everything into local variables, and moves them into the Manager only
// at the very end. An early return therefore leaves the registry and the account as they were.
Status restoreProfiles(Manager& m) {
  std::shared_ptr<ProfileStorage> storage;
  {
    std::lock_guard lock(m.mu_);
    // The copied pointer keeps the storage alive, so Load can run without holding the lock.
    storage = m.storage_;
  }
  if (!storage) return {};
  auto loaded = storage->Load();
  if (!loaded) return loaded.takeError();
  // Nothing stored yet is a normal start with no tunnels, not an error.
  if (!*loaded || (*loaded)->empty()) return {};

  // With the last argument false, a syntax error gives a discarded value instead of an exception.
  json doc = json::parse(**loaded, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("Saved tunnel data could not be read");

  std::shared_ptr<CloudAccount> account;
  std::vector<std::shared_ptr<Tunnel>> restored;
  try {
    auto v = doc.find("version");
    if (v != doc.end() && !v->is_null() && !v->is_number_integer()) throw ReadError{};
    // Read wide: a version that does not fit an int must not wrap around into a known one.
    std::int64_t version = 0;
    // A missing or null version stays 0, which the range check below refuses.
    if (v != doc.end() && !v->is_null())
      version = v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX) ? INT64_MAX
                                                                                           : v->get<std::int64_t>();
    // doc is not const, so operator[] would insert a missing key; contains is asked first.
    const json* tunnelsValue = doc.contains("tunnels") && !doc["tunnels"].is_null() ? &doc["tunnels"] : nullptr;
    if (tunnelsValue && !tunnelsValue->is_array()) throw ReadError{};
    const json* acc = object(doc, "account");
    // Entries are read fully before any check, as a decoder of the whole document would.
    std::string accID = acc ? text(*acc, "id") : "", accName = acc ? text(*acc, "name") : "",
                accToken = acc ? text(*acc, "token") : "";

    // Versions 1 to 4 pass. 4294967300, which would wrap to 4 in a 32-bit int, is refused.
    if (version < 1 || version > kDocumentVersion) return fail("Unsupported saved tunnel format");
    if (acc) {
      if (!matchesCloudID(accID) || accToken.empty()) return fail("Invalid saved Cloudflare account");
      account = std::make_shared<CloudAccount>(CloudAccount{accID, accName, accToken});
    }
    // Ids must be unique because the Manager finds and replaces tunnels by id; a second entry with
    // the same id fails the whole document.
    std::set<std::string> seen;
    if (tunnelsValue) {
      for (const auto& e : *tunnelsValue) {
        if (!e.is_object()) throw ReadError{};
        std::string id = text(e, "id"), name = text(e, "name"), target = text(e, "target");
        const json* auth = object(e, "auth");
        const json* remote = object(e, "remote");
        const json* savedScreen = object(e, "screen");
        std::string quality, turnURL, turnUsername, turnPassword;
        if (savedScreen) {
          quality = text(*savedScreen, "quality");
          turnURL = text(*savedScreen, "turnURL");
          turnUsername = text(*savedScreen, "turnUsername");
          turnPassword = text(*savedScreen, "turnPassword");
        }
        AuthConfig cfg;
        if (auth) {
          cfg.view.enabled = flag(*auth, "enabled");
          cfg.view.username = text(*auth, "username");
          cfg.view.hasPassword = flag(*auth, "hasPassword");
          // value() hands over null for a missing key, and readBytes accepts that.
          if (!readBytes(auth->value("salt", json()), cfg.salt) || !readBytes(auth->value("digest", json()), cfg.password))
            throw ReadError{};
        }
        // The name's length is counted in code points, not bytes, as it is when a tunnel is
        // started.
        if (id.empty() || seen.count(id) || codePointCount(name) > kMaxNameLength) return fail("Invalid saved tunnel");
        seen.insert(id);
        if (!validateTarget(target)) return fail("Invalid saved target");
        // Incomplete credentials are refused only when authentication is on; a disabled entry may
        // lack both.
        if (cfg.view.enabled && (!cfg.view.hasPassword || trim(cfg.view.username).empty()))
          return fail("Saved authentication is incomplete");
        auto t = std::make_shared<Tunnel>();
        // Held apart from the tunnel until the screen settings are read, since they decide whether
        // a URL is set.
        std::optional<RemoteTunnel> saved;
        if (remote) {
          RemoteTunnel r{text(*remote, "id"), text(*remote, "accountId"), text(*remote, "zoneId"),
                         text(*remote, "hostname"), text(*remote, "dnsId")};
          // Of these fields only dnsId may be empty.
          if (!matchesTunnelID(r.id) || !matchesCloudID(r.accountId) || !matchesCloudID(r.zoneId) ||
              !validHostname(r.hostname) || (!r.dnsId.empty() && !matchesCloudID(r.dnsId)))
            return fail("Invalid saved domain tunnel");
          saved = std::move(r);
        }
        if (savedScreen) {
          // The same rules as at creation: a document with settings no session accepts is refused.
          auto config = sessions::screenConfig(quality, turnURL, turnUsername, turnPassword);
          if (!config) return config.takeError();
          if (e.contains("share") && !e["share"].is_null()) return fail("Conflicting saved share types");
          t->screen = std::make_shared<const sessions::ScreenConfig>(std::move(*config));
        }
        // There are three outcomes: an error ends the restore, an empty result means no share, and
        // otherwise the share is attached.
        if (auto share = sharing::restoreFileShare(e.value("share", json())); !share) return share.takeError();
        else if (*share) t->share = std::make_shared<sharing::FileShare>(std::move(**share));
        if (saved) {
          // A session's URL carries the prefix of a room that does not exist yet.
          if (!t->screen) t->url = t->publicURL("https://" + saved->hostname);
          t->remote = std::move(saved);
        }
        t->id = id;
        t->name = name;
        t->target = target;
        // No connector survives in the document, so a restored tunnel starts out stopped whatever
        // it was doing when saved.
        t->status = status::kStopped;
        t->auth = cfg.view;
        // The detached gateway holds the saved credentials for authSnapshot. Without it the next
        // save would write default settings over them, and a restart would not pick them up.
        t->gateway = Gateway::detached(cfg);
        // readLogs sets this when a run ends; a tunnel that has had no run needs it set here.
        t->done->set();
        restored.push_back(std::move(t));
      }
    }
  } catch (const ReadError&) {
    return fail("Saved tunnel data could not be read");
  } catch (const nlohmann::json::exception&) {
    return fail("Saved tunnel data could not be read");
  }
  // Both are replaced under one lock, so no other holder of it sees the tunnels without their
  // account.
  std::lock_guard lock(m.mu_);
  m.tunnels_ = std::move(restored);
  m.account_ = std::move(account);
  return {};
}

}  // namespace wl::tunnels
