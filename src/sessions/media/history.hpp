// The recent packets of one outgoing track, kept so that a generic NACK (RFC 4585 §6.2.1) can be
// answered by sending the same packet again (there is no RTX stream, RFC 4588, in our answers).
// One buffer is allocated up front; storing and finding a packet never allocates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sessions/media/rtp.hpp"

namespace wl::sessions::media {

class PacketHistory {
 public:
  using Clock = std::chrono::steady_clock;

  // `slots` packets (rounded up to a power of two) of at most `maxPacket` bytes each, answered
  // for `maxAge` after they were stored. 512 slots hold about 1.2 s of a 3.5 Mbit/s screen.
  explicit PacketHistory(std::size_t slots = 512, std::size_t maxPacket = 1500,
                         std::chrono::milliseconds maxAge = std::chrono::milliseconds(1500));

  // Keeps a copy of one RTP packet under its sequence number, replacing whatever the slot held.
  // A packet larger than maxPacket, or shorter than an RTP header, is not kept.
  void store(Bytes packet, Clock::time_point now);

  // The packet stored with this sequence number, or an empty span when it was never stored, has
  // been overwritten by a newer one, or is older than maxAge. Valid until the next store().
  Bytes find(std::uint16_t sequence, Clock::time_point now) const;

  // The same, for a resend: also empty when this packet was already resent less than
  // `minInterval` ago, since a receiver repeats its NACK before the first resend can arrive
  // (about one round trip); a successful lookup records the resend.
  Bytes resend(std::uint16_t sequence, Clock::time_point now,
               std::chrono::milliseconds minInterval = std::chrono::milliseconds(10));

  std::size_t slots() const { return slots_.size(); }

 private:
  struct Slot {
    Clock::time_point stored{};
    Clock::time_point resent{};
    std::uint16_t sequence = 0;
    std::uint16_t size = 0;  // 0: empty
    bool wasResent = false;
  };
  const Slot* lookup(std::uint16_t sequence, Clock::time_point now) const;

  std::size_t maxPacket_;
  std::chrono::milliseconds maxAge_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> data_;  // slots × maxPacket
};

}  // namespace wl::sessions::media
