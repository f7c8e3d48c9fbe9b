// -d in the Windows program, under Wine on the build machine: images made
// by the formats' own libraries, since their tools do not run here.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

namespace fs = std::filesystem;

using WindowsDecompressTest = ScratchDirTest;

constexpr size_t B = BLOCK_SIZE;

// The output starts at the library's upper bound for this input size, so one call is enough, and
// is then cut to the length really written. Zstd and Gzip below work the same way.
std::string Xz(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  size_t at = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                    reinterpret_cast<uint8_t*>(&out[0]), &at, out.size()),
            LZMA_OK);
  out.resize(at);
  return out;
}

std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const size_t n = ZSTD_compress(&out[0], out.size(), in.data(), in.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string Bzip2(const std::string& in) {
  // n goes in as the room available and comes back as the compressed length. The margin of one
  // percent plus 600 bytes covers input that doesn't shrink: 100000 bytes get 101600.
  unsigned int n = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  std::string out(n, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &n, const_cast<char*>(in.data()),
                                     static_cast<unsigned int>(in.size()), 1, 0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

// A gzip member: zlib's deflate with the gzip wrapper (window bits + 16).
std::string Gzip(const std::string& in) {
  // Zeroed allocator fields make zlib use its own allocation functions.
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END, not Z_OK, shows that the whole member, trailer included, fitted in this single
  // call.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Format {
  const char* suffix;
  std::string (*compress)(const std::string&);
};
// Both tests loop over this table, so a row added here is covered by each of them.
const Format FORMATS[] = {{".xz", Xz}, {".gz", Gzip}, {".zst", Zstd}, {".bz2", Bzip2}};

TEST_F(WindowsDecompressTest, EachFormatIsWrittenDecodedUnderItsNameLessTheSuffix) {
  fs::create_directory("in");
  std::string one = Pattern(2 * B + 5, 1);
  // The zeros run from the middle of the first block to the middle of the second, across the block
  // boundary.
  one.replace(B / 2, B, std::string(B, '\0'));
  const std::string two = Pattern(B / 3, 2);
  for (const Format& format : FORMATS) {
    for (int streams = 1; streams <= 2; ++streams) {
      const std::string tag = std::string(format.suffix) + ", streams " + std::to_string(streams);
      const std::string source = std::string("in\\img") + format.suffix;
      // Two compressed streams joined end to end must decode to the two images joined.
      WriteFile(source, format.compress(one) + (streams == 2 ? format.compress(two) : ""));
      // Without this, the image from the previous round could pass for this round's result.
      fs::remove("img");
      RunResult r = RunZelba({"-d", source});
      const std::string image = one + (streams == 2 ? two : "");
      EXPECT_EQ(r.status, 0) << tag;
      // The division rounds up: 2 * B + 5 bytes make 3 blocks. The second stream adds only B / 3
      // bytes, so it still makes 3, and the last block is filled from both streams.
      EXPECT_EQ(r.out, TextLines(Blocks(static_cast<int>((image.size() + B - 1) / B), false)))
          << tag;
      EXPECT_EQ(r.err, "") << tag;
      EXPECT_TRUE(ReadFile("img") == image) << tag;
    }
  }
}

TEST_F(WindowsDecompressTest, DamagedAndUnknownFilesEndTheRunWithWhatWasFound) {
  fs::create_directory("in");
  const std::string image = Pattern(B + 9, 3);
  WriteFile("in\\plain", image);
  RunResult plain = RunZelba({"-d", "in\\plain"});
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(plain.err, TextLines("Error: file read (in\\plain)\n"
                                 "in\\plain: not a gzip, xz, zstd or bzip2 file\n"));
  // A file of no known format is refused without leaving a destination behind.
  EXPECT_FALSE(fs::exists("plain"));
  for (const Format& format : FORMATS) {
    const std::string source = std::string("in\\cut") + format.suffix;
    const std::string whole = format.compress(image);
    // The first half still begins as its format does, unlike the plain file above, but its end is
    // missing.
    WriteFile(source, whole.substr(0, whole.size() / 2));
    RunResult r = RunZelba({"-d", source});
    EXPECT_EQ(r.status, 255) << format.suffix;
    // Finding the text at position 0 means the message starts with it; the words that follow
    // differ by format and aren't compared.
    EXPECT_EQ(r.err.rfind(TextLines("Error: file read (" + source + ")\n" + source + ": "), 0), 0u)
        << format.suffix << "\n" << r.err;
  }
}

}  // namespace
