#include "tunnels/gateway.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>
#include <openssl/crypto.h>

#include "core/random.hpp"
#include "core/text.hpp"
#include "http/proxy.hpp"
#include "http/server.hpp"

namespace wl::tunnels {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kConnectingIP = "CF-Connecting-IP";
constexpr std::string_view kUnavailable = "Local application unavailable. Check that it is running.";

// A dotted-quad IPv4 address in the strict form that inet_pton accepts (four decimal parts up to
// 255, no leading zeros): such text is already canonical. The common case, without a formatter.
bool isStrictIPv4(std::string_view t) {
  int parts = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - start < 3) v = v * 10 + static_cast<unsigned>(t[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && t[start] == '0')) return false;
    if (++parts == 4) return i == t.size();
    if (i == t.size() || t[i] != '.') return false;
    ++i;
  }
  return false;
}

// The address in canonical text form, or nullopt when the text is not an IP address. An
// IPv4-mapped IPv6 address keeps its IPv6 form ("::ffff:192.0.2.1"), as it was sent.
std::optional<std::string> canonicalAddress(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (isStrictIPv4(text)) return std::string(text);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr.to_string();
}

// The origin learns who asked and through which host, never what the visitor claimed: forwarding
// headers that came from outside are replaced. Head is a RequestHead or a QuickRequest; host and
// connectingIP are the first values received of those fields.
template <class Head>
void setForwarding(Head& out, std::string_view host, std::string_view connectingIP) {
  out.remove("Forwarded");
  out.remove("X-Forwarded-For");
  out.remove("X-Forwarded-Host");
  out.remove("X-Forwarded-Proto");
  if (auto ip = canonicalAddress(connectingIP)) out.add("X-Forwarded-For", *ip);
  out.add("X-Forwarded-Host", host);
  out.add("X-Forwarded-Proto", "https");
}

void rewriteForwarding(http::RequestHead& out) {
  std::string_view host, connectingIP;
  for (const auto& f : out.received()) {
    if (f.name() == bhttp::field::host) {
      if (host.empty()) host = f.value();
    } else if (connectingIP.empty() && f.name() == bhttp::field::unknown && iequals(f.name_string(), kConnectingIP)) {
      connectingIP = f.value();
    }
  }
  setForwarding(out, host, connectingIP);
}

bool containsNoTransform(std::string_view v) {
  constexpr std::string_view token = "no-transform";
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i)
    if (iequals(v.substr(i, token.size()), token)) return true;
  return false;
}

// Directive names are case-insensitive (RFC 9111 §5.2), so "No-Transform" counts as well.
void forbidCaching(http::ResponseHead& res) {
  bool noTransform = res.any("Cache-Control", containsNoTransform);
  res.set("Cache-Control", noTransform ? "private, no-store, no-transform" : "private, no-store");
}

bhttp::response<bhttp::string_body> plainAnswer(bhttp::status status, std::string_view message,
                                                std::string_view cacheControl) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(bhttp::field::cache_control, cacheControl);
  res.body().reserve(message.size() + 1);
  res.body().append(message).push_back('\n');
  res.prepare_payload();
  return res;
}

}  // namespace

struct Gateway::State {
  Admission admit(std::span<const std::string_view> authorizations, std::string_view connectingIP,
                  Clock::time_point now, ConnectionMemo* memo);
  static Admission checkCredentials(std::span<const std::string_view> authorizations, const AuthConfig& settings,
                                    ConnectionMemo* memo);
  void recordVisitor(std::string_view clientAddress, Clock::time_point now);
  void pruneLocked(Clock::time_point now);
  // Both make every connection's memo stale (generation).
  void replaceAuth(std::shared_ptr<const AuthConfig> next);
  void close();

  // Read on every request without the lock. generation changes (under mu) with every change of
  // the settings and with close(): a memo of an older generation is stale.
  std::atomic<bool> closed{true};
  std::atomic<std::uint64_t> generation{1};
  std::mutex mu;  // guards everything below but visitorSalt, set before sharing
  std::shared_ptr<const AuthConfig> auth;  // never changed in place: replaced
  std::map<Bytes32, Clock::time_point> visitors;
  Clock::time_point oldestVisit{};  // no entry of visitors is older: most prunes find nothing to do
  Bytes32 visitorSalt{};
};

namespace {

// The gateway's state and the proxy are the handler's own, which its server keeps for as long as
// any of its connections: taken by reference, they cost no change to a count that every I/O
// thread shares.
asio::awaitable<void> serveVisitor(Gateway::State& gate, const std::shared_ptr<http::ReverseProxy>& proxy,
                                   http::Exchange& ex) {
  auto& req = ex.parser().get();
  // Every Authorization field counts: a request may repeat it, and an origin may read any of them.
  boost::container::small_vector<std::string_view, 2> authorizations;
  for (auto [it, end] = req.equal_range(bhttp::field::authorization); it != end; ++it)
    authorizations.push_back(it->value());
  auto& state = ex.handlerState();
  if (!state) state = std::make_shared<Gateway::ConnectionMemo>();
  const auto admission = gate.admit(authorizations, req[kConnectingIP], Gateway::Clock::now(),
                                    static_cast<Gateway::ConnectionMemo*>(state.get()));
  switch (admission.outcome) {
    case Gateway::Admission::Outcome::stopped: {
      auto res = plainAnswer(bhttp::status::service_unavailable, "Tunnel stopped", "no-store");
      co_await ex.write(res);
      co_return;
    }
    case Gateway::Admission::Outcome::unauthorized: {
      auto res = plainAnswer(bhttp::status::unauthorized, "Authentication required", "no-store");
      res.set(bhttp::field::www_authenticate, "Basic realm=\"Wayloft\", charset=\"UTF-8\"");
      co_await ex.write(res);
      co_return;
    }
    case Gateway::Admission::Outcome::pass:
      break;
  }
  switch (admission.strip) {
    case Gateway::Admission::Strip::all:
      req.erase(bhttp::field::authorization);
      break;
    case Gateway::Admission::Strip::basic:
      for (auto [it, end] = req.equal_range(bhttp::field::authorization); it != end;)
        it = Gateway::isBasic(it->value()) ? req.erase(it) : std::next(it);
      break;
    case Gateway::Admission::Strip::none:
      break;
  }
  co_await proxy->serve(ex);
}

// The same checks and edits for a request on the quick lane. Whatever would not simply pass (a
// stopped tunnel, missing credentials) is left to serveVisitor, which answers it.
bool quickVisitor(Gateway::State& gate, http::QuickRequest& req, std::shared_ptr<void>& state) {
  boost::container::small_vector<std::string_view, 2> authorizations;
  std::string_view host, connectingIP;
  bool hostSeen = false, ipSeen = false;
  for (const auto& f : req) {
    if (f.name.size() == 13 && iequals(f.name, "Authorization")) {
      authorizations.push_back(f.value);
    } else if (!hostSeen && f.name.size() == 4 && iequals(f.name, "Host")) {
      host = f.value;
      hostSeen = true;
    } else if (!ipSeen && f.name.size() == kConnectingIP.size() && iequals(f.name, kConnectingIP)) {
      connectingIP = f.value;
      ipSeen = true;
    }
  }
  if (!state) state = std::make_shared<Gateway::ConnectionMemo>();
  auto admission = gate.admit(authorizations, connectingIP, Gateway::Clock::now(),
                            static_cast<Gateway::ConnectionMemo*>(state.get()));
  if (admission.outcome != Gateway::Admission::Outcome::pass) return false;
  switch (admission.strip) {
    case Gateway::Admission::Strip::all:
      req.remove("Authorization");
      break;
    case Gateway::Admission::Strip::basic:
      for (auto& f : req)
        if (f.name.size() == 13 && iequals(f.name, "Authorization") && Gateway::isBasic(f.value)) f.dropped = true;
      break;
    case Gateway::Admission::Strip::none:
      break;
  }
  setForwarding(req, host, connectingIP);
  return true;
}

}  // namespace

Gateway::ConnectionMemo& Gateway::ConnectionMemo::operator=(ConnectionMemo&& other) noexcept {
  OPENSSL_cleanse(admitted.data(), admitted.size());
  generation = other.generation;
  auth = std::move(other.auth);
  admitted.swap(other.admitted);
  visitor.swap(other.visitor);
  visitorRecorded = other.visitorRecorded;
  return *this;
}

Gateway::ConnectionMemo::~ConnectionMemo() { OPENSSL_cleanse(admitted.data(), admitted.size()); }

struct Gateway::Impl {
  std::shared_ptr<http::ReverseProxy> proxy;
  std::shared_ptr<http::Server> server;
};

Result<std::shared_ptr<Gateway>> Gateway::create(asio::io_context& io, const std::string& target,
                                                 const AuthConfig& auth, const GatewayOptions& gatewayOptions) {
  auto origin = http::parseOrigin(target);
  if (!origin) return origin.takeError();
  std::shared_ptr<Gateway> g(new Gateway());
  auto gate = g->state_;
  gate->auth = std::make_shared<const AuthConfig>(auth);
  gate->closed = false;
  if (auto st = randomBytes(gate->visitorSalt); !st) return st.takeError();

  http::ProxyOptions options;
  options.rewrite = rewriteForwarding;
  options.quick = [gate](http::QuickRequest& req, std::shared_ptr<void>& state) { return quickVisitor(*gate, req, state); };
  options.modifyResponse = forbidCaching;
  options.onError = [](const boost::system::error_code&) {
    return plainAnswer(bhttp::status::bad_gateway, kUnavailable, "private, no-store");
  };
  options.onRefusal = [](bhttp::status status, std::string_view message) {
    return plainAnswer(status, message, "private, no-store");
  };
  options.maxOriginConnections = gatewayOptions.maxOriginConnections;
  options.originWait = gatewayOptions.originWait;
  options.minBodyRate = gatewayOptions.minBodyRate;
  options.bodyGrace = gatewayOptions.bodyGrace;
  auto proxy = http::ReverseProxy::create(io, *origin, std::move(options));
  if (!proxy) return proxy.takeError();

  http::Limits limits;
  limits.readHeaderTimeout = gatewayOptions.readHeaderTimeout;
  limits.idleTimeout = gatewayOptions.idleTimeout;
  auto server = http::Server::bind(io, limits);
  if (!server) return server.takeError();
  (*server)->start([gate, p = *proxy](http::Exchange& ex) { return serveVisitor(*gate, p, ex); }, (*proxy)->quickLane());
  g->address_ = (*server)->address();
  g->impl_ = std::make_shared<Impl>(Impl{*proxy, *server});
  return g;
}

std::shared_ptr<Gateway> Gateway::detached(const AuthConfig& auth) {
  std::shared_ptr<Gateway> g(new Gateway());
  g->state_->auth = std::make_shared<const AuthConfig>(auth);
  return g;
}

Gateway::Gateway() : state_(std::make_shared<State>()) {}

Gateway::~Gateway() {
  // Requests still on their way find it stopped: the state outlives the gateway.
  state_->close();
  if (impl_) {
    impl_->server->close();
    impl_->proxy->close();
  }
}

Status Gateway::setAuth(bool enabled, const std::string& username, const std::string& password) {
  auto next = applyAuthRules(authSnapshot(), enabled, username, password);
  if (!next) return next.takeError();
  replaceAuth(std::move(*next));
  return {};
}

void Gateway::applyAuth(const AuthConfig& auth) { replaceAuth(auth); }

void Gateway::replaceAuth(AuthConfig auth) {
  state_->replaceAuth(std::make_shared<const AuthConfig>(std::move(auth)));
  closeConnections();
}

void Gateway::State::replaceAuth(std::shared_ptr<const AuthConfig> next) {
  std::lock_guard lock(mu);
  auth = std::move(next);
  generation.fetch_add(1, std::memory_order_release);
}

// Visitors authenticated under the old settings must not keep their connections (a kept-alive
// or upgraded one would never be checked again).
void Gateway::closeConnections() {
  if (impl_) impl_->server->closeConnections();
}

AuthConfig Gateway::authSnapshot() const {
  std::lock_guard lock(state_->mu);
  return *state_->auth;
}

bool Gateway::closed() const { return state_->closed.load(std::memory_order_acquire); }

void Gateway::State::pruneLocked(Clock::time_point now) {
  if (visitors.empty() || now - oldestVisit < kVisitorWindow) return;
  auto oldest = Clock::time_point::max();
  for (auto it = visitors.begin(); it != visitors.end();) {
    if (now - it->second >= kVisitorWindow) {
      it = visitors.erase(it);
    } else {
      oldest = std::min(oldest, it->second);
      ++it;
    }
  }
  oldestVisit = oldest;
}

Gateway::Snapshot Gateway::snapshot() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.pruneLocked(Clock::now());
  return Snapshot{s.auth->view, s.closed ? 0 : static_cast<int>(s.visitors.size())};
}

void Gateway::recordVisitor(std::string_view clientAddress, Clock::time_point now) {
  state_->recordVisitor(clientAddress, now);
}

void Gateway::State::recordVisitor(std::string_view clientAddress, Clock::time_point now) {
  auto address = canonicalAddress(clientAddress);
  if (!address) return;
  // Only a salted digest is kept: the table never holds a visitor's address.
  Bytes32 key = digestOf({std::string_view(reinterpret_cast<const char*>(visitorSalt.data()), visitorSalt.size()), *address});

  std::lock_guard lock(mu);
  pruneLocked(now);
  auto it = visitors.find(key);
  if (it != visitors.end()) {
    it->second = now;
  } else if (visitors.size() < kMaxVisitors) {
    if (visitors.empty()) oldestVisit = now;
    visitors.emplace(key, now);
  } else {
    return;
  }
  oldestVisit = std::min(oldestVisit, now);
}

bool Gateway::isBasic(std::string_view authorization) {
  return iequals(authorization.substr(0, authorization.find_first_of(" \t")), "Basic");
}

Gateway::Admission Gateway::admit(std::span<const std::string_view> authorizations, std::string_view connectingIP,
                                  Clock::time_point now, ConnectionMemo* memo) {
  return state_->admit(authorizations, connectingIP, now, memo);
}

Gateway::Admission Gateway::State::admit(std::span<const std::string_view> authorizations,
                                         std::string_view connectingIP, Clock::time_point now,
                                         ConnectionMemo* memo) {
  if (closed.load(std::memory_order_acquire)) return Admission{Admission::Outcome::stopped};
  // The settings: the memo's own copy while their generation is current, else the lock once.
  std::shared_ptr<const AuthConfig> held;
  const AuthConfig* settings = nullptr;
  if (memo && memo->generation == generation.load(std::memory_order_acquire)) {
    settings = memo->auth.get();
  } else {
    std::uint64_t current = 0;
    {
      std::lock_guard lock(mu);
      held = auth;
      current = generation.load(std::memory_order_relaxed);
    }
    settings = held.get();
    if (memo) *memo = ConnectionMemo{current, held};
  }
  auto admission = checkCredentials(authorizations, *settings, memo);
  if (admission.outcome != Admission::Outcome::pass) return admission;
  if (!memo) {
    recordVisitor(connectingIP, now);
  } else if (connectingIP != memo->visitor || now - memo->visitorRecorded >= kRevisitInterval ||
             now < memo->visitorRecorded) {
    recordVisitor(connectingIP, now);
    memo->visitor.assign(connectingIP);
    memo->visitorRecorded = now;
  }
  return admission;
}

Gateway::Admission Gateway::State::checkCredentials(std::span<const std::string_view> authorizations,
                                                    const AuthConfig& settings, ConnectionMemo* memo) {
  Admission admission;
  if (settings.view.enabled) {
    admission.strip = Admission::Strip::all;
    // The value this connection was admitted with, under these same settings: no digest. The
    // comparison runs in full (a connection may carry the requests of several visitors).
    if (memo && authorizations.size() == 1 && !memo->admitted.empty() &&
        authorizations[0].size() == memo->admitted.size() &&
        CRYPTO_memcmp(authorizations[0].data(), memo->admitted.data(), memo->admitted.size()) == 0)
      return admission;
    // Every Basic value must match, not just one of them: a request with many would otherwise
    // try many passwords at once.
    bool matched = false;
    for (auto value : authorizations) {
      if (!isBasic(value)) continue;
      auto given = parseBasicCredentials(value);
      if (!given || !credentialsMatch(settings, *given)) return Admission{Admission::Outcome::unauthorized};
      matched = true;
    }
    if (!matched) return Admission{Admission::Outcome::unauthorized};
    if (memo) {
      OPENSSL_cleanse(memo->admitted.data(), memo->admitted.size());
      if (authorizations.size() == 1) memo->admitted.assign(authorizations[0]);
      else memo->admitted.clear();
    }
  } else if (settings.view.hasPassword) {
    // Basic credentials never reach the origin of a tunnel that has a password, even while
    // authentication is off: they may be that very password.
    for (auto value : authorizations)
      if (isBasic(value)) admission.strip = Admission::Strip::basic;
  }
  return admission;
}

void Gateway::State::close() {
  std::lock_guard lock(mu);
  closed = true;
  generation.fetch_add(1, std::memory_order_release);
  visitors.clear();
}

void Gateway::close() {
  state_->close();
  if (impl_) {
    impl_->server->close();
    impl_->proxy->close();
  }
}

}  // namespace wl::tunnels
