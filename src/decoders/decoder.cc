/*
 * Recognises a compressed file by its first bytes and decodes it through the wrapper of the
 * matching library. New picks the wrapper and gives it an input buffer; Decode then loops,
 * refilling that buffer when it is empty, letting Run move in_ and in_left_ on, and restarting the
 * library when another stream follows. Prime feeds the same input without taking output. An ended
 * image, a failure or a read error is kept in the object and stops further decoding.
 */
#include "decoders/decoder.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/storage.h"

const char NO_MEMORY[] = "not enough memory to decode";

// The compressed file is read in pieces of this size.
constexpr size_t INPUT_PIECE = 1024 * 1024;

// What each format's files begin with.
struct Magic {
  Format format;
  const char* bytes;
  // Counted here because the xz bytes end in a zero, which strlen would leave out.
  size_t length;
};
static const Magic MAGICS[] = {
    {Format::GZIP, "\x1F\x8B", 2},
    {Format::XZ, "\xFD\x37\x7A\x58\x5A\x00", 6},
    {Format::ZSTD, "\x28\xB5\x2F\xFD", 4},
    {Format::BZIP2, "BZh", 3},
};

int TellFormat(FileStream& file, Format* format) {
  unsigned char head[6];
  const int64_t got = file.Read(head, sizeof(head));
  if (ferror(file.fp)) return -1;
  if (!file.Seek(0, SEEK_SET)) return -1;
  for (const Magic& magic : MAGICS) {
    if (got < static_cast<int64_t>(magic.length) ||
        memcmp(head, magic.bytes, magic.length) != 0)
      continue;
    *format = magic.format;
    return 1;
  }
  return 0;
}

bool RecordedSize(FileStream& file, Format format, int64_t* size, const char** failure) {
  *size = -1;
  *failure = nullptr;
  bool fine = true;
  if (format == Format::XZ) fine = XzRecordedSize(file, size, failure);
  if (format == Format::ZSTD) fine = ZstdRecordedSize(file, size, failure);
  // The seek back may change errno, while the caller needs the one from a failed read of the size.
  const int error = errno;
  if (!file.Seek(0, SEEK_SET) && fine) return false;
  errno = error;
  return fine;
}

Decoder* Decoder::New(Format format, FileStream& file) {
  Decoder* decoder = nullptr;
  switch (format) {
    case Format::GZIP: decoder = NewGzipDecoder(file); break;
    case Format::XZ: decoder = NewXzDecoder(file); break;
    case Format::ZSTD: decoder = NewZstdDecoder(file); break;
    case Format::BZIP2: decoder = NewBzip2Decoder(file); break;
  }
  if (decoder == nullptr) return nullptr;
  decoder->buffer_ = new (std::nothrow) unsigned char[INPUT_PIECE];
  if (decoder->buffer_ == nullptr || !decoder->Start()) {
    delete decoder;
    return nullptr;
  }
  return decoder;
}

Decoder::Decoder(FileStream& file)
    : in_(nullptr), in_left_(0), at_end_(false), failure_(nullptr), file_(file),
      buffer_(nullptr), ended_(false), read_error_(0), consumed_(0), read_(0), let_go_(false) {}

Decoder::~Decoder() { delete[] buffer_; }

void Decoder::Refill() {
  const int64_t got = file_.Read(buffer_, INPUT_PIECE);
  if (got < static_cast<int64_t>(INPUT_PIECE) && ferror(file_.fp)) {
    // Zero means no error in read_error_, so a failed read must leave something else there.
    read_error_ = errno != 0 ? errno : EIO;
    return;
  }
  in_ = buffer_;
  in_left_ = got > 0 ? static_cast<size_t>(got) : 0;
  // read_ still holds the start of this piece here; it moves on only afterwards.
  if (let_go_ && got > 0) LetCacheGo(file_.fp, read_, got);
  read_ += static_cast<int64_t>(in_left_);
  // Only an empty read counts as the end, not a short one: a file of 1.5 MiB takes three calls,
  // giving 1 MiB, 512 KiB and nothing.
  at_end_ = in_left_ == 0;
}

bool Decoder::Prime() {
  if (ended_ || failure_ != nullptr || read_error_ != 0 || !TakesAhead()) return false;
  if (in_left_ == 0 && !at_end_) Refill();
  if (in_left_ == 0 || read_error_ != 0) return false;
  const size_t before = in_left_;
  size_t made = 0;
  const Step result = Run(nullptr, 0, &made);
  consumed_ += static_cast<int64_t>(before - in_left_);
  if (result == Step::FAILED) return false;
  // The end seen here is seen again by Decode, which takes what is left.
  return in_left_ < before;
}

size_t Decoder::Decode(unsigned char* out, size_t room) {
  size_t made = 0;
  while (made < room && !ended_ && failure_ == nullptr && read_error_ == 0) {
    if (in_left_ == 0 && !at_end_) {
      Refill();
      if (read_error_ != 0) break;
    }
    const size_t before = in_left_;
    size_t step = 0;
    const Step result = Run(out + made, room - made, &step);
    consumed_ += static_cast<int64_t>(before - in_left_);
    made += step;
    if (result == Step::FAILED) break;
    if (result == Step::END) {
      ended_ = true;
      break;
    }
    if (result == Step::STREAM_END) {
      // The file ends with this stream, or another stream follows it.
      if (in_left_ == 0 && !at_end_) Refill();
      if (read_error_ != 0) break;
      if (in_left_ == 0 && at_end_)
        ended_ = true;
      else if (!Restart() && failure_ == nullptr)
        failure_ = NO_MEMORY;
      // in_left_ may have been refilled since, so the comparison with before further down would no
      // longer tell what this step took.
      continue;
    }
    // A step that took nothing and made nothing, with input in hand or
    // none to come, cannot be followed by one that does.
    if (step == 0 && before == in_left_ && (in_left_ > 0 || at_end_)) {
      // With the input used up a library may still hold output, so Run is called even then: a file
      // cut short first yields what is left, then a step of nothing, and gets the first message.
      failure_ = in_left_ == 0 ? "unexpected end of input" : "compressed data is corrupt";
      break;
    }
  }
  return made;
}
