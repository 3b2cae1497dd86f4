#include "sessions/media/twcc.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace wl::sessions::media {

namespace {

constexpr std::int64_t kTick = 250;           // µs per delta tick
constexpr std::int64_t kReference = 64000;    // µs per reference time unit
constexpr std::size_t kFixed = 20;            // header, two SSRCs, base, count, reference, fb count
constexpr std::size_t kMaxStatus = 0xFFFF;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Packet status chunks for n symbols (§3.1.1 to §3.1.4), greedily: a run of seven or more equal
// symbols becomes a run length chunk; otherwise fourteen one-bit symbols when none needs a large
// delta, else seven two-bit symbols; a tail of fewer than seven becomes run length chunks, so that
// no chunk describes packets past the status count. Writes to `out` unless it is null; returns the
// bytes.
std::size_t encodeChunks(const std::uint8_t* sym, std::size_t n, std::uint8_t* out) {
  std::size_t bytes = 0;
  auto put = [&](std::uint16_t chunk) {
    if (out) store16(out + bytes, chunk);
    bytes += 2;
  };
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && sym[i + run] == sym[i] && run < 0x1FFF) ++run;
    std::size_t left = n - i;
    if (run >= 7 || left < 7) {
      put(static_cast<std::uint16_t>(sym[i] << 13 | run));
      i += run;
      continue;
    }
    bool oneBit = left >= 14;
    for (std::size_t k = 0; oneBit && k < 14; ++k) oneBit = sym[i + k] <= 1;
    if (oneBit) {
      std::uint16_t chunk = 0x8000;
      for (std::size_t k = 0; k < 14; ++k) chunk = static_cast<std::uint16_t>(chunk | sym[i + k] << (13 - k));
      put(chunk);
      i += 14;
    } else {
      std::uint16_t chunk = 0xC000;
      for (std::size_t k = 0; k < 7; ++k) chunk = static_cast<std::uint16_t>(chunk | sym[i + k] << (2 * (6 - k)));
      put(chunk);
      i += 7;
    }
  }
  return bytes;
}

}  // namespace

TwccRecorder::TwccRecorder(std::size_t window)
    : arrivals_(std::bit_ceil(window < 16 ? std::size_t{16} : (window > 32768 ? std::size_t{32768} : window)),
                kNotReceived),
      mask_(arrivals_.size() - 1) {
  symbols_.reserve(arrivals_.size());
  deltas_.reserve(arrivals_.size());
}

void TwccRecorder::record(std::uint16_t transportSequence, std::int64_t arrivalMicros) {
  const auto window = static_cast<std::int64_t>(arrivals_.size());
  if (!started_) {
    started_ = true;
    last_ = next_ = transportSequence;
    at(last_) = arrivalMicros;
    pendingCount_ = 1;
    return;
  }
  std::int64_t seq = last_ + static_cast<std::int16_t>(transportSequence - static_cast<std::uint16_t>(last_));
  if (seq < next_) {
    // Reported already, or before the first packet. Until a first message went out, let the start
    // move back for a packet that was merely reordered.
    if (wroteAny_ || last_ - seq >= window) return;
    for (std::int64_t s = seq + 1; s < next_; ++s) at(s) = kNotReceived;
    next_ = seq;
  } else if (seq > last_) {
    if (seq - next_ >= window) {
      // The window overflows: give up the oldest unreported packets.
      std::int64_t newNext = seq - window + 1;
      if (newNext > last_) {
        for (auto& a : arrivals_) a = kNotReceived;
        pendingCount_ = 0;
      } else {
        for (std::int64_t s = next_; s < newNext; ++s) {
          if (at(s) != kNotReceived) --pendingCount_;
          at(s) = kNotReceived;
        }
      }
      next_ = newNext;
    }
    for (std::int64_t s = std::max(last_ + 1, next_); s < seq; ++s) at(s) = kNotReceived;
    last_ = seq;
    at(seq) = kNotReceived;
  }
  if (at(seq) != kNotReceived) return;  // a duplicate keeps its first arrival
  at(seq) = arrivalMicros;
  ++pendingCount_;
}

std::size_t TwccRecorder::encodedSize(std::size_t count) const {
  std::size_t deltaBytes = 0;
  for (std::size_t i = 0; i < count; ++i) deltaBytes += symbols_[i];  // symbol 1: one byte, 2: two
  return encodeChunks(symbols_.data(), count, nullptr) + deltaBytes;
}

bool TwccRecorder::write(RtcpWriter& out, std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  if (pendingCount_ == 0) return false;
  std::int64_t first = next_;
  while (at(first) == kNotReceived) ++first;  // pendingCount_ > 0: one is received
  const std::int64_t reference = floorDiv(at(first), kReference);

  // Symbols and deltas until the last packet, 0xFFFF packets, or a delta that needs more than
  // 16 bits (the rest then goes into the next message, with a reference time of its own).
  symbols_.clear();
  deltas_.clear();
  std::int64_t previous = reference * kReference;
  for (std::int64_t s = next_; s <= last_ && symbols_.size() < kMaxStatus; ++s) {
    std::int64_t arrival = at(s);
    if (arrival == kNotReceived) {
      symbols_.push_back(0);
      continue;
    }
    std::int64_t ticks = floorDiv(arrival - previous + kTick / 2, kTick);
    if (ticks < INT16_MIN || ticks > INT16_MAX) break;
    symbols_.push_back(ticks >= 0 && ticks <= 255 ? 1 : 2);
    deltas_.push_back(static_cast<std::int16_t>(ticks));
    previous += ticks * kTick;  // measure from the reported time, so rounding does not add up
  }
  // A run of losses at the end says nothing yet: those packets may still arrive.
  while (!symbols_.empty() && symbols_.back() == 0) symbols_.pop_back();

  // The longest prefix that fits the writer's room.
  std::size_t room = out.room();
  std::size_t count = symbols_.size();
  auto total = [&](std::size_t n) { return (kFixed + encodedSize(n) + 3) / 4 * 4; };
  if (total(count) > room) {
    std::size_t lo = 0, hi = count;  // total(lo) fits or lo == 0
    while (lo < hi) {
      std::size_t mid = (lo + hi + 1) / 2;
      if (total(mid) <= room) lo = mid;
      else hi = mid - 1;
    }
    count = lo;
    while (count > 0 && symbols_[count - 1] == 0) --count;
  }
  if (count == 0) return false;

  std::size_t body = kFixed + encodedSize(count);
  std::size_t size = (body + 3) / 4 * 4;
  std::uint8_t* p = out.reserve(size);
  if (!p) return false;
  writeRtcpHeader(p, rtcp::kFmtTwcc, rtcp::kTransportFeedback, size);
  store32(p + 4, senderSsrc);
  store32(p + 8, mediaSsrc);
  store16(p + 12, static_cast<std::uint16_t>(next_));
  store16(p + 14, static_cast<std::uint16_t>(count));
  store24(p + 16, static_cast<std::uint32_t>(reference) & 0xFFFFFF);
  p[19] = feedbackCount_++;
  std::size_t w = kFixed + encodeChunks(symbols_.data(), count, p + kFixed);
  std::size_t d = 0;
  std::size_t reported = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (symbols_[i] == 0) continue;
    ++reported;
    if (symbols_[i] == 1) {
      p[w++] = static_cast<std::uint8_t>(deltas_[d++]);
    } else {
      store16(p + w, static_cast<std::uint16_t>(deltas_[d++]));
      w += 2;
    }
  }
  if (size > body) {
    // RFC 3550 §6.4.1 padding: zeros, the last octet counting them.
    for (std::size_t i = body; i < size; ++i) p[i] = 0;
    p[size - 1] = static_cast<std::uint8_t>(size - body);
    p[0] |= 0x20;
    out.seal();
  }
  for (std::size_t i = 0; i < count; ++i) at(next_ + static_cast<std::int64_t>(i)) = kNotReceived;
  next_ += static_cast<std::int64_t>(count);
  pendingCount_ -= reported;
  wroteAny_ = true;
  return true;
}

}  // namespace wl::sessions::media
