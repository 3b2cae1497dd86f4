// A small HTTP server that answers a browser's ten-section offer with the real WebRTC transport
// and sends the participant's own screen and microphone back on the room's "screen" and
// "audio-0" tracks, so that a browser test sees both directions of SRTP work end to end.
//
//   peer_echo_server            prints "listening PORT" and serves 127.0.0.1:PORT until stdin closes
//   GET  /                      an empty page for the test's script
//   POST /offer                 {"type":"offer","sdp":...} -> {"type":"answer","sdp":...}
//   GET  /stats                 what the server saw, as JSON
//   POST /keyframe              sends a PLI for the participant's screen
//
// WAYLOFT_ECHO_NO_KEYFRAMES=1 sends the screen back without its keyframes (IDR, SPS, PPS), so the
// page can never decode it and must ask for one.
// WAYLOFT_MEDIA_TEST_DROP makes the transport lose that share of the screen packets it sends;
// WAYLOFT_ECHO_TIMINGS="disconnected,failed" (milliseconds) shortens the liveness timings;
// WAYLOFT_ECHO_TURN="url user password" gives the connection a TURN server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sessions/media/rtp.hpp"
#include "sessions/media/webrtc_peer.hpp"

using namespace wl::sessions;
using namespace wl::sessions::media;

namespace {

struct Counters {
  std::atomic<int> offers{0}, videoIn{0}, micIn{0}, otherIn{0}, keyframeRequests{0}, connected{0};
  std::atomic<std::uint32_t> videoSsrc{0};
  bool noKeyframes = false;
  std::mutex mu;
  std::vector<std::string> states;
};

Counters counters;
WebRtcPeerFactory* factory = nullptr;
std::mutex peersMu;
std::vector<std::unique_ptr<PeerConnection>> peers;

const char* stateName(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "?";
}

// Whether an H.264 RTP packet (RFC 6184) carries part of a keyframe: an IDR slice, SPS or PPS,
// alone, aggregated (STAP-A) or fragmented (FU-A).
bool keyframePart(Bytes rtp) {
  auto header = parseRtp(rtp);
  if (!header || header->payloadSize < 2) return false;
  const std::uint8_t* payload = rtp.data() + header->payloadOffset;
  int type = payload[0] & 0x1F;
  if (type == 28) type = payload[1] & 0x1F;
  return type == 5 || type == 7 || type == 8 || type == 24;
}

std::pair<int, std::string> answerOffer(const std::string& body) {
  ++counters.offers;
  auto offer = nlohmann::json::parse(body, nullptr, false);
  if (!offer.is_object() || !offer.contains("sdp")) return {400, "Invalid media offer\n"};
  auto self = std::make_shared<std::atomic<PeerConnection*>>(nullptr);
  PeerEvents events;
  events.onRtp = [self](const InTrack& track, std::span<std::uint8_t> rtp) {
    PeerConnection* pc = self->load();
    auto header = parseRtp(rtp);
    if (!pc || !header) return;
    MutableBytes bare = stripExtension(rtp, *header);
    if (track.mid == "0") {
      ++counters.videoIn;
      counters.videoSsrc = track.ssrc;
      if (!counters.noKeyframes || !keyframePart(bare)) pc->send(OutTrack::Screen, bare);
    } else if (track.mid == "1") {
      ++counters.micIn;
      pc->send(micTrack(0), bare);
    } else {
      ++counters.otherIn;
    }
  };
  events.onKeyframeRequest = [self](OutTrack track) {
    ++counters.keyframeRequests;
    PeerConnection* pc = self->load();
    if (pc && track == OutTrack::Screen && counters.videoSsrc) pc->requestKeyframe(counters.videoSsrc);
  };
  events.onState = [](PeerState s) {
    if (s == PeerState::Connected) ++counters.connected;
    std::lock_guard lock(counters.mu);
    counters.states.emplace_back(stateName(s));
  };
  PeerConfig config;
  if (const char* turn = std::getenv("WAYLOFT_ECHO_TURN")) {
    char url[256], user[128], password[128];
    if (std::sscanf(turn, "%255s %127s %127s", url, user, password) == 3) config.iceServers.push_back({url, user, password});
  }
  if (const char* timings = std::getenv("WAYLOFT_ECHO_TIMINGS")) {
    int disconnected = 0, failed = 0;
    if (std::sscanf(timings, "%d,%d", &disconnected, &failed) == 2) {
      config.disconnectedAfter = std::chrono::milliseconds(disconnected);
      config.failedAfter = std::chrono::milliseconds(failed);
    }
  }
  auto pc = factory->create(config, std::move(events));
  if (!pc) return {500, pc.error().message + "\n"};
  std::promise<wl::Result<std::string>> answered;
  auto future = answered.get_future();
  (*pc)->answer(offer["sdp"].get<std::string>(),
                [&answered](wl::Result<std::string> r) { answered.set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return {500, "No answer\n"};
  auto result = future.get();
  if (!result) return {result.error().status ? result.error().status : 500, result.error().message + "\n"};
  self->store(pc->get());
  {
    std::lock_guard lock(peersMu);
    peers.push_back(std::move(*pc));
  }
  nlohmann::ordered_json answer = {{"type", "answer"}, {"sdp", *result}};
  return {200, answer.dump()};
}

std::string stats() {
  nlohmann::ordered_json j;
  j["offers"] = counters.offers.load();
  j["videoIn"] = counters.videoIn.load();
  j["micIn"] = counters.micIn.load();
  j["otherIn"] = counters.otherIn.load();
  j["keyframeRequests"] = counters.keyframeRequests.load();
  j["connected"] = counters.connected.load();
  std::lock_guard lock(counters.mu);
  j["states"] = counters.states;
  return j.dump();
}

void serve(int fd) {
  std::string in;
  char buf[65536];
  std::size_t headerEnd = std::string::npos;
  while (headerEnd == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return close(fd), void();
    in.append(buf, static_cast<std::size_t>(n));
    headerEnd = in.find("\r\n\r\n");
  }
  std::size_t length = 0;
  auto cl = in.find("Content-Length:");
  if (cl == std::string::npos) cl = in.find("content-length:");
  if (cl != std::string::npos && cl < headerEnd) length = std::stoul(in.substr(cl + 15));
  while (in.size() < headerEnd + 4 + length) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return close(fd), void();
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = in.substr(0, in.find("\r\n"));
  std::string body = in.substr(headerEnd + 4, length);
  int status = 404;
  std::string type = "text/plain", out = "404 page not found\n";
  if (line.rfind("GET / ", 0) == 0) {
    status = 200, type = "text/html", out = "<!doctype html><title>peer</title>";
  } else if (line.rfind("GET /stats ", 0) == 0) {
    status = 200, type = "application/json", out = stats();
  } else if (line.rfind("POST /keyframe ", 0) == 0) {
    std::lock_guard lock(peersMu);
    if (!peers.empty() && counters.videoSsrc) peers.back()->requestKeyframe(counters.videoSsrc);
    status = 200, type = "application/json", out = "{}";
  } else if (line.rfind("POST /offer ", 0) == 0) {
    auto [s, text] = answerOffer(body);
    status = s, out = text, type = s == 200 ? "application/json" : "text/plain";
  }
  std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out;
  for (std::size_t at = 0; at < response.size();) {
    ssize_t n = write(fd, response.data() + at, response.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace

int main() {
  const char* noKeyframes = std::getenv("WAYLOFT_ECHO_NO_KEYFRAMES");
  counters.noKeyframes = noKeyframes && std::string(noKeyframes) == "1";
  WebRtcPeerFactory made;
  factory = &made;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0) return 1;
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  // The test ends us by closing our standard input (or by a signal).
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
