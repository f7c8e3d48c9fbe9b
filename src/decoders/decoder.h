// The image a compressed file decodes to, made by the format's own
// library: gzip, xz, zstd or bzip2.  Streams, members or frames placed one
// after another are decoded in turn, as the formats' own tools do.
#ifndef ZELBA_DECODERS_DECODER_H_
#define ZELBA_DECODERS_DECODER_H_

#include <cstddef>
#include <cstdint>

#include "wrappers/file_stream.h"

enum class Format { GZIP, XZ, ZSTD, BZIP2 };

// The words for a decoder that could not get the memory it needs.
extern const char NO_MEMORY[];

// Tells the format of file from its first bytes, and leaves its position
// at its start.  Returns 1 with *format set; 0 when the file is in none of
// the four; -1 when it cannot be read (errno set).
int TellFormat(FileStream& file, Format* format);

// What the file records of the size of its image: the xz index, or the
// content size every zstd frame carries.  Returns true with *size set, or
// -1 where the format or the file records none (gzip holds the size
// modulo 4 GiB only, bzip2 none, a zstd frame may leave it out); false
// when the file is damaged, with *failure set to what was found in words,
// or to null with errno set when the file could not be read.  Leaves the
// position at the start.
bool RecordedSize(FileStream& file, Format format, int64_t* size, const char** failure);

class Decoder {
 public:
  // The decoder of format for file, read from its position on, or null
  // when its memory cannot be had.
  static Decoder* New(Format format, FileStream& file);
  virtual ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the next bytes of the image into out, room bytes at most, and
  // returns how many it made: fewer than room only when the image ended,
  // with every check its format carries held (ended()), or when decoding
  // failed (failure() or read_error()); nothing is made after either.
  size_t Decode(unsigned char* out, size_t room);

  // Decodes in the caller's thread alone from now on, where no thread can
  // be had; before anything is decoded.  Returns false, with failure()
  // set, when the library cannot be readied so.
  virtual bool WithoutThreads() { return true; }

  // Hands the library more of the file while the caller has no room for
  // what it makes, where the library decodes on threads of its own
  // meanwhile, up to the memory it may take for that.  Returns true when
  // it took some; false when there is nothing to gain from calling again
  // before Decode.
  bool Prime();

  // True once the end of the last stream was decoded and nothing follows
  // it in the file.
  bool ended() const { return ended_; }

  // What the decoder found wrong, in words, or null.
  const char* failure() const { return failure_; }

  // The system error of a read of the file that failed, or 0.
  int read_error() const { return read_error_; }

  // Lets the system's cache of what is read of the file go once it is
  // read: the file was not in the cache before.
  void LetReadGo() { let_go_ = true; }

  // How many bytes of the file were decoded so far.
  int64_t consumed() const { return consumed_; }

 protected:
  // What one step of a format's library did.
  enum class Step { MORE, STREAM_END, END, FAILED };

  explicit Decoder(FileStream& file);

  // Readies the library; false, with failure_ set, when it cannot be.
  virtual bool Start() = 0;

  // Decodes from in_ (in_left_ bytes, consumed from the front) into out,
  // room bytes at most, setting *made.  STREAM_END: a stream, member or
  // frame ended and another may follow; END: the last one ended, as the
  // library tells; FAILED: failure_ is set.  at_end_ tells that no input
  // follows in_.
  virtual Step Run(unsigned char* out, size_t room, size_t* made) = 0;

  // Readies the library for the stream that follows one that ended.
  virtual bool Restart() = 0;

  // True when Run with no room still decodes, on the library's own
  // threads, and more input in hand would keep them busy.
  virtual bool TakesAhead() { return false; }

  const unsigned char* in_;
  size_t in_left_;
  bool at_end_;
  const char* failure_;

 private:
  // Reads the next input once in_ is used up.
  void Refill();

  FileStream& file_;
  unsigned char* buffer_;
  bool ended_;
  int read_error_;
  int64_t consumed_;
  int64_t read_;  // bytes of the file read
  bool let_go_;
};

// Each format's own file: its decoder, and what it records of the size.
Decoder* NewGzipDecoder(FileStream& file);
Decoder* NewXzDecoder(FileStream& file);
Decoder* NewZstdDecoder(FileStream& file);
Decoder* NewBzip2Decoder(FileStream& file);
bool XzRecordedSize(FileStream& file, int64_t* size, const char** failure);
bool ZstdRecordedSize(FileStream& file, int64_t* size, const char** failure);

#endif  // ZELBA_DECODERS_DECODER_H_
