// gzip through zlib, where ISA-L is not built for the processor; zlib
// checks each member's CRC32 and size.
#include <zlib.h>

#include <cstring>
#include <new>

#include "decoders/decoder.h"

// zlib's window, and the sign that asks it for the gzip wrapper.
constexpr int GZIP_WINDOW_BITS = 15 + 16;

// What zlib found, in gzip's own words, which ISA-L's build says too.
static const char* Words(const char* found) {
  if (found == nullptr) return "invalid compressed data";
  if (strcmp(found, "incorrect data check") == 0) return "invalid compressed data--crc error";
  if (strcmp(found, "incorrect length check") == 0)
    return "invalid compressed data--length error";
  if (strcmp(found, "incorrect header check") == 0) return "not in gzip format";
  if (strcmp(found, "unknown compression method") == 0) return "unknown method";
  return "invalid compressed data";
}

class GzipDecoder : public Decoder {
 public:
  explicit GzipDecoder(FileStream& file) : Decoder(file), stream_{}, open_(false) {}
  ~GzipDecoder() override {
    if (open_) inflateEnd(&stream_);
  }

 private:
  bool Start() override {
    open_ = inflateInit2(&stream_, GZIP_WINDOW_BITS) == Z_OK;
    if (!open_) failure_ = NO_MEMORY;
    return open_;
  }

  Step Run(unsigned char* out, size_t room, size_t* made) override {
    // zlib counts in unsigned int.
    const unsigned int limit = 1u << 30;
    stream_.next_in = const_cast<Bytef*>(in_);
    stream_.avail_in = static_cast<uInt>(in_left_ < limit ? in_left_ : limit);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(room < limit ? room : limit);
    const uInt offered_in = stream_.avail_in;
    const uInt offered_out = stream_.avail_out;
    const int ret = inflate(&stream_, Z_NO_FLUSH);
    in_ += offered_in - stream_.avail_in;
    in_left_ -= offered_in - stream_.avail_in;
    *made = offered_out - stream_.avail_out;
    if (ret == Z_OK || ret == Z_BUF_ERROR) return Step::MORE;
    if (ret == Z_STREAM_END) return Step::STREAM_END;
    if (ret == Z_MEM_ERROR)
      failure_ = NO_MEMORY;
    else
      failure_ = Words(stream_.msg);
    return Step::FAILED;
  }

  bool Restart() override { return inflateReset(&stream_) == Z_OK; }

  z_stream stream_;
  bool open_;
};

Decoder* NewGzipDecoder(FileStream& file) { return new (std::nothrow) GzipDecoder(file); }
