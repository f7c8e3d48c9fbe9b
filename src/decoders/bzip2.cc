// bzip2 through libbz2, which checks each block's and each stream's CRC.
#include <bzlib.h>

#include <new>

#include "decoders/decoder.h"

// Words for what libbz2 tells.
static const char* Words(int ret) {
  switch (ret) {
    case BZ_MEM_ERROR: return NO_MEMORY;
    case BZ_DATA_ERROR: return "compressed data is corrupt";
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream where one should follow";
    default: return "internal error of the decoder";
  }
}

class Bzip2Decoder : public Decoder {
 public:
  explicit Bzip2Decoder(FileStream& file) : Decoder(file), stream_{}, open_(false) {}
  ~Bzip2Decoder() override {
    if (open_) BZ2_bzDecompressEnd(&stream_);
  }

 private:
  bool Start() override {
    // Null allocator pointers make libbz2 use malloc and free, and zeroing also drops what the
    // previous stream left in the struct.
    stream_ = {};
    const int ret = BZ2_bzDecompressInit(&stream_, 0, 0);
    open_ = ret == BZ_OK;
    if (!open_) failure_ = Words(ret);
    return open_;
  }

  Step Run(unsigned char* out, size_t room, size_t* made) override {
    // libbz2 counts in unsigned int.
    const unsigned int limit = 1u << 30;
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_));
    stream_.avail_in = static_cast<unsigned int>(in_left_ < limit ? in_left_ : limit);
    stream_.next_out = reinterpret_cast<char*>(out);
    // Input comes in pieces far below the limit, but room is the caller's: for 3 GiB the first
    // step offers 1 GiB, and Decode calls again for the rest.
    stream_.avail_out = static_cast<unsigned int>(room < limit ? room : limit);
    const unsigned int offered_in = stream_.avail_in;
    const unsigned int offered_out = stream_.avail_out;
    const int ret = BZ2_bzDecompress(&stream_);
    // What was offered less what is left is what was taken: 1000 bytes offered and 200 left move
    // in_ on by 800. Bytes past a stream's end stay in hand for the next one.
    in_ += offered_in - stream_.avail_in;
    in_left_ -= offered_in - stream_.avail_in;
    *made = offered_out - stream_.avail_out;
    if (ret == BZ_OK) return Step::MORE;
    if (ret == BZ_STREAM_END) return Step::STREAM_END;
    failure_ = Words(ret);
    return Step::FAILED;
  }

  bool Restart() override {
    // Start wipes stream_, so the old stream's memory has to be given back before that.
    BZ2_bzDecompressEnd(&stream_);
    open_ = false;
    return Start();
  }

  bz_stream stream_;
  // True only while libbz2 holds memory for stream_, which the destructor must then give back.
  bool open_;
};

Decoder* NewBzip2Decoder(FileStream& file) { return new (std::nothrow) Bzip2Decoder(file); }
