// The per-packet protocol work of forwarding, in nanoseconds per packet, beside the cost of only
// copying the same bytes once (the least any forwarder does, since SRTP needs its own buffer):
//   - forward: parse the received packet, strip its header extension, rewrite sequence number
//     and timestamp in place (what the room's forwarder does once per packet);
//   - per viewer: copy into a send buffer, write SSRC and payload type, keep it in the NACK
//     history (what the transport does once per packet and connection, before SRTP);
//   - NACK: find a packet in the history for a resend;
//   - TWCC: record one arrival, and write the feedback every 100 packets (about every 100 ms at
//     the presenter's rate);
//   - H.264: packetise a 20 KiB access unit into 1180-byte packets (per packet);
//   - SDP: read a ten-section offer, plan and write the answer (per offer, in microseconds);
//   - SRTP: protect one packet with libsrtp2 (AEAD AES-128-GCM and AES-128-CM with
//     HMAC-SHA1-80), beside sealing the same bytes with OpenSSL's AES-128-GCM alone (EVP, a
//     fresh IV per packet as SRTP's): what a cipher other than libsrtp2's would cost.
//
//   bench_media_protocol [packets, default 2000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sessions/media/h264_packetizer.hpp"
#include "sessions/media/history.hpp"
#include "sessions/media/rtp.hpp"
#include "sessions/media/sdp.hpp"
#include "sessions/media/srtp.hpp"
#include "sessions/media/twcc.hpp"

#include <openssl/evp.h>

using namespace wl::sessions::media;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the optimiser from dropping work whose result is not otherwise used.
volatile std::uint64_t sink;

double nsPer(Clock::time_point start, std::size_t n) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         static_cast<double>(n);
}

// A presenter's video packet as Chromium sends it: one-byte extensions (mid, transport-wide
// sequence number, padded), 1150 bytes of payload.
std::vector<std::uint8_t> chromiumPacket(std::uint16_t seq) {
  std::vector<std::uint8_t> p(12 + 4 + 8 + 1150, 0x5A);
  writeRtpHeader(p, false, 107, seq, 90000u * seq / 30, 0x11223344);
  p[0] |= 0x10;
  store16(p.data() + 12, 0xBEDE);
  store16(p.data() + 14, 2);
  const std::uint8_t ext[8] = {0x40, '0', 0x31, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0};
  std::memcpy(p.data() + 16, ext, 8);
  return p;
}

std::string offer() {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2 3 4 5 6 7 8 9\r\n";
  const std::string t = "c=IN IP4 0.0.0.0\r\na=ice-ufrag:Ab3x\r\na=ice-pwd:PwdPwdPwdPwdPwdPwdPwdPwd\r\n"
                        "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n"
                        "a=setup:actpass\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
                        "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                        "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
  s += "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 107 125\r\n" + t + "a=mid:0\r\na=sendrecv\r\n";
  for (int pt : {96, 102, 107}) {
    s += "a=rtpmap:" + std::to_string(pt) + (pt == 96 ? " VP8/90000\r\n" : " H264/90000\r\n");
    for (const char* fb : {"goog-remb", "transport-cc", "nack", "nack pli"})
      s += "a=rtcp-fb:" + std::to_string(pt) + " " + fb + "\r\n";
  }
  s += "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
       "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
       "a=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=107\r\n"
       "a=ssrc-group:FID 1111 2222\r\na=ssrc:1111 cname:x\r\na=ssrc:2222 cname:x\r\n";
  for (int i = 1; i < 10; ++i)
    s += "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n" + t + "a=mid:" + std::to_string(i) + "\r\n" +
         (i <= 2 ? "a=sendrecv\r\n" : "a=recvonly\r\n") +
         "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\na=rtpmap:110 telephone-event/48000\r\n"
         "a=rtpmap:126 telephone-event/8000\r\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  constexpr std::size_t kRing = 256;  // distinct packets, so the work is not on one hot line only
  std::vector<std::vector<std::uint8_t>> received;
  for (std::size_t i = 0; i < kRing; ++i) received.push_back(chromiumPacket(static_cast<std::uint16_t>(i)));
  std::vector<std::vector<std::uint8_t>> work = received;
  std::vector<std::uint8_t> sendBuffer(1500);

  // Floor: one copy of the packet's bytes.
  auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = received[i % kRing];
    std::memcpy(sendBuffer.data(), p.data(), p.size());
    sink = sendBuffer[i % 1000];
  }
  double copy = nsPer(start, n);

  // Forward: parse, strip, rewrite, on a fresh copy each round (the copy is timed apart below).
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  double forwardTotal = 0;
  {
    std::size_t done = 0;
    while (done < n) {
      for (std::size_t k = 0; k < kRing; ++k) std::memcpy(work[k].data(), received[k].data(), received[k].size());
      auto t0 = Clock::now();
      for (std::size_t k = 0; k < kRing && done < n; ++k, ++done) {
        MutableBytes p(work[k]);
        auto h = parseRtp(p);
        MutableBytes out = stripExtension(p, *h);
        setSequence(out, ++seq);
        setTimestamp(out, ts += 3000);
        sink = out[2];
      }
      forwardTotal += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
  }
  double forward = forwardTotal / static_cast<double>(n);

  // Per viewer: copy, SSRC and payload type, history.
  PacketHistory history;
  start = Clock::now();
  auto now = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = received[i % kRing];
    std::memcpy(sendBuffer.data(), p.data(), p.size());
    MutableBytes out(sendBuffer.data(), p.size());
    setSequence(out, static_cast<std::uint16_t>(i));
    setSsrc(out, 0xABCDEF01);
    setPayloadType(out, 102);
    history.store(out, now);
    sink = sendBuffer[3];
  }
  double perViewer = nsPer(start, n);

  start = Clock::now();
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < n; ++i) found += history.find(static_cast<std::uint16_t>(n - 1 - (i % 400)), now).size();
  double nack = nsPer(start, n);
  sink = found;

  // TWCC: record each packet, write every 100.
  TwccRecorder twcc;
  std::vector<std::uint8_t> rtcp(1200);
  start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    twcc.record(static_cast<std::uint16_t>(i), static_cast<std::int64_t>(i) * 2857);
    if (i % 100 == 99) {
      RtcpWriter w(rtcp);
      twcc.write(w, 1, 2);
      sink = w.size();
    }
  }
  double twccNs = nsPer(start, n);

  // H.264: a 20 KiB P-frame (one NAL unit) in 1180-byte packets.
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x41};
  au.resize(20 * 1024, 0x77);
  H264Packetizer packetizer(96, 1, 0, 0);
  std::size_t packets = 0;
  std::size_t frames = n / 18 + 1;
  start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) packets += packetizer.packetize(au, 3000).size();
  double h264 = nsPer(start, packets);

  const std::string text = offer();
  LocalDescription local;
  local.iceUfrag = "room";
  local.icePwd = "roompasswordroompassword";
  local.fingerprint = "sha-256 AA:BB";
  local.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
  local.cname = "wayloft";
  const std::size_t offers = 2000;
  start = Clock::now();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < offers; ++i) {
    auto o = parseOffer(text);
    auto plan = planAnswer(*o);
    bytes += writeAnswer(*o, *plan, local).size();
  }
  double sdp = nsPer(start, offers) / 1000;
  sink = bytes;

  // SRTP: the room's per-packet-and-connection protect, on the size the room forwards.
  auto protectNs = [&](SrtpProfile profile, std::size_t keyBytes) {
    auto srtp = SrtpSession::create(profile, std::vector<std::uint8_t>(keyBytes, 7), std::vector<std::uint8_t>(keyBytes, 9));
    if (!srtp) return 0.0;
    std::vector<std::uint8_t> buffer(1500 + kSrtpMaxOverhead);
    const std::size_t rounds = n / 4;
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
      writeRtpHeader(buffer, false, 102, static_cast<std::uint16_t>(i), 0, 0x1234);
      sink = (*srtp)->protectRtp(buffer.data(), 1112);
    }
    return nsPer(t0, rounds);
  };
  double gcm = protectNs(SrtpProfile::AeadAes128Gcm, 28);
  double cm = protectNs(SrtpProfile::AesCm128HmacSha1_80, 30);
  double evp = 0;
  {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::uint8_t key[16] = {7}, iv[12] = {9}, tag[16];
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
    std::vector<std::uint8_t> buffer(1500);
    const std::size_t rounds = n / 4;
    int len = 0;
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
      iv[11] = static_cast<std::uint8_t>(i);
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, nullptr, &len, buffer.data(), 12);  // the header, authenticated only
      EVP_EncryptUpdate(ctx, buffer.data() + 12, &len, buffer.data() + 12, 1100);
      EVP_EncryptFinal_ex(ctx, buffer.data() + 12 + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      sink = tag[0];
    }
    evp = nsPer(t0, rounds);
    EVP_CIPHER_CTX_free(ctx);
  }

  std::printf("packets: %zu, %zu-byte video packets\n", n, received[0].size());
  std::printf("copy only (floor)        %7.1f ns/packet\n", copy);
  std::printf("forward in place         %7.1f ns/packet\n", forward);
  std::printf("per viewer + history     %7.1f ns/packet\n", perViewer);
  std::printf("NACK lookup              %7.1f ns/lookup\n", nack);
  std::printf("TWCC record (+write/100) %7.1f ns/packet\n", twccNs);
  std::printf("H.264 packetise          %7.1f ns/packet (%zu packets)\n", h264, packets);
  std::printf("SDP offer -> answer      %7.1f us/offer\n", sdp);
  std::printf("SRTP protect, AES-GCM    %7.1f ns/packet (1112 bytes, libsrtp2)\n", gcm);
  std::printf("SRTP protect, AES-CM+SHA1%7.1f ns/packet (1112 bytes, libsrtp2)\n", cm);
  std::printf("AES-128-GCM seal, EVP    %7.1f ns/packet (1112 bytes, OpenSSL)\n", evp);
  return 0;
}
