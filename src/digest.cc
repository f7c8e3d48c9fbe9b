/*
 * Hashes a byte stream in 32-byte stripes, each spread as four 8-byte words over four running
 * lanes. Add feeds whole stripes to the lanes and holds the rest back, always under 32 bytes
 * between calls. Value folds lanes, total length and held bytes into a copy, so it changes nothing
 * and more bytes may follow.
 */
#include "digest.h"

#include <cstring>

constexpr uint64_t PRIME_1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t PRIME_3 = 0x165667B19E3779F9ULL;
constexpr uint64_t PRIME_4 = 0x85EBCA77C2B2AE63ULL;
constexpr uint64_t PRIME_5 = 0x27D4EB2F165667C5ULL;

static uint64_t RotateLeft(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// The bytes in the order the machine keeps a number: the digest is only
// ever compared with one made by the same run.
static uint64_t Word64(const unsigned char* p) {
  uint64_t w;
  memcpy(&w, p, sizeof(w));
  return w;
}

static uint32_t Word32(const unsigned char* p) {
  uint32_t w;
  memcpy(&w, p, sizeof(w));
  return w;
}

static uint64_t Round(uint64_t lane, uint64_t word) {
  return RotateLeft(lane + word * PRIME_2, 31) * PRIME_1;
}

static uint64_t MergeLane(uint64_t hash, uint64_t lane) {
  return (hash ^ Round(0, lane)) * PRIME_1 + PRIME_4;
}

Digest::Digest()
    : lane_{PRIME_1 + PRIME_2, PRIME_2, 0, 0 - PRIME_1}, pending_{}, pending_length_(0),
      total_(0) {}

void Digest::Add(const unsigned char* bytes, size_t length) {
  total_ += length;
  if (pending_length_ > 0) {
    // With 8 bytes held and 30 arriving, 24 complete the stripe and the last 6 become the new held
    // bytes.
    const size_t take = STRIPE - pending_length_ < length ? STRIPE - pending_length_ : length;
    memcpy(pending_ + pending_length_, bytes, take);
    pending_length_ += take;
    bytes += take;
    length -= take;
    // Still short of a stripe: going on would reset pending_length_ to the 0 bytes left and lose
    // what is held.
    if (pending_length_ < STRIPE) return;
    for (int i = 0; i < 4; ++i) lane_[i] = Round(lane_[i], Word64(pending_ + 8 * i));
    pending_length_ = 0;
  }
  for (; length >= STRIPE; bytes += STRIPE, length -= STRIPE)
    for (int i = 0; i < 4; ++i) lane_[i] = Round(lane_[i], Word64(bytes + 8 * i));
  memcpy(pending_, bytes, length);
  pending_length_ = length;
}

uint64_t Digest::Value() const {
  uint64_t hash;
  // Below 32 bytes no stripe has reached the lanes, which still hold their starting values.
  if (total_ >= STRIPE) {
    hash = RotateLeft(lane_[0], 1) + RotateLeft(lane_[1], 7) + RotateLeft(lane_[2], 12) +
           RotateLeft(lane_[3], 18);
    for (uint64_t lane : lane_) hash = MergeLane(hash, lane);
  } else {
    hash = PRIME_5;
  }
  hash += total_;
  const unsigned char* p = pending_;
  size_t left = pending_length_;
  // A tail of 15 bytes is taken as one 8-byte word, one 4-byte word and three single bytes.
  for (; left >= 8; p += 8, left -= 8)
    hash = RotateLeft(hash ^ Round(0, Word64(p)), 27) * PRIME_1 + PRIME_4;
  if (left >= 4) {
    hash = RotateLeft(hash ^ (Word32(p) * PRIME_1), 23) * PRIME_2 + PRIME_3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) hash = RotateLeft(hash ^ (*p * PRIME_5), 11) * PRIME_1;
  hash ^= hash >> 33;
  hash *= PRIME_2;
  hash ^= hash >> 29;
  hash *= PRIME_3;
  hash ^= hash >> 32;
  return hash;
}
