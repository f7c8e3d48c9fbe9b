// A 64-bit digest of a stretch of bytes, for telling later whether the
// storage still holds what was proved there without keeping the bytes.
#ifndef ZELBA_DIGEST_H_
#define ZELBA_DIGEST_H_

#include <cstddef>
#include <cstdint>

// The state lives in the digest itself, so that no digest asks for memory.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

// xxHash's 64-bit hash (seed 0): fast enough to run beside a read of the
// storage, and a stretch that differs in any way matches by chance about
// once in 2^64.  It is no defence against bytes chosen to collide, which a
// medium that loses or wraps writes does not choose.
class Digest {
 public:
  Digest();

  // Takes the next length bytes of the stretch; pieces of any size give
  // the digest of the whole.
  void Add(const unsigned char* bytes, size_t length);

  // The digest of all the bytes added so far.
  uint64_t Value() const;

 private:
  XXH64_state_t state_;
};

#endif  // ZELBA_DIGEST_H_
