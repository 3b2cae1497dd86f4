// An 8-person session's media through the real wayloft process, with the browsers replaced by a
// load generator that speaks the same SDP, DTLS and SRTP: one presenter's screen at 3.5 Mbit/s and
// eight microphones (50 packets a second each) for 60 s.
//
// `wayloft -headless` runs with the fake connector as `cloudflared`, as the end-to-end tests run
// it: the control API creates a session, the guests join through the connector's edge and the
// gateway and the host admits them, the host presents, and every member (one child process of
// this program each, so that no shared receive loop queues the viewers' packets) offers through
// the session's media route. Printed: wayloft's CPU per second of media (% of one core), packets
// per second, and the screen's latency from the presenter's send to a viewer's receive (p50, p99;
// every process reads the machine's one monotonic clock), beside the floor measured in the same
// run: SRTP protect plus one send per packet at the room's outgoing rate (CPU, in a child of its
// own), and one protect/send/receive/unprotect hop over loopback UDP (latency).
//
//   bench_media WAYLOFT FAKE_CONNECTOR [seconds=60] [members=8] [video_kbps=3500]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sessions/media/rtp.hpp"
#include "sessions/media/srtp.hpp"
#include "support/media_offerer.hpp"
#include "support/raw_http.hpp"

using namespace wl::sessions::media;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The wayloft process group to end when the bench gives up.
pid_t appGroup = -1;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_media: %s\n", why.c_str());
  if (appGroup > 0) kill(-appGroup, SIGKILL);
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A UDP socket on a free loopback port; `address` is set to where it listens.
int loopbackSocket(sockaddr_in& address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return fd;
}

// ---- HTTP to the control server and the room (one request per connection)

struct Answer {
  int status = 0;
  std::string body;
};

Answer request(const std::string& url, const std::string& method, const std::string& body,
               const std::vector<std::string>& headers) {
  // http://127.0.0.1:PORT/path
  auto hostStart = url.find("//") + 2;
  auto pathStart = url.find('/', hostStart);
  std::string host = url.substr(hostStart, pathStart - hostStart);
  int port = std::atoi(host.substr(host.find(':') + 1).c_str());
  std::string req = method + " " + url.substr(pathStart) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto raw = wl::test::rawExchange(port, req, std::chrono::seconds(30));
  Answer a;
  a.status = raw.status();
  auto end = raw.text.find("\r\n\r\n");
  if (end != std::string::npos) a.body = raw.text.substr(end + 4);
  return a;
}

// ---- signalling with the children: one line each way

void sendLine(FILE* f, const std::string& line) {
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

std::string readLine(FILE* f) {
  char buf[4096];
  if (!std::fgets(buf, sizeof buf, f)) return {};
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

Child spawnSelf(const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) die("pipe failed");
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  c.to = fdopen(toChild[1], "w");
  c.from = fdopen(fromChild[0], "r");
  return c;
}

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- one member (child process): offers, then sends its media and times the screen it receives

// One-byte header extensions as Chromium sends them on video: mid and the transport-wide sequence;
// the send time follows them.
std::size_t writeVideoPacket(std::uint8_t* p, bool marker, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                             std::uint16_t twccSeq, std::size_t payload) {
  writeRtpHeader({p, 12}, marker, wl::test::Offerer::kVideoPayloadType, seq, ts, ssrc);
  p[0] |= 0x10;
  std::uint8_t ext[12] = {0xBE, 0xDE, 0, 2,
                          static_cast<std::uint8_t>(wl::test::Offerer::kMidExtension << 4), '0',
                          static_cast<std::uint8_t>(wl::test::Offerer::kTwccExtension << 4 | 1),
                          static_cast<std::uint8_t>(twccSeq >> 8), static_cast<std::uint8_t>(twccSeq), 0, 0, 0};
  std::memcpy(p + 12, ext, sizeof ext);
  std::int64_t t = nowNs();
  std::memcpy(p + 24, &t, 8);
  std::memset(p + 32, 0x5A, payload - 8);
  return 24 + payload;
}

// Arguments: the room's base URL, the member's session token, whether it presents, its samples file.
int runMember(const std::string& base, const std::string& token, bool presenter, const std::string& samplesFile,
              int videoKbps) {
  std::mutex mu;
  std::vector<double> samples;
  samples.reserve(1 << 20);
  std::atomic<long> received{0};
  wl::test::Offerer self([&](int section, Bytes rtp) {
    received.fetch_add(1, std::memory_order_relaxed);
    if (section != 0 || presenter) return;
    auto h = parseRtp(rtp);
    if (!h || h->payloadSize < 8) return;
    std::int64_t sent;
    std::memcpy(&sent, rtp.data() + h->payloadOffset, 8);
    double ms = static_cast<double>(nowNs() - sent) / 1e6;
    std::lock_guard lock(mu);
    samples.push_back(ms);
  });
  auto offer = self.offer();
  if (!offer) {
    sendLine(stdout, "error offer: " + offer.error().message);
    return 1;
  }
  auto a = request(base + "offer", "POST", json{{"type", "offer"}, {"sdp", *offer}}.dump(),
                   {"X-Session-Token: " + token});
  auto answer = json::parse(a.body, nullptr, false);
  if (a.status != 200 || !answer.is_object()) {
    sendLine(stdout, "error the room did not answer (" + std::to_string(a.status) + "): " + a.body);
    return 1;
  }
  if (auto ok = self.accept(answer.value("sdp", "")); !ok) {
    sendLine(stdout, "error answer: " + ok.error().message);
    return 1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!self.connected() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!self.connected()) {
    sendLine(stdout, "error not connected");
    return 1;
  }
  sendLine(stdout, "connected");

  // Media once told: the screen as 30 frames a second of 1100-byte packets sent together, the
  // microphone as one 120-byte Opus packet every 20 ms.
  if (readLine(stdin) != "media") return 1;
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread media([&] {
    std::array<std::uint8_t, 1500 + kSrtpMaxOverhead> p{};
    const double frameBytes = videoKbps * 1000.0 / 8 / 30;
    const int packets = static_cast<int>(frameBytes / 1100) + 1;
    std::uint16_t vseq = 0, twcc = 0, aseq = 0;
    std::uint32_t vts = 0, ats = 0;
    auto start = Clock::now();
    long frames = 0, ticks = 0;
    while (!stop) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      for (; presenter && frames < static_cast<long>(elapsed * 30); ++frames) {
        vts += 3000;
        for (int k = 0; k < packets; ++k) {
          std::size_t size = writeVideoPacket(p.data(), k == packets - 1, ++vseq, vts, self.ssrc(0), ++twcc, 1100);
          self.send(p.data(), size);
          sent.fetch_add(1, std::memory_order_relaxed);
        }
      }
      for (; ticks < static_cast<long>(elapsed * 50); ++ticks) {
        writeRtpHeader({p.data(), 12}, false, wl::test::Offerer::kOpusPayloadType, ++aseq, ats += 960, self.ssrc(1));
        std::int64_t t = nowNs();
        std::memcpy(p.data() + 12, &t, 8);
        std::memset(p.data() + 20, 0x33, 112);
        self.send(p.data(), 132);
        sent.fetch_add(1, std::memory_order_relaxed);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The page asks for the room's state once a second; a member that stops is dropped.
  std::thread poll([&] {
    while (!stop) {
      request(base + "state", "GET", "", {"X-Session-Token: " + token});
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  long receivedAtReset = 0, sentAtReset = 0;
  for (std::string line; !(line = readLine(stdin)).empty();) {
    if (line == "reset") {
      std::lock_guard lock(mu);
      samples.clear();
      receivedAtReset = received.load();
      sentAtReset = sent.load();
      sendLine(stdout, "ok");
    } else if (line == "stop") {
      break;
    }
  }
  long in = received.load() - receivedAtReset, out = sent.load() - sentAtReset;
  stop = true;
  media.join();
  poll.join();
  {
    std::lock_guard lock(mu);
    std::ofstream f(samplesFile, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(double)));
  }
  sendLine(stdout, "done " + std::to_string(in) + " " + std::to_string(out));
  return 0;
}

// ---- the floor: SRTP protect and one send per packet, alone, the least a forwarding room does

int runFloor(long rate, long seconds) {
  auto srtp = SrtpSession::create(SrtpProfile::AeadAes128Gcm, std::vector<std::uint8_t>(28, 7),
                                  std::vector<std::uint8_t>(28, 9));
  if (!srtp) return 1;
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  int sink = loopbackSocket(to);
  // Nobody reads the sink: what a send costs the sender is the same either way.
  std::array<std::uint8_t, 1500 + kSrtpMaxOverhead> packet{};
  auto start = Clock::now();
  long sent = 0;
  std::uint16_t seq = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    long due = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() * static_cast<double>(rate));
    for (; sent < due; ++sent) {
      // The room's mix: half the packets screen-sized, half microphone-sized.
      std::size_t size = sent % 2 ? 1100 : 160;
      writeRtpHeader(packet, false, 111, ++seq, static_cast<std::uint32_t>(sent), 0x1234);
      std::size_t n = (*srtp)->protectRtp(packet.data(), size);
      sendto(sock, packet.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Packets reach a room in bursts: a frame's packets together, a microphone every 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(sock);
  close(sink);
  return 0;
}

// A protect/send/receive/unprotect hop over loopback UDP, a frame's packets at once 30 times a
// second as the screen comes: the latency that any forwarding adds to.
std::vector<double> floorLatency(int packetsPerFrame, int seconds) {
  auto out = SrtpSession::create(SrtpProfile::AeadAes128Gcm, std::vector<std::uint8_t>(28, 1), std::vector<std::uint8_t>(28, 2));
  auto in = SrtpSession::create(SrtpProfile::AeadAes128Gcm, std::vector<std::uint8_t>(28, 2), std::vector<std::uint8_t>(28, 1));
  int a = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  int b = loopbackSocket(to);
  timeval tv{0, 200000};
  setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<double> samples;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::uint8_t p[2048];
    while (!stop) {
      ssize_t n = recv(b, p, sizeof p, 0);
      if (n <= 0) continue;
      std::size_t m = (*in)->unprotectRtp(p, static_cast<std::size_t>(n));
      if (m < 20) continue;
      std::int64_t sent;
      std::memcpy(&sent, p + 12, 8);
      samples.push_back(static_cast<double>(nowNs() - sent) / 1e6);
    }
  });
  std::array<std::uint8_t, 1500 + kSrtpMaxOverhead> packet{};
  auto start = Clock::now();
  long sent = 0;
  long frames = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    long due = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() * 30);
    for (; frames < due; ++frames)
      for (int k = 0; k < packetsPerFrame; ++k, ++sent) {
        writeRtpHeader(packet, false, 102, static_cast<std::uint16_t>(sent), 0, 0x4321);
        std::int64_t t = nowNs();
        std::memcpy(packet.data() + 12, &t, 8);
        std::size_t n = (*out)->protectRtp(packet.data(), 1100);
        sendto(a, packet.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  reader.join();
  close(a);
  close(b);
  return samples;
}

// ---- the real wayloft process with the fake connector

class Wayloft {
 public:
  Wayloft(const std::string& binary, const std::string& connector) {
    char pattern[] = "/tmp/wayloft-bench-media-XXXXXX";
    if (!mkdtemp(pattern)) die("mkdtemp failed");
    root_ = pattern;
    for (auto d : {"config", "bin", "fake"}) std::filesystem::create_directories(root_ + "/" + d);
    std::filesystem::create_symlink(std::filesystem::absolute(connector), root_ + "/bin/cloudflared");
    std::ofstream(root_ + "/fake/knobs.json") << "{}";
    int out[2];
    if (pipe(out) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      close(out[0]);
      setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
      setenv("HOME", root_.c_str(), 1);
      setenv("PATH", (root_ + "/bin:/usr/bin:/bin").c_str(), 1);
      setenv("WAYLOFT_FAKE_CONNECTOR_DIR", (root_ + "/fake").c_str(), 1);
      unsetenv("WAYLOFT_PERSIST");
      // Nothing may reach outside services; the session's STUN server is nobody on loopback.
      setenv("WAYLOFT_STATUS_URL", "http://127.0.0.1:9/api/v2/status.json", 1);
      setenv("WAYLOFT_CLOUDFLARE_API_BASE", "http://127.0.0.1:9/client/v4", 1);
      setenv("WAYLOFT_CONNECTOR_RELEASE_URL", "http://127.0.0.1:9/connector/latest", 1);
      setenv("WAYLOFT_CONNECTOR_DOWNLOAD_PREFIX", "http://127.0.0.1:9/connector/download/", 1);
      setenv("WAYLOFT_STUN_URL", "stun:127.0.0.1:9", 1);
      execl(binary.c_str(), binary.c_str(), "-headless", nullptr);
      _exit(127);
    }
    close(out[1]);
    appGroup = pid_;
    out_ = fdopen(out[0], "r");
    std::string line = readLine(out_);
    if (!line.starts_with("http://127.0.0.1:") || line.find('#') == std::string::npos)
      die("wayloft printed no dashboard URL: " + line);
    address_ = line.substr(0, line.find("/#"));
    token_ = line.substr(line.find('#') + 1);
    // Whatever else it prints is read and dropped, so that it never blocks on a full pipe.
    drain_ = std::thread([f = out_] {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, f)) {
      }
    });
  }
  ~Wayloft() {
    kill(-pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain_.join();
    std::fclose(out_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  pid_t pid() const { return pid_; }

  json api(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto a = request(address_ + "/api/" + path, method, method == "POST" ? body.dump() : "",
                     {"Authorization: Bearer " + token_});
    if (a.status != 200) die(method + " /api/" + path + ": " + std::to_string(a.status) + " " + a.body);
    return json::parse(a.body, nullptr, false);
  }

  // The fake connector's edge port for the run whose public URL begins `url`.
  int edgePort(const std::string& url) {
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/fake")) {
      if (e.path().extension() != ".json" || e.path().filename() == "knobs.json") continue;
      std::ifstream f(e.path());
      auto r = json::parse(f, nullptr, false);
      std::string base = r.is_object() ? r.value("url", "") : "";
      if (!base.empty() && url.starts_with(base + "/r/")) return r.value("edgePort", 0);
    }
    return 0;
  }

  std::string root_;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread drain_;
  std::string address_, token_;
};

template <class F>
bool waitUntil(F f, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

int runBench(const std::string& binary, const std::string& connector, int seconds, int memberCount, int videoKbps) {
  if (memberCount < 2 || memberCount > 8) die("members must be 2 to 8");
  Wayloft app(binary, connector);

  // A session with its tunnel connected, the host's page address and the edge's.
  app.api("POST", "screen/create", {{"mode", "quick"}, {"quality", "720"}, {"auth", {{"enabled", false}}}, {"name", "bench"}});
  std::string id, publicURL;
  if (!waitUntil([&] {
        json state = app.api("GET", "state");
        for (const auto& t : state["tunnels"])
          if (t.contains("screen") && t.value("status", "") == "Connected") {
            id = t["id"];
            publicURL = t["url"];
            return true;
          }
        return false;
      }, std::chrono::seconds(30)))
    die("the session's tunnel did not connect: " + app.api("GET", "state")["tunnels"].dump());
  std::string hostURL = app.api("POST", "screen/open?id=" + id)["url"];
  std::string direct = hostURL.substr(0, hostURL.find('#'));
  std::string hostToken = hostURL.substr(hostURL.find('#') + 1);
  std::string prefix = publicURL.substr(publicURL.find("/r/"));
  int edgePort = 0;
  waitUntil([&] { return (edgePort = app.edgePort(publicURL)) > 0; }, std::chrono::seconds(10));
  if (edgePort == 0) die("no record of the connector's edge port");
  std::string edge = "http://127.0.0.1:" + std::to_string(edgePort) + prefix;

  auto hostAction = [&](const json& body) {
    auto a = request(direct + "action", "POST", body.dump(), {"X-Session-Token: " + hostToken});
    if (a.status != 200) die("action " + body.dump() + ": " + std::to_string(a.status) + " " + a.body);
  };
  // The host presents; the guests come through the edge as a guest's browser does, are admitted
  // and allowed their microphones.
  hostAction({{"action", "present"}, {"member", "host"}});
  hostAction({{"action", "capture"}, {"enabled", true}});
  std::vector<std::pair<std::string, std::string>> members{{direct, hostToken}};
  for (int i = 1; i < memberCount; ++i) {
    auto joined = request(edge + "join", "POST", json{{"name", "Guest " + std::to_string(i)}}.dump(), {});
    auto j = json::parse(joined.body, nullptr, false);
    if (joined.status != 200 || !j.is_object()) die("join: " + std::to_string(joined.status) + " " + joined.body);
    hostAction({{"action", "approve"}, {"member", j["id"]}});
    hostAction({{"action", "allow-mic"}, {"member", j["id"]}});
    members.emplace_back(edge, j["token"]);
  }

  std::vector<Child> children;
  for (std::size_t i = 0; i < members.size(); ++i)
    children.push_back(spawnSelf({"member", members[i].first, members[i].second, i == 0 ? "1" : "0",
                                  app.root_ + "/samples-" + std::to_string(i), std::to_string(videoKbps)}));
  for (auto& c : children)
    if (auto line = readLine(c.from); line != "connected") die("a member did not connect: " + line);
  for (auto& c : children) sendLine(c.to, "media");

  std::this_thread::sleep_for(std::chrono::seconds(2));  // the room's first keyframe requests, BWE
  for (auto& c : children) sendLine(c.to, "reset");
  for (auto& c : children) readLine(c.from);
  double cpuBefore = cpuSeconds(app.pid());
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpuRoom = cpuSeconds(app.pid()) - cpuBefore;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : children) sendLine(c.to, "stop");
  long received = 0, sent = 0;
  std::vector<double> latency;
  for (std::size_t i = 0; i < children.size(); ++i) {
    long in = 0, out = 0;
    std::sscanf(readLine(children[i].from).c_str(), "done %ld %ld", &in, &out);
    received += in;
    sent += out;
    int status = 0;
    waitpid(children[i].pid, &status, 0);
    std::fclose(children[i].to);
    std::fclose(children[i].from);
    std::ifstream f(app.root_ + "/samples-" + std::to_string(i), std::ios::binary);
    for (double v; f.read(reinterpret_cast<char*>(&v), sizeof v);) latency.push_back(v);
  }
  long outRate = static_cast<long>(static_cast<double>(received) / wall);
  long inRate = static_cast<long>(static_cast<double>(sent) / wall);

  // The floor, in the same run: protect + one send per packet at the room's outgoing rate.
  const int floorSeconds = std::min(seconds, 20);
  auto f0 = Clock::now();
  Child floor = spawnSelf({"floor", std::to_string(outRate), std::to_string(floorSeconds)});
  int status = 0;
  rusage usage{};
  wait4(floor.pid, &status, 0, &usage);
  double floorWall = std::chrono::duration<double>(Clock::now() - f0).count();
  double cpuFloor = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::fclose(floor.to);
  std::fclose(floor.from);
  const double frameBytes = videoKbps * 1000.0 / 8 / 30;
  auto floorLat = floorLatency(static_cast<int>(frameBytes / 1100) + 1, floorSeconds);

  std::printf("media: %d s, %d members, screen %d kbit/s, packets in %ld/s, out %ld/s\n", seconds, memberCount,
              videoKbps, inRate, outRate);
  std::printf("%-44s %10s %10s\n", "", "wayloft", "floor");
  std::printf("%-44s %10.2f %10.2f\n", "CPU, % of one core", 100 * cpuRoom / wall, 100 * cpuFloor / floorWall);
  // The GStreamer webrtcbin prototype's figure, measured with Chromium peers (1 + 7), for scale.
  std::printf("%-44s %10s\n", "CPU of the webrtcbin prototype, % of one core", "88-93");
  const double p50 = percentile(latency, 0.5), p99 = percentile(latency, 0.99);
  const double f50 = percentile(floorLat, 0.5), f99 = percentile(floorLat, 0.99);
  std::printf("%-44s %10.3f %10.3f\n", "screen, send to a viewer's receive p50, ms", p50, f50);
  std::printf("%-44s %10.3f %10.3f\n", "screen, send to a viewer's receive p99, ms", p99, f99);
  std::printf("%-44s %10.3f\n", "added by the room p50, ms", p50 - f50);
  std::printf("%-44s %10.3f\n", "added by the room p99, ms", p99 - f99);
  std::printf("samples: %zu screen packets at %d viewers, %zu on the floor hop\n", latency.size(), memberCount - 1,
              floorLat.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "member" && argc == 7)
    return runMember(argv[2], argv[3], std::string(argv[4]) == "1", argv[5], std::atoi(argv[6]));
  if (mode == "floor" && argc == 4) return runFloor(std::atol(argv[2]), std::atol(argv[3]));
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_media WAYLOFT FAKE_CONNECTOR [seconds=60] [members=8] [video_kbps=3500]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return runBench(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 60, argc > 4 ? std::atoi(argv[4]) : 8,
                  argc > 5 ? std::atoi(argv[5]) : 3500);
}
