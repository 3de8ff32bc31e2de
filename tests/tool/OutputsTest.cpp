// Where the tool's output goes: files written whole or not at all (also the
// two of zelk te), FIFOs and device nodes written into and never replaced, a
// standard output that cannot be written failing the run, a JSON report for
// a file name that is not UTF-8, and messages about untrusted text kept short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/tool/ToolRunner.h"

namespace zelktooltest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

std::string sampleDescription() { return sourceDir() + "/examples/sample-block.json"; }
std::string imagePath() { return builtFile("ZelkLumPei.efi"); }
std::string x64ImagePath() { return builtFile("ZelkLumPeiX64.efi"); }

std::vector<uint8_t> sampleBlock(const TempDir& dir) {
  const std::string out = dir.file("sample-reference.bin");
  EXPECT_EQ(runZelk({"pack", sampleDescription(), "-o", out}).status, 0);
  std::vector<uint8_t> bytes = readFile(out);
  std::remove(out.c_str());
  return bytes;
}

mode_t kindOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(Outputs, TeAndStripWriteBothFilesOrNeitherThroughTheSharedHelper) {
  TempDir dir;
  const std::string te = dir.file("m.te");
  const std::string earlier = "an earlier TE image\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // the whole stderr line
  };
  const std::vector<Case> cases = {
      {"SectionDirectoryMissing",
       {"te", imagePath(), "-o", te, "--section", dir.file("none/m.sec")},
       "zelk: cannot write " + dir.file("none/m.sec") + ": No such file or directory\n"},
      {"OutputDirectoryMissing",
       {"te", imagePath(), "-o", dir.file("none/m.te")},
       "zelk: cannot write " + dir.file("none/m.te") + ": No such file or directory\n"},
      {"SectionIsADirectory",
       {"te", imagePath(), "-o", te, "--section", dir.path()},
       "zelk: cannot write " + dir.path() + ": it is a directory\n"},
      {"OutputAndSectionTheSameFile",
       {"te", imagePath(), "-o", te, "--section", te},
       "zelk: cannot write " + te + " and " + te + ": they name the same file\n"},
      {"StripSymbolsDirectoryMissing",
       {"strip", builtFile("Debug/ZelkLumPei.debug"), "-o", te, "--symbols", dir.file("none/m.debug")},
       "zelk: cannot write " + dir.file("none/m.debug") + ": No such file or directory\n"},
      {"OutputAndSectionTheSameFileByAnotherName",
       {"te", imagePath(), "-o", te, "--section", dir.path() + "/./m.te"},
       "zelk: cannot write " + dir.path() + "/./m.te and " + te + ": they name the same file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("m.te", earlier);
    RunResult r = runZelk(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "") << "nothing reported as written";
    std::vector<uint8_t> kept = readFile(te);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), earlier) << "the earlier file stays as it was";
    EXPECT_THAT(dir.names(), ElementsAre("m.te")) << "no temporary left behind";
  }
}

TEST(Outputs, TeRefusesWhatItsOwnReaderWouldRefuse) {
  // The X64 image with one field changed: e_lfanew at 0x3C, then the PE
  // signature, the COFF header (machine at +4) and the PE32+ optional
  // header (ImageBase at +24 + 24).
  const std::vector<uint8_t> x64 = readFile(x64ImagePath());
  const uint32_t pe = u32At(x64, 0x3C);
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    std::string message;  // in the one stderr line
  };
  const std::vector<Case> cases = {
      {"BasedAt4GiB", withField(x64, pe + 24 + 24, uint64_t{1} << 32, 8),
       "cannot be made a TE image: ImageBase 0x100000000 lies beyond 4 GiB"},
      {"AArch64", withField(x64, pe + 4, 0xAA64, 2), "cannot be made a TE image: the image is for machine 0xaa64"},
      {"Pe32PlusForIa32", withField(x64, pe + 4, 0x14C, 2), "cannot be made a TE image: a PE32+ image for IA-32"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runZelk({"te", dir.write("in.efi", c.image), "-o", dir.file("o.te"), "--section", dir.file("o.sec")});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(countLines(r.err), 1u);
    EXPECT_THAT(dir.names(), ElementsAre("in.efi"));
  }
  // The unchanged X64 image converts, and its TE image reads back: ffs takes it.
  RunResult te = runZelk({"te", x64ImagePath(), "-o", dir.file("x64.te")});
  ASSERT_EQ(te.status, 0) << te.err;
  RunResult ffs = runZelk({"ffs", dir.file("x64.te"), "-o", dir.file("x64.ffs")});
  EXPECT_EQ(ffs.status, 0) << ffs.err;
}

TEST(Outputs, FifosAndDeviceNodesAreWrittenIntoNeverReplaced) {
  TempDir dir;
  const std::vector<uint8_t> block = sampleBlock(dir);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading first, so that the tool's open for writing does not wait.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  RunResult r = runZelk({"pack", sampleDescription(), "-o", fifo});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> got(block.size() + 16);
  ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  ASSERT_GE(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, block) << "the block went through the FIFO";
  EXPECT_EQ(kindOf(fifo), S_IFIFO) << "the FIFO is still a FIFO";

  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  // Nodes of the memory devices null (1, 3) and full (1, 7), and of a block
  // device (loop, 7, 255), made in the scratch directory.
  const std::string null = dir.file("null"), full = dir.file("full"), blockDevice = dir.file("disk");
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  ASSERT_EQ(::mknod(blockDevice.c_str(), S_IFBLK | 0600, makedev(7, 255)), 0);
  struct Case {
    std::vector<std::string> args;
    std::string node;
    mode_t kind;
    int status;
    std::string err;  // the whole of stderr
  };
  const std::vector<Case> cases = {
      {{"pack", sampleDescription(), "-o", null}, null, S_IFCHR, 0, ""},
      {{"te", imagePath(), "-o", null, "--section", null}, null, S_IFCHR, 2,
       "zelk: cannot write " + null + " and " + null + ": they name the same file\n"},
      {{"te", imagePath(), "-o", null}, null, S_IFCHR, 0, ""},
      {{"ffs", imagePath(), "-o", null}, null, S_IFCHR, 0, ""},
      {{"pack", sampleDescription(), "-o", full}, full, S_IFCHR, 2,
       "zelk: cannot write " + full + ": No space left on device\n"},
      {{"pack", sampleDescription(), "-o", blockDevice}, blockDevice, S_IFBLK, 2,
       "zelk: cannot write " + blockDevice + ": it is neither a file, a FIFO nor a character device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult d = runZelk(c.args);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.err, c.err);
    EXPECT_EQ(kindOf(c.node), c.kind) << "the node was replaced";
  }
  EXPECT_THAT(dir.names(), UnorderedElementsAre("fifo", "null", "full", "disk")) << "no temporary left behind";
}

TEST(Outputs, AStandardOutputThatCannotBeWrittenFailsTheRun) {
  TempDir dir;
  const std::string block = dir.write("block.bin", sampleBlock(dir));
  const std::string firmware = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
  std::vector<std::vector<std::string>> cases = {
      {"pack", sampleDescription(), "-o", "-"},
      {"inspect", block},
      {"inspect", block, "--json"},
      {"demo"},
      {"call", block, "GetValueById", "11"},
      {"code", "20320161"},
      {"--help"},
      {"pack", "--help"},
      {"--version"},
  };
  if (exists(firmware)) cases.push_back({"fv", "list", firmware});
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = runZelkWithStdout(args, "/dev/full");
    EXPECT_EQ(r.status, 2);
    // The reason, when the last write gave it: "...: No space left on device".
    EXPECT_THAT(r.err, StartsWith("zelk: cannot write standard output"));
    EXPECT_EQ(countLines(r.err), 1u) << r.err;
    // A pipe whose reader is gone: the same, not a death by SIGPIPE.
    RunResult pipe = runZelkIntoClosedPipe(args);
    EXPECT_EQ(pipe.status, 2);
    EXPECT_THAT(pipe.err, StartsWith("zelk: cannot write standard output"));
    EXPECT_EQ(countLines(pipe.err), 1u) << pipe.err;
    // The same command with somewhere to write succeeds.
    EXPECT_EQ(runZelkWithStdout(args, "/dev/null").status, 0);
  }
}

// Commands that write files, with OUT where the file goes (and SIDE for a
// second file written beside it).
struct Writer {
  const char* name;
  std::vector<std::string> args;
};

std::vector<std::string> placed(std::vector<std::string> args, const std::string& out, const std::string& side) {
  for (std::string& a : args) {
    if (a == "OUT") a = out;
    if (a == "SIDE") a = side;
  }
  return args;
}

std::vector<Writer> writers() {
  return {
      {"pack", {"pack", sampleDescription(), "-o", "OUT"}},
      {"te", {"te", imagePath(), "-o", "OUT"}},
      {"te --section", {"te", imagePath(), "-o", "SIDE", "--section", "OUT"}},
      {"ffs", {"ffs", imagePath(), "-o", "OUT"}},
      {"strip", {"strip", builtFile("Debug/ZelkLumPei.debug"), "-o", "OUT", "--symbols", "SIDE"}},
  };
}

TEST(Outputs, AnOutputOnStandardOutputHoldsItsBytesAloneAndTheReportGoesToStandardError) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // The bytes and the report of the command writing a file.
    RunResult toFile = runZelk(placed(w.args, dir.file("reference"), dir.file("side")));
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    const std::vector<uint8_t> bytes = readFile(dir.file("reference"));
    ASSERT_THAT(toFile.out, StartsWith("wrote "));
    for (const char* out : {"-", "/dev/stdout", "/dev/fd/1"}) {
      SCOPED_TRACE(out);
      // In a directory of its own, where a file named "-" would show.
      TempDir cwd;
      RunResult r = runZelkAfter("cd '" + cwd.path() + "' &&", placed(w.args, out, dir.file("side")));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), bytes) << "the bytes alone, as the file holds them";
      EXPECT_EQ(countLines(r.err), countLines(toFile.out)) << r.err;
      EXPECT_THAT(r.err, HasSubstr(std::string("wrote ") + (out == std::string("-") ? "standard output" : out) + ":"));
      EXPECT_THAT(cwd.names(), ElementsAre()) << "no file was made for the standard output";
    }
  }
}

TEST(Outputs, AStandardOutputRedirectedToAFileIsWrittenThereNotReplaced) {
  // A link to the descriptor, as /dev/stdout is, made here: the output
  // must go to the file the shell opened, and the link must stay.
  TempDir dir;
  const std::vector<uint8_t> te = readFile(builtFile("ZelkLumPei.te"));
  const std::string link = dir.file("stdout");
  ASSERT_EQ(::symlink("/proc/self/fd/1", link.c_str()), 0);
  RunResult r = runZelkAfter("exec >'" + dir.file("captured") + "';", {"te", imagePath(), "-o", link});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.file("captured")), te);
  EXPECT_EQ(kindOf(link), S_IFLNK) << "the link was replaced";
  EXPECT_THAT(r.err, StartsWith("wrote " + link + ": TE image, " + std::to_string(te.size()) + " bytes"));
  EXPECT_THAT(dir.names(), UnorderedElementsAre("stdout", "captured"));
}

TEST(Outputs, AWritePastTheFileSizeLimitFailsWithTheSystemsReasonAndLeavesNothing) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // Every output is larger than one block, the limit; OUT is written first.
    RunResult r = runZelkAfter("ulimit -f 1;", placed(w.args, dir.file("out"), dir.file("side")));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zelk: cannot write " + dir.file("out") + ": File too large\n");
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(dir.names(), ElementsAre()) << "no output and no temporary";
  }
}

TEST(Outputs, ASignalRemovesTheTemporariesBeforeItEndsTheRun) {
  // zelk te writes its section to a temporary, then opens the FIFO its TE
  // image goes to and waits there for a reader: the signal comes then.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Background zelk({"te", imagePath(), "-o", fifo, "--section", dir.file("m.sec")});
    bool seen = false;
    Ending end = zelk.stop(signal, [&] {
      for (const std::string& n : dir.names()) seen = seen || n.rfind("m.sec.tmp-", 0) == 0;
      return seen;
    });
    EXPECT_TRUE(seen) << "the temporary never appeared";
    EXPECT_EQ(end.signal, signal) << "ended by the signal, exit status " << end.status;
    EXPECT_THAT(dir.names(), ElementsAre("fifo")) << "no temporary left behind";
  }
}

TEST(Outputs, TeRefusesTheAlignmentsFfsRefuses) {
  // The IA-32 image with its SectionAlignment and FileAlignment (at 32 and
  // 36 of the PE32 optional header) changed.
  const std::vector<uint8_t> image = readFile(imagePath());
  const size_t opt = u32At(image, 0x3C) + 4 + 20;
  auto aligned = [&](uint32_t section, uint32_t file) { return withField(withField(image, opt + 32, section, 4), opt + 36, file, 4); };
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Zero", aligned(0, 0), "the image's section alignment 0x0 is not a power of two"},
      {"Three", aligned(3, 3), "the image's section alignment 0x3 is not a power of two"},
      {"TwoGiB", aligned(0x80000000, 0x80000000),
       "the image's alignment 0x80000000 is more than a firmware file can state (0x1000000)"},
      {"FileAlignmentLarger", aligned(4, 0x200),
       "the image's file alignment 0x200 differs from its section alignment 0x4: the image cannot execute in place "
       "(link with equal file and section alignment)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir.write("in.efi", c.image);
    RunResult te = runZelk({"te", in, "-o", dir.file("o.te"), "--section", dir.file("o.sec")});
    EXPECT_EQ(te.status, 1);
    EXPECT_EQ(te.err, "zelk: " + in + ": cannot be made a TE image: " + c.reason + "\n");
    RunResult ffs = runZelk({"ffs", in, "-o", dir.file("o.ffs")});
    EXPECT_EQ(ffs.status, 1);
    EXPECT_EQ(ffs.err, "zelk: " + in + ": " + c.reason + "\n");
    EXPECT_THAT(dir.names(), ElementsAre("in.efi"));
  }
}

TEST(Outputs, InspectJsonEscapesAFileNameThatIsNotUtf8) {
  TempDir dir;
  const std::vector<uint8_t> block = sampleBlock(dir);
  struct Case {
    std::string name;   // the file name's bytes
    std::string shown;  // as the report's "source"
  };
  const std::vector<Case> cases = {
      {"blk\xFF\xFE.bin", "blk\\xFF\\xFE.bin"},
      {"cut\xC3.bin", "cut\\xC3.bin"},                 // a sequence cut short
      {"over\xC0\xAF.bin", "over\\xC0\\xAF.bin"},      // an overlong '/'
      {"surrogate\xED\xA0\x80.bin", "surrogate\\xED\\xA0\\x80.bin"},
      {"caf\xC3\xA9.bin", "caf\xC3\xA9.bin"},          // UTF-8 as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string path = dir.write(c.name, block);
    RunResult r = runZelk({"inspect", path, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    nlohmann::json report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["source"], dir.path() + "/" + c.shown);
    EXPECT_EQ(report["usable"], true);
    EXPECT_EQ(report["entries"].size(), 8u);
  }
}

// Descriptions whose untrusted text would once be repeated whole, or whose
// nesting once took memory with the square of its depth.
TEST(Outputs, MessagesAboutUntrustedTextStayShort) {
  const std::string key(10 << 20, 'k');
  const std::string digits(10 << 20, '9');
  struct Case {
    const char* name;
    std::string json;
    std::string line;  // the whole stderr line, after "zelk: "
  };
  const std::string kept(64, 'k');
  const std::string shownKey = kept + "... (10485760 bytes)";
  const std::vector<Case> cases = {
      {"UnknownKey", R"({"header": {")" + key + R"(": 1}})",
       "header." + shownKey + ": unknown key; expected one of: signature, version, size, offsetOfFirstEntry, gap, tail"},
      {"KeyGivenTwice", R"({"header": {")" + key + R"(": 1, ")" + key + R"(": 2}})", "header." + shownKey + ": given twice"},
      {"NumberBeyondADouble", R"({"header": {"version": )" + digits + "}}",
       "header.version: the number " + std::string(64, '9') + "... (10485760 bytes) is beyond what a JSON number holds"},
      // A key the parser took from \u escapes: shown with its control
      // characters escaped, the reason after it.
      {"KeyWithControlCharacters", R"({"entries": [{"tier1Re\u0000x\u001E9220\u001E90": 1}]})",
       "entries[0].tier1Re\\x00x\\x1E9220\\x1E90: unknown key; expected one of: type, group, dataType, instance, "
       "size, records, tier1Records, typeSize, fill, fields, bytes"},
      {"ByteThatIsAControlCharacter",
       R"({"entries": [{"group": 9, "dataType": 1, "size": 32, "bytes": [{"offset": 16, "data": "\u0001"}]}]})",
       "entries[0].bytes[0].data: expected hexadecimal bytes, found '\\x01'"},
      {"UnterminatedString", R"({"header": {")" + key,
       "DESC: not JSON: parse error at line 1, column 10485774: syntax error while parsing object key - invalid "
       "string: missing closing quote; last read: '\"" +
           std::string(63, 'k') + "... (10485761 bytes)'; expected string literal"},
      // Text read that holds "'; expected " and then a DEL and an escape
      // (which the library itself writes as <U+001B>): escaped up to the
      // library's own "expected" at the end, or to the closing quote when the
      // library names none.
      {"ReadTextThatHoldsExpectedThenTheLibrarysExpected", "{/* '; expected \x7F\x1B[2J",
       "DESC: not JSON: parse error at line 1, column 22: syntax error while parsing object key - invalid comment; "
       "missing closing '*/'; last read: '{/* '; expected \\x7F<U+001B>[2J'; expected string literal"},
      {"ReadTextThatHoldsExpectedAlone", "[\"'; expected \x7F\x1B[2J",
       "DESC: not JSON: parse error at line 1, column 16: syntax error while parsing value - invalid string: control "
       "character U+001B (ESC) must be escaped to \\u001B; last read: '\"'; expected \\x7F<U+001B>'"},
      // What was last read holds the words that come after it: escaped up
      // to the library's own last "; expected".
      {"LastReadHoldingTheWordsAfterIt", "{\"header\": {\"a\x7F'; expected \x7F",
       "DESC: not JSON: parse error at line 1, column 29: syntax error while parsing object key - invalid string: "
       "missing closing quote; last read: '\"a\\x7F'; expected \\x7F'; expected string literal"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string description = dir.write("d.json", c.json);
    RunResult r = runZelk({"pack", description, "-o", dir.file("b.bin")});
    EXPECT_EQ(r.status, 2);
    std::string line = c.line;
    if (line.rfind("DESC", 0) == 0) line = description + line.substr(4);
    EXPECT_EQ(r.err, "zelk: " + line + "\n");
    EXPECT_FALSE(exists(dir.file("b.bin")));
  }
}

TEST(Outputs, NestingIsBoundedWithLittleMemory) {
  // 32 open arrays are read (and refused by what pack expects); the 33rd is
  // the limit. 100,000 unclosed arrays are refused at the same place, within
  // 1 GiB of address space (they once took 14.8 GB).
  std::string path32;
  for (int i = 0; i < 31; ++i) path32 += "[0]";
  struct Case {
    std::string json;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::string(32, '[') + std::string(32, ']'), "the description: expected a JSON object with header and entries"},
      {std::string(33, '['), path32 + "[0]: nested deeper than 32 arrays and objects"},
      {std::string(100000, '['), path32 + "[0]: nested deeper than 32 arrays and objects"},
      {R"({"entries": [{"bytes": [{"data": )" + std::string(100000, '['),
       "entries[0].bytes[0].data[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]: "
       "nested deeper than 32 arrays and objects"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    RunResult r = runZelkWithin(1 << 20, {"pack", dir.write("d.json", c.json), "-o", dir.file("b.bin")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zelk: " + c.line + "\n");
  }
}

}  // namespace
}  // namespace zelktooltest
