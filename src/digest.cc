/*
 * Feeds bytes piecewise through one XXH64 state.
 */
#include "digest.h"

Digest::Digest() { XXH64_reset(&state_, 0); }

void Digest::Add(const unsigned char* bytes, size_t length) {
  XXH64_update(&state_, bytes, length);
}

// Leaves the state unchanged, so Add may continue afterwards.
uint64_t Digest::Value() const { return XXH64_digest(&state_); }
