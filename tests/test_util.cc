/*
 * Gives each test its own working folder and the byte patterns, file helpers and expected texts to
 * judge a copy by. The fixture changes the current folder of the whole process, so the relative
 * names used here resolve inside the scratch folder between SetUp and TearDown. ExpectEveryCopy
 * ties the rest together: it writes a patterned source, runs the command, then compares its output
 * and both files with values computed in memory.
 */
#include "test_util.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "zelba.h"

namespace fs = std::filesystem;

void ScratchDirTest::SetUp() {
  previous_ = fs::current_path().string();
  std::random_device seed;
  std::error_code error;
  fs::path dir;
  // An existing folder makes create_directory return false without an error, so another number is
  // tried; a real error ends the loop and fails the assertion.
  do {
    dir = fs::temp_directory_path() / ("zelba-test-" + std::to_string(seed()));
  } while (!fs::create_directory(dir, error) && !error);
  ASSERT_FALSE(error) << error.message();
  dir_ = dir.string();
  fs::current_path(dir);
}

void ScratchDirTest::TearDown() {
  fs::current_path(previous_);
  // Tests may leave read-only folders behind; open them up to remove them.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir_, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Permissions are added before the iterator advances, since advancing is what opens this
    // folder. Links are passed over because fs::permissions would follow them and change their
    // target.
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(dir_, error);
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The same seed gives the same bytes on each call, and a shorter pattern is a prefix of a longer
  // one.
  uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

// Names are UTF-8 here; on Windows only a path built from them says so.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool Exists(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(fs::u8path(path), error));
}

std::string Overlay(std::string dest, const std::string& source, size_t offset) {
  if (source.empty()) return dest;
  // With 3 bytes in dest, offset 5 and a 2-byte source, dest grows to 7 and bytes 3 and 4 are
  // zero. A longer dest keeps its tail.
  if (dest.size() < offset + source.size()) dest.resize(offset + source.size(), '\0');
  dest.replace(offset, source.size(), source);
  return dest;
}

void ExpectEveryCopy(const std::vector<CopyMode>& modes) {
  // Two whole blocks: the last one, written ahead, sets where the copy ends.
  const uint64_t sizes[] = {0, 1, 4096, BLOCK_SIZE - 1, BLOCK_SIZE, BLOCK_SIZE + 1,
                            2 * BLOCK_SIZE, 2 * BLOCK_SIZE + 12345};
  fs::create_directory("in");
  for (uint64_t size : sizes) {
    const std::string source = Pattern(size, static_cast<unsigned>(size));
    WriteFile("in/src.bin", source);
    for (const CopyMode& m : modes) {
      const std::string before = Pattern(m.existing, 99);
      // Clears the previous mode's result, so a mode with existing 0 starts without a destination.
      fs::remove("src.bin");
      if (m.existing != 0) WriteFile("src.bin", before);
      std::vector<std::string> args = {m.path};
      if (m.offset_arg != nullptr) args.push_back(m.offset_arg);
      RunResult r = RunZelba(args);
      const std::string tag = std::string(m.name) + ", size " + std::to_string(size);
      EXPECT_EQ(r.status, 0) << tag;
      EXPECT_EQ(r.out, TextLines(CleanProgress(size))) << tag;
      EXPECT_EQ(r.err, "") << tag;
      const std::string expected =
          m.offset_arg == nullptr ? source : Overlay(before, source, m.offset);
      EXPECT_TRUE(ReadFile("src.bin") == expected) << tag;
      EXPECT_TRUE(ReadFile("in/src.bin") == source) << tag;
    }
  }
}

std::string Blocks(int ok, bool failed) {
  std::string out;
  for (int i = 0; i < ok; ++i) out += OK_BLOCK;
  return failed ? out + FAILED_BLOCK : out;
}

std::string Range(const char* range) { return std::string("COMPARE ERROR!! ") + range + "\n"; }

std::string CleanProgress(uint64_t size) {
  std::string lines;
  // A partial block counts as a whole one: BLOCK_SIZE + 1 gives two rounds, 0 gives none.
  for (uint64_t done = 0; done < size; done += BLOCK_SIZE) lines += OK_BLOCK;
  return lines;
}

