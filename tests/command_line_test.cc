#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ParseOffsetTest, TakesOnlyADecimalNumberThatIsAPosition) {
  struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"1000", true, 1000},
      {"-0", true, 0},
      {"+42", true, 42},
      {" \t\n\v\f\r7", true, 7},
      {"2147483648", true, 2147483648LL},  // past 32 bits is a fine position
      {"9223372036854775807", true, INT64_MAX},
      {"000000000000000000000000000009", true, 9},
      {"12abc", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"1M", false, 0},
      {"0x100000", false, 0},
      {"/backup/", false, 0},
      {"7 ", false, 0},
      {"1 2", false, 0},
      {"+-3", false, 0},
      {"\a7", false, 0},  // only the six C white-space characters are skipped
      {"9223372036854775808", false, 0},
      {"99999999999999999999999999999", false, 0},
      {"-1", false, 0},
      {" -5x", false, 0},
  };
  for (const auto& c : cases) {
    int64_t value = -7;
    EXPECT_EQ(ParseOffset(c.text, &value), c.ok) << "text: \"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(value, c.value) << "text: \"" << c.text << "\"";
    }
  }
}

// Where the system reads a backslash as a separator, as Windows does.
#ifdef _WIN32
constexpr bool BACKSLASH_SEPARATES = true;
#else
constexpr bool BACKSLASH_SEPARATES = false;
#endif

TEST(DestinationNameTest, TakesThePartAfterTheLastSeparatorOfTheSystem) {
  struct {
    const char* path;
    const char* name;            // on every system
    const char* windows = name;  // where a backslash separates too
  } cases[] = {
      {"img.bin", "img.bin"},
      {"/media/usb/img.bin", "img.bin"},
      {"dir/", ""},
      {"C:img.bin", "C:img.bin"},  // a drive colon is part of the name
      {"", ""},
      {"a\\b/c", "c"},
      {"../src/back\\slash.bin", "back\\slash.bin", "slash.bin"},
      {"..\\data\\img.bin", "..\\data\\img.bin", "img.bin"},
      {"a/b\\c", "b\\c", "c"},
      {"C:\\img\\", "C:\\img\\", ""},
      {"\\", "\\", ""},
      // 0x5C as the second byte of a Shift_JIS character counts where a
      // backslash separates; names reach the Windows program in UTF-8,
      // where that byte is always a backslash of its own.
      {"\x95\x5C.bin", "\x95\x5C.bin", ".bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::string(DestinationName(c.path)), BACKSLASH_SEPARATES ? c.windows : c.name)
        << "path: " << c.path;
}

TEST(FolderOfTest, TakesThePathUpToItsLastSeparatorOrTheCurrentFolder) {
  struct {
    const char* path;
    const char* folder;            // on every system
    const char* windows = folder;  // where a backslash separates too
  } cases[] = {
      {"img", "."},
      {"out/img", "out/"},
      {"/img", "/"},
      {"/dev/sdb", "/dev/"},
      {"../a b/disk image.bin", "../a b/"},
      {"a//img", "a//"},
      {"out\\img", ".", "out\\"},
      {"C:\\Users\\me\\img", ".", "C:\\Users\\me\\"},
      {"\\\\.\\PhysicalDrive1", ".", "\\\\.\\"},
      {"//./E:", "//./"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FolderOf(c.path), BACKSLASH_SEPARATES ? c.windows : c.folder)
        << "path: " << c.path;
}

TEST(TakeOptionsTest, OptionsComeBeforeTheSourceAndNameOneDestination) {
  struct {
    std::vector<std::string> args;  // after the program's name
    Request request;
    std::vector<std::string> left;  // the arguments a copy then takes
    const char* output = nullptr;
    bool progress = false;
  } cases[] = {
      {{}, Request::COPY, {}},
      {{"--help"}, Request::HELP, {"--help"}},
      {{"--version"}, Request::VERSION, {"--version"}},
      {{"--help", "img", "7"}, Request::HELP, {"--help", "img", "7"}},
      {{"--version", "--help"}, Request::VERSION, {"--version", "--help"}},
      {{"--", "--help"}, Request::COPY, {"--help"}},
      {{"--", "--version", "7"}, Request::COPY, {"--version", "7"}},
      {{"--", "--"}, Request::COPY, {"--"}},
      {{"--"}, Request::COPY, {}},
      {{"-x"}, Request::COPY, {"-x"}},
      {{"-"}, Request::COPY, {"-"}},
      {{"-h"}, Request::COPY, {"-h"}},
      {{"--Help"}, Request::COPY, {"--Help"}},
      {{"--help="}, Request::COPY, {"--help="}},
      {{"img", "--"}, Request::COPY, {"img", "--"}},
      {{"img", "--help"}, Request::COPY, {"img", "--help"}},
      // The destination, in each of its forms.
      {{"-o", "d", "img"}, Request::COPY, {"img"}, "d"},
      {{"--output", "d", "img", "7"}, Request::COPY, {"img", "7"}, "d"},
      {{"--output=d", "img"}, Request::COPY, {"img"}, "d"},
      {{"--output=a=b", "img"}, Request::COPY, {"img"}, "a=b"},
      // Windows' names of a disk and of a volume pass as they are.
      {{"-o", "\\\\.\\PhysicalDrive1", "img"}, Request::COPY, {"img"}, "\\\\.\\PhysicalDrive1"},
      {{"--output=\\\\.\\E:", "img", "0"}, Request::COPY, {"img", "0"}, "\\\\.\\E:"},
      {{"-o", "d"}, Request::COPY, {}, "d"},
      {{"-o", "--help", "img"}, Request::COPY, {"img"}, "--help"},
      {{"-o", "-o", "img"}, Request::COPY, {"img"}, "-o"},
      {{"--progress", "-o", "d", "--", "-x", "7"}, Request::COPY, {"-x", "7"}, "d", true},
      {{"-o", "d", "--progress", "img"}, Request::COPY, {"img"}, "d", true},
      {{"--progress", "--progress", "img"}, Request::COPY, {"img"}, nullptr, true},
      {{"--progress", "--", "--progress"}, Request::COPY, {"--progress"}, nullptr, true},
      // After the source nothing is an option.
      {{"img", "-o", "d"}, Request::COPY, {"img", "-o", "d"}},
      {{"img", "--progress"}, Request::COPY, {"img", "--progress"}},
      {{"-oimg"}, Request::COPY, {"-oimg"}},
      {{"--progress=1"}, Request::COPY, {"--progress=1"}},
      // "--output=" is matched whole: --output_x is a name, not the destination x.
      {{"--output_x", "img"}, Request::COPY, {"--output_x", "img"}},
      // An answer asked for after other options is still an answer.
      {{"--progress", "--help"}, Request::HELP, {"--progress", "--help"}, nullptr, true},
      {{"-o", "d", "--version"}, Request::VERSION, {"-o", "d", "--version"}, "d"},
      // A destination named twice, as nothing, or not at all.
      {{"-o"}, Request::USAGE, {"-o"}},
      {{"--output"}, Request::USAGE, {"--output"}},
      {{"-o", "", "img"}, Request::USAGE, {"-o", "", "img"}},
      {{"--output=", "img"}, Request::USAGE, {"--output=", "img"}},
      {{"-o", "a", "-o", "b", "img"}, Request::USAGE, {"-o", "a", "-o", "b", "img"}, "a"},
      {{"-o", "a", "--output=a", "img"}, Request::USAGE, {"-o", "a", "--output=a", "img"}, "a"},
      {{"-o", "a", "-o", "", "img"}, Request::USAGE, {"-o", "a", "-o", "", "img"}, "a"},
  };
  for (const auto& c : cases) {
    std::string tag = "args:";
    for (const std::string& a : c.args) tag += " \"" + a + "\"";
    std::vector<std::string> words = {"zelba"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> pointers;
    for (std::string& w : words) pointers.push_back(&w[0]);
    pointers.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    char** argv = pointers.data();
    Options options;
    EXPECT_EQ(TakeOptions(&argc, &argv, &options), c.request) << tag;
    std::vector<std::string> left(argv + 1, argv + argc);
    EXPECT_EQ(left, c.left) << tag;
    EXPECT_EQ(std::string(argv[0]), "zelba") << tag;
    EXPECT_EQ(argv[argc], nullptr) << tag;
    EXPECT_EQ(std::string(options.output ? options.output : "(none)"),
              c.output ? c.output : "(none)") << tag;
    EXPECT_EQ(options.progress, c.progress) << tag;
  }
}
