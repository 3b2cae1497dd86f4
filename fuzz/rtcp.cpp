// RTCP compounds as the transport reads what a participant sends (reports, NACK, PLI, FIR, REMB,
// transport-wide feedback), then the writers fed from the same bytes: a NACK of sequence numbers
// and transport-wide feedback for arrivals, each read back.
#include <map>
#include <set>
#include <vector>

#include "sessions/media/rtcp.hpp"
#include "sessions/media/twcc.hpp"
#include "support.hpp"

namespace {

using namespace wl::sessions::media;
using wl::fuzz::check;

bool inside(Bytes part, Bytes whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void readCompound(Bytes in) {
  RtcpReader r(in);
  RtcpPacket p;
  std::size_t total = 0;
  while (r.next(p)) {
    check(inside(p.bytes, in) && p.bytes.size() >= 4, "a packet lies inside the compound");
    total += p.bytes.size();
    check(total <= in.size(), "packets never overlap");
    if (auto sr = parseSenderReport(p)) {
      check(inside(sr->blocks.bytes, p.bytes) && sr->blocks.size() == p.count, "SR blocks inside");
      for (std::size_t i = 0; i < sr->blocks.size(); ++i) (void)sr->blocks[i];
    }
    if (auto rr = parseReceiverReport(p)) {
      check(inside(rr->blocks.bytes, p.bytes) && rr->blocks.size() == p.count, "RR blocks inside");
      for (std::size_t i = 0; i < rr->blocks.size(); ++i) (void)rr->blocks[i];
    }
    if (auto sdes = parseSdesCname(p)) {
      Bytes cname(reinterpret_cast<const std::uint8_t*>(sdes->cname.data()), sdes->cname.size());
      check(inside(cname, p.bytes), "the CNAME lies inside the packet");
    }
    if (auto bye = parseBye(p)) check(inside(*bye, p.bytes) && bye->size() == 4u * p.count, "BYE SSRCs inside");
    auto fb = parseFeedback(p);
    if (!fb) continue;
    check(inside(fb->fci, p.bytes), "the FCI lies inside the packet");
    if (isNack(p)) {
      std::size_t n = 0;
      forEachNacked(fb->fci, [&](std::uint16_t) { ++n; });
      check(n <= fb->fci.size() / 4 * 17, "at most 17 losses per entry");
    }
    if (isFir(p)) forEachFirEntry(fb->fci, [](std::uint32_t, std::uint8_t) {});
    if (auto remb = parseRemb(*fb)) check(inside(remb->ssrcs, fb->fci), "REMB SSRCs inside");
    if (auto twcc = parseTwcc(p)) {
      std::uint32_t n = 0;
      std::uint16_t expect = twcc->baseSequence;
      forEachTwccPacket(*twcc, [&](std::uint16_t seq, bool, std::int32_t delta) {
        check(seq == expect++, "packets are reported in sequence");
        check(delta >= -32768 && delta <= 32767, "a delta has at most 16 bits");
        ++n;
      });
      check(n <= twcc->statusCount, "never more packets than the status count");
    }
  }
}

// Sequence numbers from the input, NACKed and read back as the same set.
void nackRoundTrip(Bytes in) {
  std::vector<std::uint16_t> lost;
  for (std::size_t i = 0; i + 2 <= in.size() && lost.size() < 200; i += 2) lost.push_back(load16(in.data() + i));
  if (lost.empty()) return;
  std::vector<std::uint8_t> buf(12 + 4 * lost.size());
  RtcpWriter w(buf);
  check(w.nack(1, 2, lost), "a NACK fits the room for one entry per number");
  RtcpReader r(w.bytes());
  RtcpPacket p;
  check(r.next(p) && isNack(p), "the NACK reads back");
  std::set<std::uint16_t> want(lost.begin(), lost.end()), got;
  forEachNacked(parseFeedback(p)->fci, [&](std::uint16_t s) { got.insert(s); });
  check(got == want, "the NACK carries exactly the lost numbers");
}

// Arrivals from the input (a sequence step and a time step, backwards too), reported and read
// back: each reported packet is reported once, at one of its arrivals to within half a tick.
// Steps are small so that 300 packets never reach the same number twice around the wrap.
void twccRoundTrip(Bytes in) {
  TwccRecorder rec(64);
  std::multimap<std::uint16_t, std::int64_t> arrivals;
  std::int64_t t = 1'000'000;
  std::uint16_t seq = 0;
  for (std::size_t i = 0; i + 3 <= in.size() && i < 3 * 300; i += 3) {
    seq = static_cast<std::uint16_t>(seq + static_cast<std::int8_t>(in[i]) / 4);
    t += static_cast<std::int16_t>(load16(in.data() + i + 1)) * 37;
    rec.record(seq, t);
    arrivals.emplace(seq, t);
  }
  std::map<std::uint16_t, std::int64_t> reported;
  for (int round = 0; round < 400 && rec.pending(); ++round) {
    std::uint8_t buf[300];
    RtcpWriter w(buf);
    check(rec.write(w, 1, 2), "pending feedback is written");
    RtcpReader r(w.bytes());
    RtcpPacket p;
    check(r.next(p), "the feedback reads back");
    auto fb = parseTwcc(p);
    check(fb.has_value(), "the feedback is transport-wide feedback");
    std::int64_t at = static_cast<std::int64_t>(fb->referenceTime) * 64000;
    bool whole = forEachTwccPacket(*fb, [&](std::uint16_t seq, bool received, std::int32_t delta) {
      if (!received) return;
      at += delta * 250;
      check(reported.emplace(seq, at).second, "each packet is reported once");
    });
    check(whole, "the feedback is complete");
    check(!r.next(p) && !r.malformed(), "one packet, well formed");
  }
  check(!rec.pending(), "the recorder drains");
  for (const auto& [s, when] : reported) {
    auto [from, to] = arrivals.equal_range(s);
    check(from != to, "only recorded packets are reported");
    bool near = false;
    for (auto it = from; it != to; ++it) near = near || (when - it->second <= 125 && it->second - when <= 125);
    check(near, "arrival within half a tick");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  readCompound(in);
  nackRoundTrip(in);
  twccRoundTrip(in);
  return 0;
}
