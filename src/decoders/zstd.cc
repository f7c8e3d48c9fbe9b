// zstd through libzstd, which decodes frames one after another and checks
// each frame's XXH64 where it carries one.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

#include "decoders/decoder.h"

// Words for what libzstd tells.
static const char* Words(size_t ret) {
  if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation) return NO_MEMORY;
  return ZSTD_getErrorName(ret);
}

class ZstdDecoder : public Decoder {
 public:
  explicit ZstdDecoder(FileStream& file) : Decoder(file), context_(nullptr) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

 private:
  bool Start() override {
    context_ = ZSTD_createDCtx();
    if (context_ == nullptr) failure_ = NO_MEMORY;
    return context_ != nullptr;
  }

  Step Run(unsigned char* out, size_t room, size_t* made) override {
    ZSTD_inBuffer input = {in_, in_left_, 0};
    ZSTD_outBuffer output = {out, room, 0};
    const size_t ret = ZSTD_decompressStream(context_, &output, &input);
    in_ += input.pos;
    in_left_ -= input.pos;
    *made = output.pos;
    if (ZSTD_isError(ret)) {
      failure_ = Words(ret);
      return Step::FAILED;
    }
    // 0: a frame is whole, checked and flushed; the next one starts with
    // the next input.
    return ret == 0 ? Step::STREAM_END : Step::MORE;
  }

  bool Restart() override { return true; }

  ZSTD_DCtx* context_;
};

Decoder* NewZstdDecoder(FileStream& file) { return new (std::nothrow) ZstdDecoder(file); }

// Reads length bytes at at, or fewer where the file ends.
static int64_t ReadAt(FileStream& file, int64_t at, unsigned char* data, int64_t length) {
  if (!file.Seek(at, SEEK_SET)) return -1;
  const int64_t got = file.Read(data, length);
  return got < length && ferror(file.fp) ? -1 : got;
}

// Each frame's header, and the sizes of its blocks to step over them:
// libzstd finds a frame's length only with all of it in memory.
bool ZstdRecordedSize(FileStream& file, int64_t* size, const char** failure) {
  const int64_t file_size = file.Size();
  if (file_size < 0) return false;
  int64_t total = 0;
  int64_t at = 0;
  unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
  while (at < file_size) {
    const int64_t got = ReadAt(file, at, head, sizeof(head));
    if (got < 0) return false;
    ZSTD_frameHeader frame;
    const size_t ret = ZSTD_getFrameHeader(&frame, head, static_cast<size_t>(got));
    if (ZSTD_isError(ret) || ret > 0) {
      // What decoding the frame will tell in its own words.
      *failure = ZSTD_isError(ret) ? Words(ret) : "unexpected end of input";
      return false;
    }
    if (frame.frameType == ZSTD_skippableFrame) {
      at += frame.headerSize + static_cast<int64_t>(frame.frameContentSize);
      continue;
    }
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) return true;
    total += static_cast<int64_t>(frame.frameContentSize);
    at += frame.headerSize;
    // Each block: 3 bytes, little-endian: last flag, type, size; a block
    // of one repeated byte (type 1) stores that byte alone.
    for (bool last = false; !last;) {
      unsigned char block[3];
      if (ReadAt(file, at, block, 3) != 3) {
        *failure = "unexpected end of input";
        return false;
      }
      const uint32_t header = block[0] | block[1] << 8 | static_cast<uint32_t>(block[2]) << 16;
      last = (header & 1) != 0;
      const uint32_t type = header >> 1 & 3;
      at += 3 + (type == 1 ? 1 : header >> 3);
    }
    if (frame.checksumFlag) at += 4;
  }
  if (at > file_size) {
    *failure = "unexpected end of input";
    return false;
  }
  *size = total;
  return true;
}
