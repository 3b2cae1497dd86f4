// DTLS-SRTP between two of our own endpoints in memory: the handshake, the fingerprint check, the
// exported keys agreeing on both sides, retransmission after a lost flight, and SRTP/SRTCP with
// both profiles including the resend of a packet (NACK answers repeat a sequence number).
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/media/dtls.hpp"
#include "sessions/media/srtp.hpp"

namespace wl::sessions::media {
namespace {

using Datagram = std::vector<std::uint8_t>;

// Two sessions joined by queues; `lose` decides, by the datagram's running number, whether the
// path drops it.
struct Pair {
  // Sending only queues a datagram; run() delivers it later. That way neither session is entered
  // from inside the other's send callback.
  std::deque<Datagram> toServer, toClient;
  std::unique_ptr<DtlsSession> server, client;
  // Counts datagrams of both directions in one sequence, dropped ones included, so a resent
  // datagram gets a new number.
  int sent = 0;
  std::function<bool(int)> lose = [](int) { return false; };

  // An empty argument means the correct fingerprint. Both ends use the one shared identity, so the
  // same value is right for either side. The send callbacks capture this, so a Pair must stay
  // where it was built.
  explicit Pair(std::string serverExpects = "", std::string clientExpects = "") {
    auto identity = DtlsIdentity::shared();
    EXPECT_TRUE(identity.ok());
    const std::string own = identity.ok() ? identity.value()->fingerprint() : "";
    auto s = DtlsSession::create(DtlsRole::Server, serverExpects.empty() ? own : serverExpects,
                                 [this](std::span<const std::uint8_t> d) {
                                   if (!lose(sent++)) toClient.emplace_back(d.begin(), d.end());
                                 });
    auto c = DtlsSession::create(DtlsRole::Client, clientExpects.empty() ? own : clientExpects,
                                 [this](std::span<const std::uint8_t> d) {
                                   if (!lose(sent++)) toServer.emplace_back(d.begin(), d.end());
                                 });
    EXPECT_TRUE(s.ok() && c.ok());
    server = std::move(*s);
    client = std::move(*c);
  }

  // Delivers queued datagrams until both ends are done; while nothing moves it gives the
  // retransmission timers (1 s at first) their chance, as the loop's timer would.
  void run() {
    // Only the client starts; the server answers what it receives.
    client->start();
    // When the time is up run() simply returns, and the caller's checks on connected() and
    // failure() report the problem.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Noted before the queues are drained, because afterwards they no longer show whether this
      // round delivered anything.
      bool moved = !toServer.empty() || !toClient.empty();
      while (!toServer.empty()) {
        Datagram d = std::move(toServer.front());
        toServer.pop_front();
        server->receive(d);
      }
      while (!toClient.empty()) {
        Datagram d = std::move(toClient.front());
        toClient.pop_front();
        client->receive(d);
      }
      // A failure counts as finished too, so refused handshakes end here without waiting for the
      // deadline. The queues must also be empty, so that a last message still under way reaches
      // its receiver.
      bool settled = (server->connected() || server->failure()) && (client->connected() || client->failure());
      if (settled && toServer.empty() && toClient.empty()) return;
      if (!moved) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server->onTimeout();
        client->onTimeout();
      }
    }
  }
};

TEST(DtlsTest, HandshakeAgreesOnKeysInBothDirections) {
  Pair p;
  p.run();
  ASSERT_TRUE(p.server->connected()) << (p.server->failure() ? p.server->failure()->message : "");
  ASSERT_TRUE(p.client->connected());
  const SrtpKeys& s = *p.server->keys();
  const SrtpKeys& c = *p.client->keys();
  EXPECT_EQ(s.profile, SrtpProfile::AeadAes128Gcm);  // preferred over AES-CM (RFC 7714)
  // Each side's sending key must be the other's receiving key; swapped roles would make both ends
  // derive the same pair and unprotect nothing.
  EXPECT_EQ(s.send, c.receive);
  EXPECT_EQ(s.receive, c.send);
  EXPECT_NE(s.send, s.receive);
  // A 16-byte AES-128 key followed by the 12-byte GCM salt, 28 bytes in one block.
  EXPECT_EQ(s.send.size(), 16u + 12u);
}

TEST(DtlsTest, LostFlightsAreRetransmitted) {
  // Datagram 0 is the client's first hello; 1 and 2 belong to the server's first flight.
  for (int lost : {0, 1, 2}) {
    Pair p;
    // Must be set before run(), which sends datagram 0 at once. The done flag lives in the
    // lambda's own copy, hence mutable, and limits the loss to one datagram.
    p.lose = [lost, done = false](int n) mutable {
      if (n != lost || done) return false;
      done = true;
      return true;
    };
    p.run();
    EXPECT_TRUE(p.server->connected() && p.client->connected()) << "lost datagram " << lost;
  }
}

TEST(DtlsTest, RefusesAPeerWhoseCertificateDoesNotMatchItsFingerprint) {
  // Well formed, with 32 bytes under a known digest name, so it can fail only in the comparison
  // with the certificate.
  const std::string other =
      "sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
  struct Case {
    std::string serverExpects;
    const char* why;
  } cases[] = {
      {other, "another certificate's digest"},
      {"sha-999 AA:BB", "an unknown digest"},
      {"garbage", "no digest name"},
  };
  for (const auto& c : cases) {
    // Only the server gets a wrong expectation; the client's stays correct, so the refusal is the
    // server's own.
    Pair p(c.serverExpects);
    p.run();
    EXPECT_FALSE(p.server->connected()) << c.why;
    ASSERT_TRUE(p.server->failure().has_value()) << c.why;
    EXPECT_EQ(p.server->failure()->message, "The participant's DTLS certificate does not match its fingerprint");
    // No keys may be handed out after a mismatch, or media could be set up with an unverified
    // peer.
    EXPECT_FALSE(p.server->keys().has_value());
  }
}

TEST(DtlsTest, FingerprintIsOfTheCertificateAndIgnoresCase) {
  auto identity = DtlsIdentity::shared();
  ASSERT_TRUE(identity.ok());
  const std::string& fp = identity.value()->fingerprint();
  ASSERT_EQ(fp.rfind("sha-256 ", 0), 0u);
  // The prefix "sha-256 " is 8 characters; 32 bytes as two hex digits each with colons between
  // them are 95, which makes 103.
  EXPECT_EQ(fp.size(), 8u + 32 * 3 - 1);
  std::string lowered = fp;
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Pair p(lowered);
  p.run();
  EXPECT_TRUE(p.server->connected());
}

std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::size_t payload) {
  std::vector<std::uint8_t> p(12 + payload, 0xAB);
  // 0x80 is version 2 with no padding, extension or CSRC entries, so the header is exactly 12
  // bytes and the payload starts at index 12.
  p[0] = 0x80;
  p[1] = 96;
  // Sequence number in network byte order: 7 becomes 00 07.
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  return p;
}

TEST(SrtpTest, ProtectsAndUnprotectsWithBothProfiles) {
  for (SrtpProfile profile : {SrtpProfile::AesCm128HmacSha1_80, SrtpProfile::AeadAes128Gcm}) {
    // 16 + 14 = 30 bytes for the AES-CM profile and 16 + 12 = 28 for GCM.
    std::size_t n = srtpKeyLength(profile) + srtpSaltLength(profile);
    std::vector<std::uint8_t> a(n, 1), b(n, 2);
    // Keys are given as send, then receive. The right side gets them crossed, so what one seals
    // with a the other opens with a.
    auto left = SrtpSession::create(profile, a, b);
    auto right = SrtpSession::create(profile, b, a);
    ASSERT_TRUE(left.ok() && right.ok());
    auto plain = rtpPacket(7, 100);
    // Protection works in place and lengthens the packet, so the buffer needs spare room for the
    // authentication tag.
    std::vector<std::uint8_t> wire(plain.size() + kSrtpMaxOverhead);
    std::copy(plain.begin(), plain.end(), wire.begin());
    std::size_t sealed = (*left)->protectRtp(wire.data(), plain.size());
    ASSERT_GT(sealed, plain.size()) << static_cast<int>(profile);
    // Compares just the 100 payload bytes, since SRTP leaves the 12-byte RTP header readable.
    EXPECT_NE(std::vector<std::uint8_t>(wire.begin() + 12, wire.begin() + 112),
              std::vector<std::uint8_t>(plain.begin() + 12, plain.end()));
    // The same packet protected again (a NACK resend) is accepted by the sender's session...
    std::vector<std::uint8_t> again(plain.size() + kSrtpMaxOverhead);
    // Starts from the plain packet again because wire now holds the encrypted one.
    std::copy(plain.begin(), plain.end(), again.begin());
    std::size_t sealedAgain = (*left)->protectRtp(again.data(), plain.size());
    EXPECT_EQ(sealedAgain, sealed);
    // ...and the receiver takes the first copy and refuses the replay.
    std::size_t opened = (*right)->unprotectRtp(wire.data(), sealed);
    ASSERT_EQ(opened, plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), wire.begin()));
    // A return of 0 means refused. The bytes are valid, but sequence number 7 was already
    // accepted.
    EXPECT_EQ((*right)->unprotectRtp(again.data(), sealedAgain), 0u);

    // A flipped bit fails authentication.
    auto other = rtpPacket(8, 50);
    std::vector<std::uint8_t> bad(other.size() + kSrtpMaxOverhead);
    std::copy(other.begin(), other.end(), bad.begin());
    std::size_t badSize = (*left)->protectRtp(bad.data(), other.size());
    // Byte 20 lies in the encrypted payload, past the 12-byte header.
    bad[20] ^= 1;
    EXPECT_EQ((*right)->unprotectRtp(bad.data(), badSize), 0u);

    // SRTCP: a PLI (RFC 4585 §6.3.1).
    std::vector<std::uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78};
    std::vector<std::uint8_t> rtcp(pli.size() + kSrtpMaxOverhead);
    std::copy(pli.begin(), pli.end(), rtcp.begin());
    // Goes from right to left, as feedback on received media does, and so exercises the second key
    // as well.
    std::size_t rtcpSealed = (*right)->protectRtcp(rtcp.data(), pli.size());
    ASSERT_GT(rtcpSealed, pli.size());
    ASSERT_EQ((*left)->unprotectRtcp(rtcp.data(), rtcpSealed), pli.size());
    EXPECT_TRUE(std::equal(pli.begin(), pli.end(), rtcp.begin()));
  }
}

TEST(SrtpTest, RefusesKeysOfTheWrongLength) {
  // 30 bytes is right for AES-CM, so in the first check only the 10-byte key can cause the
  // refusal; for GCM the same 30 bytes are two too many.
  std::vector<std::uint8_t> shortKey(10), good(30);
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::AesCm128HmacSha1_80, shortKey, good).ok());
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::AeadAes128Gcm, good, good).ok());  // GCM wants 28
}

}  // namespace
}  // namespace wl::sessions::media
