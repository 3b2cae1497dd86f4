/*
 * Keeps copies of RTP packets in a ring addressed by the low bits of the sequence number. store()
 * overwrites a slot, lookup() decides whether that slot still answers for a number, and find() and
 * resend() turn it into a view of the shared buffer.
 */
#include "sessions/media/history.hpp"

#include <bit>
#include <cstring>

namespace wl::sessions::media {

PacketHistory::PacketHistory(std::size_t slots, std::size_t maxPacket, std::chrono::milliseconds maxAge)
    : maxPacket_(maxPacket > 0xFFFF ? 0xFFFF : maxPacket),
      maxAge_(maxAge),
      // At most 32768 slots: beyond half the sequence space a slot could not tell old from new.
      slots_(std::bit_ceil(slots == 0 ? std::size_t{1} : (slots > 32768 ? std::size_t{32768} : slots))),
      data_(slots_.size() * maxPacket_) {}

void PacketHistory::store(Bytes packet, Clock::time_point now) {
  if (packet.size() < kRtpFixedHeader || packet.size() > maxPacket_) return;
  std::uint16_t seq = sequenceOf(packet);
  // The mask needs a power-of-two slot count. With 512 slots, 1000 and 1512 both land in slot 488,
  // so the later one replaces the earlier.
  std::size_t index = seq & (slots_.size() - 1);
  Slot& s = slots_[index];
  s.stored = now;
  s.wasResent = false;
  s.sequence = seq;
  s.size = static_cast<std::uint16_t>(packet.size());
  std::memcpy(data_.data() + index * maxPacket_, packet.data(), packet.size());
}

const PacketHistory::Slot* PacketHistory::lookup(std::uint16_t sequence, Clock::time_point now) const {
  const Slot& s = slots_[sequence & (slots_.size() - 1)];
  if (s.size == 0 || s.sequence != sequence || now - s.stored > maxAge_) return nullptr;
  return &s;
}

Bytes PacketHistory::find(std::uint16_t sequence, Clock::time_point now) const {
  const Slot* s = lookup(sequence, now);
  if (!s) return {};
  std::size_t index = static_cast<std::size_t>(s - slots_.data());
  return {data_.data() + index * maxPacket_, s->size};
}

Bytes PacketHistory::resend(std::uint16_t sequence, Clock::time_point now, std::chrono::milliseconds minInterval) {
  const Slot* found = lookup(sequence, now);
  if (!found) return {};
  Slot& s = slots_[static_cast<std::size_t>(found - slots_.data())];
  // The flag is tested first because a slot never resent has no meaningful resent time; store()
  // clears it so a new packet does not inherit its predecessor's wait.
  if (s.wasResent && now - s.resent < minInterval) return {};
  s.resent = now;
  s.wasResent = true;
  std::size_t index = static_cast<std::size_t>(found - slots_.data());
  return {data_.data() + index * maxPacket_, s.size};
}

}  // namespace wl::sessions::media
