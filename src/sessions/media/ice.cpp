/*
 * Turns server URIs and host names into addresses, then drives one libnice agent through
 * gathering, connectivity checks and sending. create() configures the agent and hooks its signals,
 * which arrive in IceAccess and are passed on through IceEvents; gather() and setRemote() then
 * supply the two sides' candidates. Once a pair is selected, refreshDirect() decides whether
 * datagrams bypass libnice on a duplicated socket, and send() and sendBatch() follow that choice.
 * The descriptor and peer address they share are guarded by directMu, while close() undoes the
 * hooks before it lets the agent go.
 */
#include "sessions/media/ice.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>

#include <nice/agent.h>
#include <nice/interfaces.h>

#include "sessions/media/media_loop.hpp"

namespace wl::sessions::media {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which bytes
// above 0x7F are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Only parses the text, so a host name gives false without a DNS query; resolveIceHost() uses this
// to skip its lookup.
bool isIpAddress(const std::string& host) {
  NiceAddress address;
  nice_address_init(&address);
  return nice_address_set_from_string(&address, host.c_str()) != FALSE;
}

// TRUE asks libnice to include the loopback interfaces. The strings are copied out before the list
// and its elements are freed.
std::vector<std::string> everyLocalAddress() {
  std::vector<std::string> out;
  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* i = ips; i; i = i->next) out.emplace_back(static_cast<const char*>(i->data));
  g_list_free_full(ips, g_free);
  return out;
}

bool isLoopbackAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// FALSE leaves the loopback interfaces out, so an empty list means the machine has nothing else.
// An empty result leaves IceOptions::localAddresses unset, and libnice then picks the interfaces
// itself.
std::vector<std::string> loopbackOnlyAddresses() {
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  bool none = ips == nullptr;
  g_list_free_full(ips, g_free);
  if (none) return {"127.0.0.1"};
  return {};
}

// Peels the URI from the outside in: scheme, then query, then host and port. For example,
// "turn:relay:3479?transport=tcp" gives the scheme "turn", the transport "tcp", the host "relay"
// and the port 3479, with the kind TurnTcp. Without a port, the default stays: 3478, or 5349 for
// turns.
wl::Result<IceServerAddress> parseIceServer(const IceServer& server) {
  const wl::Error bad("The ICE server address " + server.url + " is not a stun:, turn: or turns: address");
  std::string_view url = server.url;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad;
  std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  IceServerAddress out;
  std::string transport;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string query = lower(rest.substr(q + 1));
    rest = rest.substr(0, q);
    // A stun URI may carry no query at all, and the others only "transport=", whose ten characters
    // the next step cuts off. The query was lowered beforehand, so "Transport=TCP" is accepted
    // too.
    if (scheme == "stun" || query.rfind("transport=", 0) != 0) return bad;
    transport = query.substr(10);
    if (transport != "udp" && transport != "tcp") return bad;
  }
  if (scheme == "stun") {
    out.kind = IceServerAddress::Kind::Stun;
  } else if (scheme == "turn") {
    out.kind = transport == "tcp" ? IceServerAddress::Kind::TurnTcp : IceServerAddress::Kind::TurnUdp;
  } else if (scheme == "turns") {
    if (transport == "udp") return bad;  // TURN over DTLS is not offered by libnice
    out.kind = IceServerAddress::Kind::TurnTls;
    out.port = 5349;
  } else {
    return bad;
  }
  std::string_view host = rest, port;
  // An IPv6 address has colons of its own, so it comes in brackets, and only a colon right after
  // the closing bracket starts a port. The brackets are dropped from the host, because libnice and
  // the resolver take the bare address.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad;
      port = after.substr(1);
      if (port.empty()) return bad;
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (port.empty()) return bad;
  }
  if (host.empty() || host.find_first_of("/@ ") != std::string_view::npos) return bad;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits: from_chars stops at the first other character, so "3478x"
    // fails the end test. A number too large for unsigned sets ec, and 70000 parses but fails the
    // range test, which is what makes the narrowing to 16 bits lossless.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return bad;
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  if (out.kind != IceServerAddress::Kind::Stun) {
    if (server.username.empty() || server.credential.empty()) {
      return wl::Error("The TURN server " + server.url + " needs a user name and a password");
    }
    out.username = server.username;
    out.credential = server.credential;
  }
  return out;
}

wl::Result<std::string> resolveIceHost(const std::string& host) {
  if (isIpAddress(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is named because getaddrinfo otherwise lists each address once for every type
  // it supports.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return wl::Error("The ICE server " + host + " could not be found");
  }
  // IPv4 first: it is what the participants' browsers and most TURN servers reach.
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[NI_MAXHOST] = "";
  // Turns the address into digits without a reverse lookup. It has to run before freeaddrinfo,
  // since pick points into that list.
  int rc = getnameinfo(pick->ai_addr, pick->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  if (rc != 0) return wl::Error("The ICE server " + host + " could not be found");
  return std::string(text);
}

// State behind one IceTransport. Its address is the user pointer of every libnice callback, so it
// lives on the heap and stays put when the transport's owner moves. The direct fields are written
// and read under directMu because sends may come from any thread; directFd is -1 whenever libnice
// has to do the sending.
struct IceTransport::Agent {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  IceEvents events;
  bool relayed = false;
  std::string local, remote;
  // While a plain UDP pair is selected and consented to, media goes out on a duplicate of that
  // pair's socket straight to the peer: one system call a packet, without libnice's agent lock
  // and GIO's message layer. Relayed pairs keep libnice's send, which wraps each datagram for
  // TURN (RFC 8656); libnice goes on reading the socket and answering the checks.
  std::mutex directMu;
  int directFd = -1;
  sockaddr_storage directTo{};
  socklen_t directToLen = 0;

  // Loop thread: takes the selected pair's socket, or drops it when `usable` is false.
  void refreshDirect(bool usable) {
    int fd = -1;
    sockaddr_storage to{};
    socklen_t toLen = 0;
    NiceCandidate* l = nullptr;
    NiceCandidate* r = nullptr;
    // Each failed condition leaves fd at -1, and storing that below puts sends back on libnice.
    // The same happens when the descriptor cannot be duplicated, so a failure here costs speed but
    // not the connection.
    if (usable && agent && nice_agent_get_selected_pair(agent, stream, 1, &l, &r) &&
        l->type != NICE_CANDIDATE_TYPE_RELAYED && l->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
      if (GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1)) {
        // Our own descriptor: libnice may close its socket whenever it frees the candidate.
        fd = fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
        g_object_unref(socket);
        nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&to));
        toLen = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      }
    }
    // The libnice calls are finished before the lock is taken, so senders wait only for the swap.
    // Closing the old descriptor under the lock keeps a sender from using a number that has just
    // been closed and perhaps given to another file.
    std::lock_guard lock(directMu);
    if (directFd >= 0) ::close(directFd);
    directFd = fd;
    directTo = to;
    directToLen = toLen;
  }
};

// Static functions with the signatures libnice calls, kept in a friend struct so that they can
// name the private Agent type. GLib passes the arguments without checking them, so a parameter
// list must match its signal exactly.
struct IceAccess {
  static void received(NiceAgent*, guint, guint, guint length, gchar* data, gpointer user) {
    auto* a = static_cast<IceTransport::Agent*>(user);
    if (a->events.onPacket && length > 0) {
      // onPacket gets a view of libnice's own buffer, not a copy, so a handler that needs the
      // bytes after it returns must copy them.
      a->events.onPacket({reinterpret_cast<std::uint8_t*>(data), length});
    }
  }
  static void gathered(NiceAgent*, guint, gpointer user) {
    auto* a = static_cast<IceTransport::Agent*>(user);
    if (a->events.onGathered) a->events.onGathered();
  }
  static void stateChanged(NiceAgent*, guint, guint, guint state, gpointer user) {
    auto* a = static_cast<IceTransport::Agent*>(user);
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        // The direct path is set up before onConnected runs, so a handler that sends at once
        // already uses it. Both states lead here, so onConnected(true) can come more than once for
        // one transport.
        a->refreshDirect(true);
        if (a->events.onConnected) a->events.onConnected(true);
        break;
      case NICE_COMPONENT_STATE_FAILED:
        // Consent lost (RFC 7675 §5.1) or no pair: nothing more may be sent past libnice.
        a->refreshDirect(false);
        if (a->events.onFailed) a->events.onFailed();
        break;
      default:
        // In the other states, such as disconnected or connecting, no pair is known to work, so
        // the direct socket is given up until the component connects again.
        a->refreshDirect(false);
        break;
    }
  }
  static void selected(NiceAgent* agent, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer user) {
    auto* a = static_cast<IceTransport::Agent*>(user);
    auto text = [](const NiceCandidate* c) {
      char address[NICE_ADDRESS_STRING_LEN] = "";
      nice_address_to_string(&c->addr, address);
      return std::string(address) + ":" + std::to_string(nice_address_get_port(&c->addr));
    };
    a->local = text(local);
    a->remote = text(remote);
    a->relayed = local->type == NICE_CANDIDATE_TYPE_RELAYED;
    // The selected pair can change while the component stays connected, and stateChanged() would
    // then not run, leaving the direct path on the old peer address. Before the component is
    // connected, this drops the path instead.
    NiceComponentState state = nice_agent_get_component_state(agent, a->stream, 1);
    a->refreshDirect(state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY);
  }
};

wl::Result<std::unique_ptr<IceTransport>> IceTransport::create(MediaLoop& loop, IceOptions options,
                                                               IceEvents events) {
  // From here on every early return destroys t, and its destructor runs close(), which releases
  // whatever part of the agent was already set up.
  std::unique_ptr<IceTransport> t(new IceTransport());
  t->a_ = std::make_unique<Agent>();
  Agent& a = *t->a_;
  a.events = std::move(events);
  a.agent = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  if (!a.agent) return wl::Error("The ICE agent could not be created");
  // ICE over TCP is not offered by the browsers we answer unless UDP is blocked, and then TURN
  // over TCP serves; UPnP mappings would only slow gathering down.
  g_object_set(a.agent, "controlling-mode", options.controlling ? TRUE : FALSE, "ice-tcp", FALSE, nullptr);
  // Setting a property that the class lacks makes GLib log a warning, so its presence is checked
  // first.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(a.agent), "upnp")) {
    g_object_set(a.agent, "upnp", FALSE, nullptr);
  }
  for (const auto& address : options.localAddresses) {
    NiceAddress local;
    nice_address_init(&local);
    if (!nice_address_set_from_string(&local, address.c_str()) || !nice_agent_add_local_address(a.agent, &local)) {
      return wl::Error("The local address " + address + " cannot carry ICE");
    }
  }
  a.stream = nice_agent_add_stream(a.agent, 1);
  if (a.stream == 0) return wl::Error("The ICE stream could not be created");
  bool stunSet = false;
  for (const auto& server : options.servers) {
    if (server.kind == IceServerAddress::Kind::Stun) {
      if (stunSet) continue;  // libnice asks one STUN server
      g_object_set(a.agent, "stun-server", server.host.c_str(), "stun-server-port", guint{server.port}, nullptr);
      stunSet = true;
      continue;
    }
    NiceRelayType type = server.kind == IceServerAddress::Kind::TurnUdp   ? NICE_RELAY_TYPE_TURN_UDP
                         : server.kind == IceServerAddress::Kind::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                          : NICE_RELAY_TYPE_TURN_TLS;
    // Called once per TURN server, each call adding a relay to the component, unlike the STUN
    // server, which is a single property of the agent.
    if (!nice_agent_set_relay_info(a.agent, a.stream, 1, server.host.c_str(), server.port, server.username.c_str(),
                                   server.credential.c_str(), type)) {
      return wl::Error("The TURN server " + server.host + " cannot be used");
    }
  }
  g_signal_connect(a.agent, "candidate-gathering-done", G_CALLBACK(IceAccess::gathered), &a);
  g_signal_connect(a.agent, "component-state-changed", G_CALLBACK(IceAccess::stateChanged), &a);
  g_signal_connect(a.agent, "new-selected-pair-full", G_CALLBACK(IceAccess::selected), &a);
  // Incoming datagrams, and the STUN traffic libnice handles itself, are processed on the loop's
  // context once this is attached. The signals are connected before it, and gathering starts only
  // with gather(), so no event is missed.
  if (!nice_agent_attach_recv(a.agent, a.stream, 1, loop.context(), IceAccess::received, &a)) {
    return wl::Error("The ICE stream could not be attached");
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(a.agent, a.stream, &ufrag, &pwd)) {
    return wl::Error("The ICE credentials could not be made");
  }
  t->ufrag_ = ufrag;
  t->pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  return t;
}

IceTransport::~IceTransport() { close(); }

wl::Status IceTransport::gather() {
  if (!a_ || !a_->agent) return wl::Error("The ICE agent is closed");
  if (!nice_agent_gather_candidates(a_->agent, a_->stream)) {
    return wl::Error("No local address can carry ICE");
  }
  return {};
}

std::vector<std::string> IceTransport::localCandidates() const {
  std::vector<std::string> out;
  if (!a_ || !a_->agent) return out;
  GSList* list = nice_agent_get_local_candidates(a_->agent, a_->stream, 1);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (gchar* line = nice_agent_generate_local_candidate_sdp(a_->agent, c)) {
      std::string_view text(line);
      // libnice writes a whole SDP line, "a=candidate:...", while callers want only the attribute
      // value; setRemote() puts the prefix back for the parser.
      if (text.rfind("a=", 0) == 0) text.remove_prefix(2);
      out.emplace_back(text);
      g_free(line);
    }
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

wl::Status IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                                   const std::vector<std::string>& candidates) {
  if (!a_ || !a_->agent) return wl::Error("The ICE agent is closed");
  if (!nice_agent_set_remote_credentials(a_->agent, a_->stream, ufrag.c_str(), pwd.c_str())) {
    return wl::Error("The participant's ICE credentials were refused");
  }
  GSList* list = nullptr;
  for (const auto& value : candidates) {
    std::string line = "a=" + value;
    // The transport token may be in either case, so the line is lowered for the comparison only;
    // the spaces around it keep the match to a whole word.
    if (lower(line).find(" tcp ") != std::string::npos) continue;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(a_->agent, a_->stream, line.c_str());
    if (!c) continue;  // e.g. an mDNS name: the peer's checks will teach us its address
    // There is a single component, since RTCP shares it with RTP, so a candidate for a second one
    // has no use here. It is not in the list yet and has to be freed on its own.
    if (c->component_id != 1) {
      nice_candidate_free(c);
      continue;
    }
    list = g_slist_append(list, c);
  }
  // With no usable candidate the checks still start from the peer's side, which we learn as
  // peer-reflexive candidates (RFC 8445 §7.3.1.3); libnice wants the call all the same.
  nice_agent_set_remote_candidates(a_->agent, a_->stream, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return {};
}

bool IceTransport::send(std::span<const std::uint8_t> datagram) {
  if (!a_ || !a_->agent) return false;
  {
    // Held across the system call, so refreshDirect() cannot close the descriptor in the middle of
    // it. The block ends before the libnice path, which therefore runs without this lock.
    std::lock_guard lock(a_->directMu);
    if (a_->directFd >= 0) {
      // Non-blocking as libnice's own send: a full socket buffer drops the datagram.
      return ::sendto(a_->directFd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&a_->directTo), a_->directToLen) >= 0;
    }
  }
  return nice_agent_send(a_->agent, a_->stream, 1, static_cast<guint>(datagram.size()),
                         reinterpret_cast<const gchar*>(datagram.data())) >= 0;
}

// The lock is kept for the whole batch, so other direct sends cannot land between its datagrams
// and the path cannot change halfway through it. With 150 datagrams and nothing refused, it makes
// three calls of 64, 64 and 22.
void IceTransport::sendBatch(std::span<const std::span<const std::uint8_t>> datagrams) {
  if (!a_ || !a_->agent) return;
  {
    std::lock_guard lock(a_->directMu);
    if (a_->directFd >= 0) {
      constexpr std::size_t kAtOnce = 64;
      std::array<mmsghdr, kAtOnce> messages{};
      std::array<iovec, kAtOnce> parts{};
      for (std::size_t at = 0; at < datagrams.size();) {
        std::size_t n = std::min(kAtOnce, datagrams.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
          parts[i] = {const_cast<std::uint8_t*>(datagrams[at + i].data()), datagrams[at + i].size()};
          messages[i] = {};
          messages[i].msg_hdr.msg_name = &a_->directTo;
          messages[i].msg_hdr.msg_namelen = a_->directToLen;
          messages[i].msg_hdr.msg_iov = &parts[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(a_->directFd, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A datagram the socket refuses (a full buffer, an ICMP error reported late) is lost as
        // a send() of it would be; the rest still go.
        at += sent > 0 ? static_cast<std::size_t>(sent) : 1;
      }
      return;
    }
  }
  for (const auto& d : datagrams)
    nice_agent_send(a_->agent, a_->stream, 1, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data()));
}

std::string IceTransport::selectedPair() const {
  if (!a_ || a_->local.empty()) return {};
  return a_->local + " " + a_->remote;
}

bool IceTransport::relayed() const { return a_ && a_->relayed; }

// Can be called again, as the destructor does, because a null agent ends it at once. The order
// matters: the handlers go first, so that nothing the teardown emits reaches the Agent, then the
// direct socket, and only then the receive callback and the stream. Agent itself stays, so
// selectedPair() and relayed() still report the last pair.
void IceTransport::close() {
  if (!a_ || !a_->agent) return;
  NiceAgent* agent = a_->agent;
  g_signal_handlers_disconnect_by_data(agent, a_.get());
  a_->refreshDirect(false);
  nice_agent_attach_recv(agent, a_->stream, 1, nullptr, nullptr, nullptr);
  nice_agent_remove_stream(agent, a_->stream);
  a_->agent = nullptr;
  // Releases the TURN allocations (a refresh with lifetime 0, RFC 8656 §7) instead of leaving
  // them to time out on the server.
  nice_agent_close_async(agent, nullptr, nullptr);
  g_object_unref(agent);
}

}  // namespace wl::sessions::media
