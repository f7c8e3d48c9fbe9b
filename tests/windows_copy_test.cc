// The Windows program, run for real in a scratch folder (under Wine on the
// build machine).  Console programs there end lines with "\r\n" in text
// mode; TextLines says so in the expectations.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/devices.h"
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

// Names that the ANSI code pages cannot all hold.  In Shift_JIS the second
// byte of 表 is a backslash, which once cut the copy's name short.
const std::string JAPANESE = "日本語の表.bin";
const std::string LATIN = "Ærøskøbing café.bin";
const std::string EMOJI = "backup 😀.bin";  // outside the Basic Multilingual Plane

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Folders of 80 and 180 characters (each within Linux's 255 bytes), so
// that the source path passes 260 characters.
const std::string LONG_DIRS = "in/" + Repeat("日本語のフォルダ", 10) + "/" + Repeat("Dossier-été-", 15);

std::string Backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// Run where the ANSI code page is Western European, which holds the
// accents but neither Japanese nor the emoji.
TEST_F(WindowsCopyTest, CopiesAnyName) {
  ASSERT_GT(fs::u8path(LONG_DIRS + "/" + EMOJI).wstring().size(), 260u);
  fs::create_directories(fs::u8path(LONG_DIRS));
  const std::string source = Pattern(BLOCK_SIZE + 4321, 7);
  const std::string before = Pattern(3 * BLOCK_SIZE, 8);
  struct {
    std::string path;  // the source as given; the copy is its last name
    const char* offset_arg;
  } rows[] = {
      {"in\\" + JAPANESE, nullptr},
      {"in/" + JAPANESE, "1000"},
      {"in/" + LATIN, nullptr},
      {"in\\" + LATIN, "1000"},
      {"in\\" + EMOJI, nullptr},
      {"in/" + EMOJI, "1000"},
      {Backslashes(LONG_DIRS) + "\\" + EMOJI, nullptr},
      {LONG_DIRS + "/" + JAPANESE, "1000"},
      {Backslashes(LONG_DIRS) + "\\" + LATIN, "1000"},
  };
  for (const auto& row : rows) {
    const std::string name = row.path.substr(row.path.find_last_of("/\\") + 1);
    const std::string tag = row.path + (row.offset_arg ? " at 1000" : "");
    WriteFile(row.path, source);
    if (row.offset_arg != nullptr) WriteFile(name, before);
    std::vector<std::string> args = {row.path};
    if (row.offset_arg != nullptr) args.push_back(row.offset_arg);
    RunResult r = RunZelba(args);
    EXPECT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.out, TextLines(CleanProgress(source.size()))) << tag;
    EXPECT_EQ(r.err, "") << tag;
    const std::string expected = row.offset_arg ? Overlay(before, source, 1000) : source;
    EXPECT_TRUE(ReadFile(name) == expected) << tag;
    EXPECT_TRUE(ReadFile(row.path) == source) << tag;
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(".")) entries += entry.path().filename() != "in";
    EXPECT_EQ(entries, 1u) << tag << ": the copy is not the one new name here";
    fs::remove(fs::u8path(name));
  }
}

TEST_F(WindowsCopyTest, WritesTheNamedDestinationInAnotherFolder) {
  fs::create_directory("in");
  fs::create_directory("out");
  const std::string source = Pattern(BLOCK_SIZE + 4321, 10);
  const std::string before = Pattern(3 * BLOCK_SIZE, 11);
  WriteFile("in/img", source);
  const std::string copy = "out\\" + JAPANESE;
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string before;  // what the copy holds first; empty: nothing
    int status;
    std::string out;
    std::string err;       // the system's own words after ": " are not compared
    std::string expected;  // the copy afterwards; empty: absent
  } cases[] = {
      {"a new file", {"-o", copy, "in\\img"}, "", 0, CleanProgress(source.size()), "", source},
      {"an existing file is replaced", {"--output=out/" + JAPANESE, "in/img"}, before, 0,
       CleanProgress(source.size()), "", source},
      {"an existing file with dst-offs", {"--output", copy, "in\\img", "1000"}, before, 0,
       CleanProgress(source.size()), "", Overlay(before, source, 1000)},
      {"a folder that is not there", {"-o", "nosuch\\" + JAPANESE, "in\\img"}, "", 255, "",
       "Error: file open (nosuch\\" + JAPANESE + ")\nnosuch\\" + JAPANESE + ": ", ""},
      {"the source itself", {"-o", "in\\img", "in/img"}, "", 255, "",
       "Error: source and destination are the same file (in\\img)\n", ""},
      {"named twice", {"-o", copy, "-o", copy, "in\\img"}, "", 255, SJIS_PROMPT, USAGE, ""},
  };
  for (const auto& c : cases) {
    fs::remove(fs::u8path("out/" + JAPANESE));
    if (!c.before.empty()) WriteFile("out/" + JAPANESE, c.before);
    RunResult r = RunZelba(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, TextLines(c.out)) << c.name;
    const std::string err = TextLines(c.err);
    EXPECT_EQ(r.err.substr(0, err.size()), err) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(r.err, err) << c.name;
    }
    const std::string expected = c.expected.empty() ? c.before : c.expected;
    if (expected.empty()) {
      EXPECT_FALSE(Exists("out/" + JAPANESE)) << c.name;
    } else {
      EXPECT_TRUE(ReadFile("out/" + JAPANESE) == expected) << c.name;
    }
    EXPECT_TRUE(ReadFile("in/img") == source) << c.name;
    const auto entries = std::distance(fs::directory_iterator("."), fs::directory_iterator());
    EXPECT_EQ(entries, 2) << c.name << ": a new name in the current folder";
  }
}

// Into a file, the status line comes once per whole tenth, with Windows'
// line ends, and the summary ends the run.
TEST_F(WindowsCopyTest, ShowsProgressAsLinesWhereOutputIsNoConsole) {
  const std::string source = Pattern(2 * BLOCK_SIZE, 12);
  WriteFile("src", source);
  fs::create_directory("out");
  RunResult r = RunZelba({"--progress", "-o", "out\\" + JAPANESE, "src"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string rate = "[0-9]+\\.[0-9] MiB/s";
  const std::regex shown("  4\\.0 MiB of 8\\.0 MiB \\(50 %\\), " + rate + ", [0-9a-z ]+ left\r\n"
                         "  8\\.0 MiB of 8\\.0 MiB \\(100 %\\), " + rate + ", 0 s left\r\n"
                         "8\\.0 MiB copied and proved in [0-9]+\\.[0-9] s \\(" + rate + "\\)\r\n");
  EXPECT_TRUE(std::regex_match(r.out, shown)) << r.out;
  EXPECT_TRUE(ReadFile("out/" + JAPANESE) == source);
}

// Windows names may hold unpaired surrogates, which no UTF-8 text can
// spell; such a name must reach the copy as it was given, not as another.
// Messages spell each such code unit as the three bytes UTF-8 gives other
// code points.
TEST_F(WindowsCopyTest, CopiesANameWithAnUnpairedSurrogate) {
  fs::create_directory("in");
  const std::string source = Pattern(BLOCK_SIZE + 77, 9);
  struct {
    std::wstring name;
    std::string spelled;  // in messages
  } rows[] = {
      {L"lone-\xD800-high.bin", "lone-\xED\xA0\x80-high.bin"},
      {L"lone-\xDC00-low.bin", "lone-\xED\xB0\x80-low.bin"},
      {L"ends-in-a-high-\xD83D", "ends-in-a-high-\xED\xA0\xBD"},
  };
  for (const auto& row : rows) {
    const std::string tag = row.spelled;
    FILE* made = _wfopen((L"in\\" + row.name).c_str(), L"wb");
    if (made == nullptr) {
      // Wine cannot hold such a name: the name must still arrive whole.
      printf("%s: this system cannot make the name (%s); only the message is checked\n",
             tag.c_str(), strerror(errno));
      RunResult r = RunZelbaWide(L"in\\" + row.name);
      EXPECT_EQ(r.status, 255) << tag;
      EXPECT_EQ(r.out, "") << tag;
      const std::string path = "in\\" + row.spelled;
      const std::string err = TextLines("Error: file open (" + path + ")\n" + path + ": ");
      EXPECT_EQ(r.err.substr(0, err.size()), err) << tag;
      continue;
    }
    ASSERT_EQ(fwrite(source.data(), 1, source.size(), made), source.size()) << tag;
    ASSERT_EQ(fclose(made), 0) << tag;
    RunResult r = RunZelbaWide(L"in\\" + row.name);
    EXPECT_EQ(r.status, 0) << tag;
    EXPECT_EQ(r.out, TextLines(CleanProgress(source.size()))) << tag;
    EXPECT_EQ(r.err, "") << tag;
    std::vector<std::wstring> entries;
    for (const auto& entry : fs::directory_iterator("."))
      if (entry.path().filename() != "in") entries.push_back(entry.path().filename().wstring());
    EXPECT_EQ(entries, std::vector<std::wstring>{row.name}) << tag << ": the copy has another name";
    FILE* copy = _wfopen(row.name.c_str(), L"rb");
    ASSERT_NE(copy, nullptr) << tag;
    std::string got(source.size() + 1, '\0');
    got.resize(fread(&got[0], 1, got.size(), copy));
    fclose(copy);
    EXPECT_TRUE(got == source) << tag;
    _wremove(row.name.c_str());
  }
}

// Redirected, messages are UTF-8, names included.  Also run where the ANSI
// code page is Shift_JIS, which would give these names other bytes.
TEST_F(WindowsCopyTest, NamesAMissingSourceInUtf8) {
  for (const std::string path : {"無い.bin", "in\\無い.bin"}) {
    RunResult r = RunZelba({path});
    EXPECT_EQ(r.status, 255) << path;
    EXPECT_EQ(r.out, "") << path;
    const std::string err = TextLines("Error: file open (" + path + ")\n" + path + ": ");
    EXPECT_EQ(r.err.substr(0, err.size()), err) << path;
    EXPECT_FALSE(Exists("無い.bin")) << path;
  }
}

// A copy that holds the lock keeps a second one out; the lock is held by a
// stream of its own, so it outlasts the stream it was taken through.
TEST_F(WindowsCopyTest, RefusesADestinationAnotherCopyHolds) {
  fs::create_directory("in");
  WriteFile("in/img", Pattern(5000, 1));
  WriteFile("img", Pattern(7000, 2));
  FILE* opened = fopen("img", "rb+");
  ASSERT_NE(opened, nullptr);
  FILE* held = HoldExclusive(opened, "img");
  ASSERT_NE(held, nullptr);
  fclose(opened);
  for (const char* offset : {static_cast<const char*>(nullptr), "10"}) {
    std::vector<std::string> args = {"in\\img"};
    if (offset != nullptr) args.push_back(offset);
    RunResult r = RunZelba(args);
    const std::string tag = offset ? "in place" : "new copy";
    EXPECT_EQ(r.status, 255) << tag;
    EXPECT_EQ(r.out, "") << tag;
    EXPECT_EQ(r.err, TextLines("Error: destination is in use by another copy (img)\n")) << tag;
    EXPECT_TRUE(ReadFile("img") == Pattern(7000, 2)) << tag;
    EXPECT_TRUE(ReadFile("in/img") == Pattern(5000, 1)) << tag;
  }
  // Other programs still read and write every byte a copy can reach.
  EXPECT_TRUE(ReadFile("img") == Pattern(7000, 2));
  WriteFile("img", Pattern(7000, 3));
  EXPECT_TRUE(ReadFile("img") == Pattern(7000, 3));
  fclose(held);
  RunResult r = RunZelba({"in\\img"});
  EXPECT_EQ(r.status, 0) << "once the lock is gone";
  EXPECT_TRUE(ReadFile("img") == Pattern(5000, 1)) << "once the lock is gone";
}

// Another program's lock of the copy's data is no copy's lock: the run
// goes on around it.  The locked bytes come before the offset, where
// Windows would refuse the run's writes.
TEST_F(WindowsCopyTest, AnotherProgramsSharedLockOfTheDataLetsTheCopyGoOn) {
  fs::create_directory("in");
  WriteFile("in/img", Pattern(5000, 1));
  WriteFile("img", Pattern(7000, 2));
  HANDLE other = CreateFileW(L"img", GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED at = {};
  ASSERT_TRUE(LockFileEx(other, LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at));
  RunResult r = RunZelba({"in\\img", "1000"});
  UnlockFileEx(other, 0, 100, 0, &at);
  CloseHandle(other);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, TextLines(CleanProgress(5000)));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile("img") == Overlay(Pattern(7000, 2), Pattern(5000, 1), 1000));
  EXPECT_TRUE(ReadFile("in/img") == Pattern(5000, 1));
}

// Kinds of destination that cannot hold a copy are refused before anything
// is written.
TEST_F(WindowsCopyTest, RefusesADestinationThatIsNoFile) {
  fs::create_directories("in");
  fs::create_directories(fs::u8path("日本"));
  WriteFile("in/日本", Pattern(5000));
  for (const char* offset : {static_cast<const char*>(nullptr), "0"}) {
    std::vector<std::string> args = {"in\\日本"};
    if (offset != nullptr) args.push_back(offset);
    RunResult r = RunZelba(args);
    const std::string tag = offset ? "in place" : "new copy";
    EXPECT_EQ(r.status, 255) << tag;
    EXPECT_EQ(r.out, "") << tag;
    EXPECT_EQ(r.err, TextLines("Error: file open (日本)\n日本: " + std::string(strerror(EISDIR)) + "\n")) << tag;
    EXPECT_TRUE(fs::is_directory(fs::u8path("日本")) && fs::is_empty(fs::u8path("日本"))) << tag;
    EXPECT_TRUE(ReadFile("in/日本") == Pattern(5000)) << tag;
  }
}

// Writing a whole disk takes each volume that lies on it from its file
// system first: a volume counts when any of its extents is on that disk.
TEST(WindowsVolumesTest, ChoosesTheVolumesWithAnExtentOnTheDisk) {
  const std::vector<Volume> volumes = {
      {"first", "E:\\", {1}},
      {"elsewhere", "C:\\", {0}},
      {"spread over two disks", "", {0, 1}},
      {"told no extents, as under Wine or without its medium", "", {}},
      {"in two pieces on one disk", "D:\\mnt\\", {1, 1}},
  };
  const struct {
    uint32_t disk;
    std::vector<std::string> chosen;
  } cases[] = {
      {1, {"first", "spread over two disks", "in two pieces on one disk"}},
      {0, {"elsewhere", "spread over two disks"}},
      {2, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chosen;
    for (const Volume& v : VolumesOnDisk(volumes, c.disk)) chosen.push_back(v.name);
    EXPECT_EQ(chosen, c.chosen) << "disk " << c.disk;
  }
}

// Volume names and places are ASCII.
static std::string Ascii(const wchar_t* wide) {
  const std::wstring text = wide;
  return std::string(text.begin(), text.end());
}

// Wine, whose volumes cannot be taken from their file systems, is told
// by the export of its own in its ntdll.
static bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The volume that holds path, as the system names it and its first place.
static Volume VolumeOf(const fs::path& path) {
  wchar_t root[MAX_PATH] = {};
  wchar_t name[MAX_PATH] = {};
  if (GetVolumePathNameW(path.wstring().c_str(), root, MAX_PATH))
    GetVolumeNameForVolumeMountPointW(root, name, MAX_PATH);
  return {Ascii(name), Ascii(root), {}};
}

// What only a disk can show (a volume on it in use, the copy going on
// once its volumes are taken) needs a real Windows machine; Wine has no
// disks.  Its volumes show the listing, and the refusal of a volume that
// cannot be taken: the scratch folder's, which this process has open as
// its current folder, and whose file system Wine cannot dismount.
TEST_F(WindowsCopyTest, TakesNoVolumeThatCannotBeHeld) {
  const Volume scratch = VolumeOf(fs::current_path());
  ASSERT_NE(scratch.name, "");
  // Under Wine the scratch folder is on C: and the program on Z:, the
  // build machine's root: two volumes, each listed with its place.
  const std::vector<Volume> listed = ListVolumes();
  for (const Volume& wanted : {scratch, VolumeOf(ZELBA_BINARY)}) {
    bool found = false;
    for (const Volume& v : listed)
      found = found || (v.name == wanted.name && v.place == wanted.place);
    EXPECT_TRUE(found) << wanted.name << " on " << wanted.place << " is listed";
  }
  const Volume missing = {"\\\\?\\Volume{00000000-0000-0000-0000-0000000000ff}\\", "", {}};
  const struct {
    const char* name;
    std::vector<Volume> volumes;
    std::vector<std::string> refused;
    bool wine_only;
  } cases[] = {
      {"no volume on the disk", {}, {}, false},
      {"a volume that does not open", {missing}, {missing.name}, false},
      {"the scratch folder's volume", {scratch}, {scratch.name}, false},
      // Wine locks any volume: the one that did not lock stops the rest
      // before any is taken from its file system.
      {"one that does not open keeps the next from being taken", {missing, scratch},
       {missing.name}, true},
  };
  for (const auto& c : cases) {
    if (c.wine_only && !UnderWine()) continue;
    EXPECT_EQ(TakeVolumes(c.volumes), c.refused) << c.name;
  }
}

// Started without standard streams, the program must not let the copy take
// their place: nothing but the source may land in it.
TEST_F(WindowsCopyTest, CopiesWithoutStandardStreams) {
  fs::create_directory("in");
  const std::string source = Pattern(BLOCK_SIZE + 99, 4);
  WriteFile("in/img", source);
  RunOptions options;
  options.no_standard_streams = true;
  RunResult r = RunZelba({"in\\img"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile("img") == source);
  EXPECT_TRUE(ReadFile("in/img") == source);
}

}  // namespace
