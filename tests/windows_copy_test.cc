// The Windows program, run for real in a scratch folder (under Wine on the
// build machine).  Console programs there end lines with "\r\n" in text
// mode; TextLines says so in the expectations.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "zelba.h"

namespace {

namespace fs = std::filesystem;

using WindowsCopyTest = ScratchDirTest;

TEST_F(WindowsCopyTest, CopiesEverySizeWithEitherSeparator) {
  ExpectEveryCopy({
      {"new file, backslash", "in\\src.bin", nullptr, 0, 0},
      {"new file over an old one, slash", "in/src.bin", nullptr, 0, 3 * BLOCK_SIZE},
      {"in place at 1000, backslash", ".\\in\\src.bin", "1000", 1000, 3 * BLOCK_SIZE},
      {"in place past the end, mixed", "in\\..\\in/src.bin", "5000", 5000, 10},
  });
}

TEST_F(WindowsCopyTest, ReportsFailuresWithTheirTextsAndStatus) {
  fs::create_directory("in");
  fs::create_directory("empty");
  WriteFile("img", Pattern(5000));
  WriteFile("in/img", Pattern(5000, 2));
  struct {
    const char* name;
    const char* cwd;
    std::vector<std::string> args;
    std::string out;
    std::string err;  // the system's own words after ": " are not compared
  } cases[] = {
      // Output that is no console gets the bytes as they are.
      {"no arguments", ".", {}, SJIS_PROMPT, USAGE},
      {"three arguments", ".", {"img", "0", "x"}, SJIS_PROMPT, USAGE},
      {"missing source", ".", {"nosuch"}, "", "Error: file open (nosuch)\nnosuch: "},
      {"folder as source", ".", {"in\\"}, "", "Error: file open (in\\)\nin\\: "},
      {"offset without a destination", "empty", {"..\\img", "0"}, "",
       "Error: file open (img)\nimg: "},
      {"source is the destination", ".", {"img"}, "",
       "Error: source and destination are the same file (img)\n"},
      {"source is the destination, at an offset", "in", {"..\\in\\img", "7"}, "",
       "Error: source and destination are the same file (img)\n"},
      {"negative offset", ".", {"in\\img", "-1"}, "", "Error: invalid offset (-1)\n"},
      {"offset past the largest position", ".", {"in\\img", "99999999999999999999"}, "",
       "Error: invalid offset (99999999999999999999)\n"},
      {"source is a character device", ".", {"NUL"}, "", "Error: file open (NUL)\nNUL: "},
  };
  for (const auto& c : cases) {
    fs::current_path(c.cwd);
    RunResult r = RunZelba(c.args);
    fs::current_path(dir_);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, TextLines(c.out)) << c.name;
    const std::string err = TextLines(c.err);
    EXPECT_EQ(r.err.substr(0, err.size()), err) << c.name;
  }
  EXPECT_FALSE(Exists("empty/img"));
  EXPECT_TRUE(ReadFile("img") == Pattern(5000));
  EXPECT_TRUE(ReadFile("in/img") == Pattern(5000, 2));
}

}  // namespace
