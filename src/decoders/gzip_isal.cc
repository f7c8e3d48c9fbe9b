// gzip through ISA-L's inflate, which checks each member's CRC32 and size.
#include <isa-l/igzip_lib.h>

#include <new>

#include "decoders/decoder.h"

// Words for what ISA-L tells.
static const char* Words(int ret) {
  switch (ret) {
    case ISAL_INVALID_BLOCK:
    case ISAL_INVALID_SYMBOL:
    case ISAL_INVALID_LOOKBACK: return "invalid compressed data";
    case ISAL_INVALID_WRAPPER: return "not in gzip format";
    case ISAL_UNSUPPORTED_METHOD: return "unknown method";
    case ISAL_INCORRECT_CHECKSUM: return "invalid compressed data--crc error";
    case ISAL_NEED_DICT: return "a preset dictionary is needed";
    default: return "internal error of the decoder";
  }
}

class GzipDecoder : public Decoder {
 public:
  explicit GzipDecoder(FileStream& file) : Decoder(file), state_(nullptr) {}
  ~GzipDecoder() override { delete state_; }

 private:
  bool Start() override {
    // new leaves the state uninitialised; Restart, which needs no memory of its own, readies it
    // for the first member as for later ones.
    state_ = new (std::nothrow) inflate_state;
    if (state_ == nullptr) {
      failure_ = NO_MEMORY;
      return false;
    }
    return Restart();
  }

  Step Run(unsigned char* out, size_t room, size_t* made) override {
    // ISA-L counts in 32 bits.
    const uint32_t limit = 1u << 30;
    state_->next_in = const_cast<uint8_t*>(in_);
    state_->avail_in = static_cast<uint32_t>(in_left_ < limit ? in_left_ : limit);
    state_->next_out = out;
    state_->avail_out = static_cast<uint32_t>(room < limit ? room : limit);
    const uint32_t offered_in = state_->avail_in;
    const uint32_t offered_out = state_->avail_out;
    const int ret = isal_inflate(state_);
    in_ += offered_in - state_->avail_in;
    in_left_ -= offered_in - state_->avail_in;
    *made = offered_out - state_->avail_out;
    // Errors are negative, but ISAL_NEED_DICT is positive, like the codes that only tell of input
    // or room running out, so it is asked for by name.
    if (ret < 0 || ret == ISAL_NEED_DICT) {
      failure_ = Words(ret);
      return Step::FAILED;
    }
    // A return without error does not tell a finished member from one that needs more input or
    // room; block_state does. Bytes after the trailer stay in in_, where the next member's header
    // is looked for.
    return state_->block_state == ISAL_BLOCK_FINISH ? Step::STREAM_END : Step::MORE;
  }

  // Each member has its own header, data and trailer, which the inflate
  // reads and checks.
  bool Restart() override {
    // The init call sets crc_flag back to raw deflate, so the gzip flag has to be set after it.
    isal_inflate_init(state_);
    state_->crc_flag = ISAL_GZIP;
    return true;
  }

  inflate_state* state_;
};

Decoder* NewGzipDecoder(FileStream& file) { return new (std::nothrow) GzipDecoder(file); }
