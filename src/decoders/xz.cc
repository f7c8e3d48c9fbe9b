// xz through liblzma, whose threaded decoder decodes the blocks of a file
// made by xz -T side by side.
#include <cerrno>
#include <new>

#include <lzma.h>

#include "decoders/decoder.h"

// Words for what liblzma tells, as xz says them.
static const char* Words(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return NO_MEMORY;
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK: return "integrity check of an unsupported kind";
    default: return "internal error of the decoder";
  }
}

// The decoder's threads together take no more memory than this share of
// the machine's, as xz bounds them; past it, fewer threads decode.
constexpr uint64_t THREAD_MEMORY_SHARE = 4;

// While the storage takes a block, the threads go on with the blocks
// handed to them ahead, as long as the decoder holds no more than this.
constexpr uint64_t AHEAD_MEMORY = uint64_t{1} << 30;

class XzDecoder : public Decoder {
 public:
  explicit XzDecoder(FileStream& file) : Decoder(file), stream_(LZMA_STREAM_INIT), ahead_memory_(0) {}
  ~XzDecoder() override { lzma_end(&stream_); }

 private:
  // Streams one after another are decoded in turn, and a check that
  // cannot be verified is a failure, not a stream taken on trust.
  static constexpr uint32_t FLAGS = LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK;

  bool Start() override {
    lzma_mt mt = {};
    mt.flags = FLAGS;
    const uint32_t cores = lzma_cputhreads();
    mt.threads = cores > 0 ? cores : 1;
    mt.memlimit_threading = lzma_physmem() / THREAD_MEMORY_SHARE;
    ahead_memory_ = mt.memlimit_threading < AHEAD_MEMORY ? mt.memlimit_threading : AHEAD_MEMORY;
    mt.memlimit_stop = UINT64_MAX;
    const lzma_ret ret = lzma_stream_decoder_mt(&stream_, &mt);
    if (ret == LZMA_OK) return true;
    failure_ = Words(ret);
    return false;
  }

  // The threaded decoder makes its threads as it goes, and fails without
  // them.
  bool WithoutThreads() override {
    ahead_memory_ = 0;
    lzma_end(&stream_);
    stream_ = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_stream_decoder(&stream_, UINT64_MAX, FLAGS);
    if (ret == LZMA_OK) return true;
    failure_ = Words(ret);
    return false;
  }

  Step Run(unsigned char* out, size_t room, size_t* made) override {
    stream_.next_in = in_;
    stream_.avail_in = in_left_;
    stream_.next_out = out;
    stream_.avail_out = room;
    const lzma_ret ret = lzma_code(&stream_, at_end_ ? LZMA_FINISH : LZMA_RUN);
    in_ = stream_.next_in;
    in_left_ = stream_.avail_in;
    *made = room - stream_.avail_out;
    if (ret == LZMA_OK) return Step::MORE;
    if (ret == LZMA_STREAM_END) return Step::END;
    failure_ = Words(ret);
    return Step::FAILED;
  }

  bool Restart() override { return true; }

  bool TakesAhead() override { return lzma_memusage(&stream_) < ahead_memory_; }

  lzma_stream stream_;
  uint64_t ahead_memory_;
};

Decoder* NewXzDecoder(FileStream& file) { return new (std::nothrow) XzDecoder(file); }

// The index of every stream, read from the ends of the streams back to
// front as liblzma asks.
bool XzRecordedSize(FileStream& file, int64_t* size, const char** failure) {
  const int64_t file_size = file.Size();
  if (file_size < 0) return false;
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  lzma_ret ret = lzma_file_info_decoder(&stream, &index, UINT64_MAX,
                                        static_cast<uint64_t>(file_size));
  static unsigned char buffer[64 * 1024];
  bool fine = ret == LZMA_OK;
  while (fine) {
    if (stream.avail_in == 0) {
      const int64_t got = file.Read(buffer, sizeof(buffer));
      if (got < static_cast<int64_t>(sizeof(buffer)) && ferror(file.fp)) {
        fine = false;
        break;
      }
      stream.next_in = buffer;
      stream.avail_in = static_cast<size_t>(got > 0 ? got : 0);
    }
    ret = lzma_code(&stream, stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_SEEK_NEEDED) {
      stream.avail_in = 0;
      if (!file.Seek(static_cast<int64_t>(stream.seek_pos), SEEK_SET)) fine = false;
      continue;
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      *failure = Words(ret);
      fine = false;
    }
  }
  if (fine && ret == LZMA_STREAM_END) {
    *size = static_cast<int64_t>(lzma_index_uncompressed_size(index));
    lzma_index_end(index, nullptr);
  }
  if (!fine && *failure == nullptr && ret != LZMA_OK && ret != LZMA_SEEK_NEEDED)
    *failure = Words(ret);
  const int error = errno;
  lzma_end(&stream);
  errno = error;
  return fine;
}
