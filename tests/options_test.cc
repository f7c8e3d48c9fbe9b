// The options a first argument can give, run for real on either system.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

using OptionsTest = ScratchDirTest;

// Compared whole with what the command prints, so a changed word, column or line end in its usage
// text fails three rows below until this text is changed to match.
constexpr char HELP[] =
    "Usage: zelba [-d] [--progress] [-o DEST] [--] srcfile [dst-offs]\n"
    "       zelba --help\n"
    "       zelba --version\n"
    "Copies srcfile and proves every block by reading it back from the storage.\n"
    "  srcfile              the file to copy, to ./<its name> unless -o names DEST\n"
    "  dst-offs             write into the existing destination from this byte on\n"
    "  -o, --output DEST    the destination: a file, new or existing, or a device\n"
    "  --output=DEST        the same\n"
    "  -d, --decompress     write the image a .xz, .gz, .zst or .bz2 srcfile holds,\n"
    "                       to ./<its name less the suffix> unless -o names DEST\n"
    "  --progress           one status line instead of the trail of each block\n"
    "  --                   ends the options: what follows is srcfile [dst-offs]\n"
    "  --help               show this text\n"
    "  --version            show the version\n";
// The pieces join at compile time, which works only while ZELBA_VERSION is a string literal.
constexpr char VERSION[] = "zelba " ZELBA_VERSION "\n";

// The sources and the destination carry names that look like options, and their lengths differ
// (5000, 3000 and 100 bytes), so a run that picks the wrong file shows up in the contents.
TEST_F(OptionsTest, HelpAndVersionAnswerAndDoubleDashEndsTheOptions) {
  const std::string source = Pattern(5000, 1);   // in/--help
  const std::string here = Pattern(3000, 2);     // ./--help
  const std::string dash_x = Pattern(100, 3);    // ./-x
  struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // The one file a row may change. With offset 100 the 5000 bytes of in/--help cover 100 to
    // 5099, so the 3000-byte file keeps its first 100 bytes and grows.
    std::string help_after;  // ./--help once the run is over
  } cases[] = {
      {"--help shows the usage text", {"--help"}, 0, HELP, "", here},
      {"--help with more arguments", {"--help", "in/--help", "7"}, 0, HELP, "", here},
      {"--version shows the project's version", {"--version"}, 0, VERSION, "", here},
      {"the first option counts", {"--version", "--help"}, 0, VERSION, "", here},
      {"--help after other options", {"--progress", "-o", "new", "--help"}, 0, HELP, "", here},
      {"-- then a path copies the file it names", {"--", "in/--help"}, 0,
       CleanProgress(source.size()), "", source},
      {"-- then a path and an offset copies in place", {"--", "in/--help", "100"}, 0,
       CleanProgress(source.size()), "", Overlay(here, source, 100)},
      {"-- then --help takes --help as the source", {"--", "--help"}, 255, "",
       "Error: source and destination are the same file (--help)\n", here},
      {"-- alone leaves no arguments", {"--"}, 255, SJIS_PROMPT, USAGE, here},
      {"-x is a name", {"-x"}, 255, "",
       "Error: source and destination are the same file (-x)\n", here},
  };
  fs::create_directory("in");
  for (const auto& c : cases) {
    // All three files are written anew for each row, because a row that copies leaves ./--help
    // changed.
    WriteFile("in/--help", source);
    WriteFile("--help", here);
    WriteFile("-x", dash_x);
    RunResult r = RunZelba(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, TextLines(c.out)) << c.name;
    EXPECT_EQ(r.err, TextLines(c.err)) << c.name;
    EXPECT_TRUE(ReadFile("--help") == c.help_after) << c.name;
    EXPECT_TRUE(ReadFile("in/--help") == source) << c.name;
    EXPECT_TRUE(ReadFile("-x") == dash_x) << c.name;
    // Counts regular files only, so the folder in is left out and --help and -x make 2. The row
    // with -o new and --help would give 3 if the copy were made after all.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(".")) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 2u) << c.name << ": a new file was made";
  }
}

}  // namespace
