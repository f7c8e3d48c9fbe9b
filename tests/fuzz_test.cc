// Many generated command lines against the real binary; only invariants are
// checked, so that any argument the generator can make is fair game.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// A set, so that comparisons do not depend on the order readdir returns. A folder that cannot be
// opened gives the same empty result as an empty one.
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
  closedir(d);
  return names;
}

// The name the copy must get: what follows the last slash; a backslash is
// part of a name.
std::string ExpectedName(const std::string& path) {
  // "../src//a" gives "a", and a path ending in a slash gives an empty name.
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The offset an argument stands for, or -1 when it must be refused: white
// space, one sign, then digits to the end, making a position from 0 to
// the largest one.
long long ExpectedOffset(const std::string& text) {
  // For example "\t+12" gives 12 and "-0" gives 0, while "", "-5", "+-5" and "12abc" all give -1.
  size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string::npos) return -1;
  bool negative = text[i] == '-';
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos) return -1;
  // strtoll reports overflow through errno, which it leaves alone on success, so an old value must
  // be cleared first. 9223372036854775808 is refused this way.
  errno = 0;
  long long value = strtoll(text.c_str() + i, nullptr, 10);
  if (errno != 0 || (negative && value != 0)) return -1;
  return value;
}

// The list must not be empty, or size() - 1 wraps around. An entry listed twice is drawn twice as
// often, which is how the lists below weight their plain cases.
template <typename T>
const T& Pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

using FuzzTest = ScratchDirTest;

TEST_F(FuzzTest, GeneratedCommandLinesKeepTheInvariants) {
  const std::map<std::string, std::string> sources = {
      {"plain.bin", Pattern(3000, 1)},
      {"sp ace", Pattern(10, 2)},
      {"\x95\x5C.bin", Pattern(700, 3)},  // Shift_JIS byte pair ending in 0x5C
      {"\xe3\x81\x82", Pattern(1, 4)},
      {"empty", ""},
      {"a\\b", Pattern(50, 5)},
  };
  ASSERT_EQ(mkdir("src", 0777), 0);
  ASSERT_EQ(mkdir("work", 0777), 0);
  for (const auto& s : sources) WriteFile("src/" + s.first, s.second);
  // Taken once both folders exist, so any later difference in the parent folder comes from a run.
  const std::set<std::string> root = List(".");
  ASSERT_EQ(chdir("work"), 0);

  // Most of them reach the sources; the rest name nothing, or name a
  // folder, or only look like a path on another system.
  const std::vector<std::string> prefixes = {
      "../src/", "../src/", "../src//", "./../src/", "..//src/", "../src/./",
      "",        "..\\src\\", "/",     "../",       "..\\..\\", "x/../../src/"};
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.first);
  names.insert(names.end(), {"", "missing", "\\", "..", "."});
  const std::vector<std::string> spaces = {"", "", " ", "\t", "\n \r", "\v\f"};
  const std::vector<std::string> signs = {"", "", "+", "-", "+-", "--"};
  const std::vector<std::string> tails = {"", "", "abc", " 5", "x9", "\xe3\x81\x82", ".5"};

  // The fixed seed repeats the same sequence of cases in a given build, so the run number in a
  // failure tag is enough to find one again.
  std::mt19937 rng(20261220);
  for (int run = 0; run < 300; ++run) {
    const std::string src_arg = Pick(rng, prefixes) + Pick(rng, names);
    std::vector<std::string> args = {src_arg};
    // About two runs in three pass an offset as second argument; the others pass the source alone.
    const bool in_place = rng() % 3 != 0;
    if (in_place) {
      std::string digits;
      // Usually 0 to 4 digits, but one time in four up to 29, enough to overflow the 19 digits of
      // a 64-bit offset.
      int length = static_cast<int>(rng() % 4 == 0 ? rng() % 30 : rng() % 5);
      for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + rng() % 10);
      args.push_back(Pick(rng, spaces) + Pick(rng, signs) + digits + Pick(rng, tails));
    }
    const std::string name = ExpectedName(src_arg);
    // An empty name, "." and ".." cannot be created as files; of the other cases, about one in
    // eight also starts without a destination.
    const bool has_dest = !name.empty() && name != "." && name != ".." && rng() % 8 != 0;
    const std::string before = has_dest ? Pattern(rng() % 5000, run) : "";
    if (has_dest) WriteFile(name, before);
    struct stat st;
    // Must come after the destination is written: with an empty prefix the argument names that
    // very file, which then counts as the source.
    const bool source_is_file = stat(src_arg.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string source = source_is_file ? ReadFile(src_arg) : "";

    RunResult r = RunZelba(args);
    std::string tag = "run " + std::to_string(run) + ": zelba '" + src_arg + "'" +
                      (in_place ? " '" + args[1] + "'" : "");

    ASSERT_TRUE(r.status == 0 || r.status == 255) << tag << " status " << r.status;
    for (const auto& s : sources)
      ASSERT_TRUE(ReadFile("../src/" + s.first) == s.second) << tag << ": a source changed";
    ASSERT_EQ(List(".."), root) << tag << ": something was written beside the work folder";
    std::set<std::string> left = List(".");
    // An existing destination must survive even a failed run, and success must leave exactly one
    // file under the expected name.
    if (has_dest || r.status == 0) {
      ASSERT_EQ(left, std::set<std::string>{name}) << tag;
    } else {
      // A failed run that had no destination may or may not have created one; both are accepted,
      // but no other name is.
      EXPECT_TRUE(left.empty() || left == std::set<std::string>{name}) << tag;
    }
    // A run without an offset counts as offset 0, so the content check below serves both forms.
    const long long expected_offset = in_place ? ExpectedOffset(args[1]) : 0;
    // The offset message is demanded only when the source is a regular file, since otherwise the
    // run has another reason to fail.
    if (source_is_file && expected_offset < 0) {
      EXPECT_EQ(r.status, 255) << tag;
      EXPECT_EQ(r.err, "Error: invalid offset (" + args[1] + ")\n") << tag;
      EXPECT_TRUE(ReadFile(name) == before) << tag << ": touched despite a bad offset";
    }
    if (r.status == 0) {
      ASSERT_TRUE(source_is_file) << tag << ": reported success without a source";
      ASSERT_GE(expected_offset, 0) << tag << ": accepted an invalid offset";
      const uint64_t offset = static_cast<uint64_t>(expected_offset);
      ASSERT_EQ(stat(name.c_str(), &st), 0) << tag;
      // A 50-byte source at offset 80 of a 100-byte file gives 130, and at offset 10 the size
      // stays 100. An empty source leaves the size alone, even with an offset past the end.
      uint64_t size = source.empty() ? before.size()
                                     : std::max<uint64_t>(before.size(), offset + source.size());
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), in_place ? size : source.size()) << tag;
      EXPECT_TRUE(ReadAt(name, offset, source.size()) == source) << tag;
      if (in_place && offset > 0) {
        // Old bytes in front of the offset must be unchanged; the minimum keeps the comparison
        // within the old contents when the offset lies past their end.
        size_t head = static_cast<size_t>(std::min<uint64_t>(offset, before.size()));
        EXPECT_TRUE(ReadAt(name, 0, head) == before.substr(0, head)) << tag;
      }
    }
    // Empties the work folder, because the next run expects to find no name there but its own.
    for (const std::string& f : left) remove(f.c_str());
  }
}

}  // namespace
