// The built command, run for real in a scratch folder.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

using CopyTest = ScratchDirTest;

TEST_F(CopyTest, CopiesEverySizeIntoANewFileAndInPlace) {
  ExpectEveryCopy({
      {"new file", "in/src.bin", nullptr, 0, 0},
      {"new file over an old one", "in/src.bin", nullptr, 0, 3 * BLOCK_SIZE},
      {"in place at 0", "in/src.bin", "0", 0, 3 * BLOCK_SIZE},
      {"in place at 1000", "in/src.bin", "1000", 1000, 3 * BLOCK_SIZE},
      {"in place, destination grows", "in/src.bin", "1000", 1000, 2000},
      {"in place past the end", "in/src.bin", "5000", 5000, 10},
      {"offset after white space and a sign", "in/src.bin", " \t+1000", 1000, 100},
  });
}

TEST_F(CopyTest, ReportsEachFailureWithItsTextAndStatus) {
  WriteFile("data", Pattern(5000));
  WriteFile("name\\", Pattern(10));  // a name that ends in a backslash
  ASSERT_EQ(mkdir("empty", 0777), 0);
  struct {
    const char* name;
    const char* cwd;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      // Run without a terminal, so the key wait returns at once.
      {"no arguments", ".", {}, SJIS_PROMPT, USAGE},
      {"three arguments", ".", {"data", "0", "x"}, SJIS_PROMPT, USAGE},
      {"missing source", ".", {"nosuch"}, "",
       "Error: file open (nosuch)\nnosuch: No such file or directory\n"},
      {"empty destination name", ".", {"name\\"}, "",
       "Error: file open ()\nNo such file or directory\n"},
      {"offset without a destination", "empty", {"../data", "0"}, "",
       "Error: file open (data)\ndata: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chdir(c.cwd), 0) << c.name;
    RunResult r = RunZelba(c.args);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_FALSE(Exists("empty/data"));
  EXPECT_EQ(ReadFile("data"), Pattern(5000));
}

TEST_F(CopyTest, KeyPromptIsShownInTheLocalesCharacterSet) {
  struct {
    const char* locale;
    std::string prompt;
  } cases[] = {
      {"C.UTF-8", "何かキーを押してください\n"},
      {"C", SJIS_PROMPT},      // ASCII cannot show it: the original bytes
      {"POSIX", SJIS_PROMPT},
      {"xx_XX.NOSUCH", SJIS_PROMPT},  // a locale that is not there acts as C
  };
  // zelba's C library is this program's: whether it has a converter from
  // Shift_JIS shows here (a cross C library may ship without converters).
  iconv_t converter = iconv_open("UTF-8", "CP932");
  const bool can_convert = converter != reinterpret_cast<iconv_t>(-1);
  if (can_convert) iconv_close(converter);
  for (const auto& c : cases) {
    if (!can_convert && c.prompt != SJIS_PROMPT) {
      printf("skipped \"%s\": the C library here cannot convert from CP932\n", c.locale);
      continue;
    }
    RunOptions options;
    options.env = {std::string("LC_ALL=") + c.locale};
    RunResult r = RunZelba({}, options);
    EXPECT_EQ(r.status, 255) << c.locale;
    EXPECT_EQ(r.out, c.prompt) << c.locale;
    EXPECT_EQ(r.err, USAGE) << c.locale;
  }
}

TEST_F(CopyTest, MemoryShortageIsReportedOnOneLine) {
  if (const char* why = AddressLimitSkip()) GTEST_SKIP() << why;
  WriteFile("data", "x");
  ASSERT_EQ(mkdir("out", 0777), 0);
  ASSERT_EQ(chdir("out"), 0);
  const uint64_t cap = MemoryShortageLimit({"../data"});
  ASSERT_NE(cap, NO_LIMIT) << "no address-space limit makes the work memory fail";
  RunOptions options;
  options.address_space_limit = cap;
  RunResult r = RunZelba({"../data"}, options);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "memory allocate (size=4194304)Error: Can't allocated work memory.\n");
  EXPECT_FALSE(Exists("data"));
}

}  // namespace
