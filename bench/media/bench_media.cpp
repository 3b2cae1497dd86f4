// An 8-person session's media through our WebRTC transport, with the browsers replaced by a load
// generator that speaks the same SDP, DTLS and SRTP: one presenter's screen at 3.5 Mbit/s and
// eight microphones (50 packets a second each) for 60 s. The room runs as a child process (this
// program with "room"), forwarding like a session room: every incoming packet re-sequenced onto
// its outgoing track and sent to every connection. Printed: the room's CPU per second of media
// (% of one core), packets out per second, and the screen's latency from the presenter's send to
// a viewer's receive (p50, p99), beside the floor measured in the same run: SRTP protect plus one
// send per packet at the room's outgoing rate (CPU), and a protect/send/receive/unprotect hop
// over loopback UDP (latency).
//
//   bench_media [seconds=60] [members=8] [video_kbps=3500]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/media_offerer.hpp"
#include "sessions/media/rtp.hpp"
#include "sessions/media/srtp.hpp"
#include "sessions/media/webrtc_peer.hpp"

using namespace wl::sessions;
using namespace wl::sessions::media;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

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

// ---- signalling over a pipe: "<word> <length>\n" then that many bytes

bool writeMessage(FILE* f, const std::string& word, const std::string& body) {
  std::fprintf(f, "%s %zu\n", word.c_str(), body.size());
  std::fwrite(body.data(), 1, body.size(), f);
  return std::fflush(f) == 0;
}

bool readMessage(FILE* f, std::string& word, std::string& body) {
  char line[256];
  if (!std::fgets(line, sizeof line, f)) return false;
  char w[64];
  std::size_t n = 0;
  if (std::sscanf(line, "%63s %zu", w, &n) != 2) return false;
  word = w;
  body.resize(n);
  return n == 0 || std::fread(body.data(), 1, n, f) == n;
}

// ---- the room (child process)

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}


// Re-sequencing as a session room's forwarder does it: one continuous sequence and timestamp per
// outgoing track, whatever source feeds it.
struct Forwarder {
  std::mutex mu;
  int source = -1;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0, lastInput = 0, step = 960;
};

int runRoom() {
  WebRtcPeerFactory factory;
  std::mutex roomMu;
  std::vector<std::unique_ptr<PeerConnection>> members;
  std::array<Forwarder, kOutTracks> forwarders;
  forwarders[0].step = 1800;
  // From the load generator's send (its clock, the same machine's) to the last of the screen
  // packet's copies leaving the room.
  std::vector<double> held;
  held.reserve(1 << 20);
  auto forward = [&](OutTrack track, int source, std::span<std::uint8_t> rtp) {
    auto header = parseRtp(rtp);
    if (!header) return;
    std::lock_guard room(roomMu);
    Forwarder& f = forwarders[static_cast<std::size_t>(track)];
    std::lock_guard lock(f.mu);
    if (source == f.source) {
      std::uint32_t delta = header->timestamp - f.lastInput;
      f.timestamp += delta < 900000 ? delta : f.step;
    } else {
      f.timestamp += f.step;
      f.source = source;
    }
    f.lastInput = header->timestamp;
    ++f.sequence;
    MutableBytes bare = stripExtension(rtp, *header);
    setSequence(bare, f.sequence);
    setTimestamp(bare, f.timestamp);
    for (auto& m : members) m->send(track, bare);
    if (track == OutTrack::Screen && bare.size() >= 20) {
      std::int64_t sent;
      std::memcpy(&sent, bare.data() + 12, 8);
      held.push_back(static_cast<double>(nowNs() - sent) / 1e6);
    }
  };
  std::string word, body;
  while (readMessage(stdin, word, body)) {
    if (word == "offer") {
      int index;
      {
        std::lock_guard room(roomMu);
        index = static_cast<int>(members.size());
      }
      PeerEvents events;
      events.onRtp = [&, index](const InTrack& t, std::span<std::uint8_t> rtp) {
        if (t.mid == "0") forward(OutTrack::Screen, index, rtp);
        if (t.mid == "1") forward(micTrack(index % 8), index, rtp);
      };
      auto pc = factory.create(PeerConfig{}, std::move(events));
      if (!pc) return 1;
      std::promise<wl::Result<std::string>> answered;
      auto future = answered.get_future();
      (*pc)->answer(body, [&answered](wl::Result<std::string> r) { answered.set_value(std::move(r)); });
      auto answer = future.get();
      if (!answer) {
        writeMessage(stdout, "error", answer.error().message);
        continue;
      }
      {
        std::lock_guard room(roomMu);
        members.push_back(std::move(*pc));
      }
      writeMessage(stdout, "answer", *answer);
    } else if (word == "floor") {
      // SRTP protect and one send per packet, alone: the least a forwarding room must do.
      long rate = 0, seconds = 0;
      std::sscanf(body.c_str(), "%ld %ld", &rate, &seconds);
      auto srtp = SrtpSession::create(SrtpProfile::AeadAes128Gcm, std::vector<std::uint8_t>(28, 7),
                                      std::vector<std::uint8_t>(28, 9));
      int sock = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      int sink = loopbackSocket(to);
      // Nobody reads the sink: what a send costs the sender is the same either way.
      std::array<std::uint8_t, 1500 + kSrtpMaxOverhead> packet{};
      auto start = Clock::now();
      long sent = 0;
      std::uint16_t seq = 0;
      while (Clock::now() - start < std::chrono::seconds(seconds)) {
        long due = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() * rate);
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
      writeMessage(stdout, "floor-done", std::to_string(sent));
    } else if (word == "reset") {
      std::lock_guard room(roomMu);
      held.clear();
      writeMessage(stdout, "reset-done", "");
    } else if (word == "stats") {
      std::vector<double> copy;
      {
        std::lock_guard room(roomMu);
        copy = held;
      }
      writeMessage(stdout, "stats", std::to_string(percentile(copy, 0.5)) + " " + std::to_string(percentile(copy, 0.99)) +
                                        " " + std::to_string(copy.size()));
    } else if (word == "quit") {
      break;
    }
  }
  std::vector<std::unique_ptr<PeerConnection>> closing;
  {
    std::lock_guard room(roomMu);
    closing.swap(members);
  }
  for (auto& m : closing) m->close();
  return 0;
}

// ---- the load generator (parent)

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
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

// One-byte header extensions as Chromium sends them on video: mid and the transport-wide sequence.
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

int runGenerator(int seconds, int memberCount, int videoKbps, const char* self) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl(self, self, "room", nullptr);
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  FILE* out = fdopen(toChild[1], "w");
  FILE* in = fdopen(fromChild[0], "r");

  std::mutex statsMu;
  std::vector<double> videoLatency;
  std::atomic<long> received{0};
  std::vector<std::unique_ptr<wl::test::Offerer>> members;
  for (int i = 0; i < memberCount; ++i) {
    members.push_back(std::make_unique<wl::test::Offerer>([&, i](int section, Bytes rtp) {
      ++received;
      if (section == 0 && i != 0 && rtp.size() >= 20) {
        std::int64_t sent;
        std::memcpy(&sent, rtp.data() + 12, 8);  // the extension is gone: the time follows the header
        std::lock_guard lock(statsMu);
        videoLatency.push_back(static_cast<double>(nowNs() - sent) / 1e6);
      }
    }));
    auto offer = members.back()->offer();
    if (!offer) {
      std::fprintf(stderr, "offer: %s\n", offer.error().message.c_str());
      return 1;
    }
    std::string word, answer;
    if (!writeMessage(out, "offer", *offer) || !readMessage(in, word, answer) || word != "answer") {
      std::fprintf(stderr, "the room did not answer: %s\n", answer.c_str());
      return 1;
    }
    if (auto ok = members.back()->accept(answer); !ok) {
      std::fprintf(stderr, "answer: %s\n", ok.error().message.c_str());
      return 1;
    }
  }
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline &&
         !std::all_of(members.begin(), members.end(), [](auto& m) { return m->connected(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::all_of(members.begin(), members.end(), [](auto& m) { return m->connected(); })) {
    std::fprintf(stderr, "not every member connected\n");
    return 1;
  }

  // Media: the presenter's screen as 30 frames a second of 1100-byte packets, every member's
  // microphone as one 120-byte Opus packet every 20 ms.
  const double frameBytes = videoKbps * 1000.0 / 8 / 30;
  std::atomic<bool> stop{false};
  std::atomic<long> sentPackets{0};
  auto media = [&] {
    std::array<std::uint8_t, 1500 + kSrtpMaxOverhead> p{};
    std::uint16_t vseq = 0, twcc = 0;
    std::uint32_t vts = 0;
    std::vector<std::uint16_t> aseq(members.size());
    std::vector<std::uint32_t> ats(members.size());
    auto start = Clock::now();
    long frames = 0, ticks = 0;
    while (!stop) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      for (; frames < static_cast<long>(elapsed * 30); ++frames) {
        vts += 3000;
        int packets = static_cast<int>(frameBytes / 1100) + 1;
        for (int k = 0; k < packets; ++k) {
          std::size_t size = writeVideoPacket(p.data(), k == packets - 1, ++vseq, vts, members[0]->ssrc(0), ++twcc, 1100);
          members[0]->send(p.data(), size);
          ++sentPackets;
        }
      }
      for (; ticks < static_cast<long>(elapsed * 50); ++ticks) {
        for (std::size_t m = 0; m < members.size(); ++m) {
          writeRtpHeader({p.data(), 12}, false, wl::test::Offerer::kOpusPayloadType, ++aseq[m], ats[m] += 960,
                         members[m]->ssrc(1));
          std::int64_t t = nowNs();
          std::memcpy(p.data() + 12, &t, 8);
          std::memset(p.data() + 20, 0x33, 112);
          members[m]->send(p.data(), 132);
          ++sentPackets;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread warm(media);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the room's first keyframe requests, BWE
  {
    std::lock_guard lock(statsMu);
    videoLatency.clear();
  }
  {
    std::string w, b;
    writeMessage(out, "reset", "");
    readMessage(in, w, b);
  }
  long receivedBefore = received.load(), sentBefore = sentPackets.load();
  double cpuBefore = cpuSeconds(child);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpuRoom = cpuSeconds(child) - cpuBefore;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  long outRate = static_cast<long>((received.load() - receivedBefore) / wall);
  long inRate = static_cast<long>((sentPackets.load() - sentBefore) / wall);
  double heldP50 = 0, heldP99 = 0;
  std::size_t heldCount = 0;
  {
    std::string w, b;
    writeMessage(out, "stats", "");
    readMessage(in, w, b);
    std::sscanf(b.c_str(), "%lf %lf %zu", &heldP50, &heldP99, &heldCount);
  }
  stop = true;
  warm.join();
  std::vector<double> latency;
  {
    std::lock_guard lock(statsMu);
    latency = videoLatency;
  }

  // The floor, in the same run: protect + one send per packet at the room's outgoing rate.
  const int floorSeconds = std::min(seconds, 20);
  double cpuFloorBefore = cpuSeconds(child);
  auto f0 = Clock::now();
  std::string word, body;
  writeMessage(out, "floor", std::to_string(outRate) + " " + std::to_string(floorSeconds));
  readMessage(in, word, body);
  double cpuFloor = cpuSeconds(child) - cpuFloorBefore;
  double floorWall = std::chrono::duration<double>(Clock::now() - f0).count();
  auto floorLat = floorLatency(static_cast<int>(frameBytes / 1100) + 1, floorSeconds);

  writeMessage(out, "quit", "");
  int status = 0;
  waitpid(child, &status, 0);

  std::printf("media: %d s, %d members, screen %d kbit/s, packets in %ld/s, out %ld/s\n", seconds, memberCount,
              videoKbps, inRate, outRate);
  std::printf("%-44s %10s %10s\n", "", "room", "floor");
  std::printf("%-44s %10.2f %10.2f\n", "CPU, % of one core", 100 * cpuRoom / wall, 100 * cpuFloor / floorWall);
  const double f50 = percentile(floorLat, 0.5), f99 = percentile(floorLat, 0.99);
  std::printf("%-44s %10.3f %10.3f\n", "send to last copy out of the room p50, ms", heldP50, f50);
  std::printf("%-44s %10.3f %10.3f\n", "send to last copy out of the room p99, ms", heldP99, f99);
  std::printf("%-44s %10.3f\n", "added by the room p50, ms", heldP50 - f50);
  std::printf("%-44s %10.3f\n", "added by the room p99, ms", heldP99 - f99);
  std::printf("%-44s %10.3f\n", "send to a viewer's receive p50, ms", percentile(latency, 0.5));
  std::printf("%-44s %10.3f\n", "send to a viewer's receive p99, ms", percentile(latency, 0.99));
  std::printf("samples: %zu screen packets in the room, %zu at viewers, %zu on the floor hop\n", heldCount,
              latency.size(), floorLat.size());
  members.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "room") return runRoom();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int members = argc > 2 ? std::atoi(argv[2]) : 8;
  int kbps = argc > 3 ? std::atoi(argv[3]) : 3500;
  return runGenerator(seconds, members, kbps, "/proc/self/exe");
}
