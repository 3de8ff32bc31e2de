// zelk ffs and zelk fv run as a user runs them: output, exit status, and no
// output file (nor a leftover temporary) when the input is bad.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/format/PeImage.h"
#include "host/fv/Fv.h"
#include "tests/fv/Synthetic.h"
#include "tests/support/Harness.h"

#ifdef ZELK_TOOL_PATH

namespace {

using namespace fwtest;
namespace fs = std::filesystem;

// What one run of the tool left: the exit status, or -1 when the wait status shows no normal exit,
// and the full text of both output streams. The texts are copies, so a later run that overwrites
// the capture files does not change an earlier result.
struct ToolRun {
  int status;
  std::string out, err;
};

// Fixture that gives each test a directory of its own for inputs, outputs and captured text. The
// tests run the real binary and look only at what a user could see: its exit status, its text and
// the files in that directory.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes that run at the same time out
    // of each other's files.
    dir_ = fs::temp_directory_path() / ("zelk_fw_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so whatever a killed run left under the same name goes
    // first. files() compares the whole directory, and a stale file would fail it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Joins by the rules of std::filesystem: a relative name lands in dir_, while an absolute one
  // replaces dir_ altogether. The tests that call read() on the build's own images count on the
  // second rule.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const Bytes& bytes) const {
    // Binary mode matters for write() and read() alike, since the fixtures hold arbitrary bytes
    // and sizes are compared exactly.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // `shell` goes before the command, e.g. "ulimit -v N;".
  ToolRun zelk(const std::string& args, const std::string& shell = "") const {
    // The shell splits this line, so `args` and every path in it go in unquoted and must hold no
    // spaces or shell characters. `shell` must bring its own separator, as in "ulimit -v 524288;
    // ", and then applies only to the shell started for this run.
    std::string cmd = shell + std::string(ZELK_TOOL_PATH) + " " + args + " >" + path("out.txt") + " 2>" + path("err.txt");
    int raw = std::system(cmd.c_str());
    // Reads a capture file back whole. Each run truncates out.txt and err.txt through the
    // redirections, so they have to be read before the next run starts.
    auto text = [&](const char* n) {
      std::ifstream in(path(n));
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text("out.txt"), text("err.txt")};
  }
  // zelk run in a child that, with the umask `mask`, first plants a symbolic
  // link to `victim` at OUTPUT.tmp<its pid>: the temporary name a tool that
  // writes through a predictable name would open.
  ToolRun zelkWithPlantedLink(const std::vector<std::string>& args, const std::string& output,
                              const std::string& victim, mode_t mask) const {
    std::string out = path("out.txt"), err = path("err.txt");
    // The link's name needs the tool's process id before the tool starts. Forking here and calling
    // exec in the child gives that, because exec keeps the process id: the number the child puts
    // in the name is the one the tool will see as its own. The umask is kept over exec too.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(mask);
      // Must match the form OUTPUT.tmp<pid> exactly. With another form no run would ever meet the
      // link, and the test would pass without testing anything.
      std::string link = output + ".tmp" + std::to_string(::getpid());
      // The child leaves through _exit, so it runs none of the parent's exit handlers and never
      // returns into the test framework. The statuses 120 (no link), 121 (no capture files) and
      // 122 (exec failed) tell a failed set-up from a failure of the tool.
      if (::symlink(victim.c_str(), link.c_str()) != 0) ::_exit(120);
      // The capture files take the place of the shell redirections in zelk(), which would put a
      // shell, with a process id of its own, between the test and the tool.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(121);
      // execv wants a null-terminated array of non-const pointers. The pointers refer to the
      // strings in `args`, which stay alive until the exec, and the casts are needed only for the
      // signature.
      std::vector<char*> argv{const_cast<char*>(ZELK_TOOL_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ZELK_TOOL_PATH, argv.data());
      ::_exit(122);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    auto text = [&](const std::string& n) {
      std::ifstream in(n);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    // Same convention as zelk(): a run ended by a signal gives -1, which no expected status
    // equals.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(out), text(err)};
  }
  // Only the files the test made, and no temporary left behind.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      // The two capture files come from the harness and not from the tool, so they are left out of
      // the comparison.
      if (n != "out.txt" && n != "err.txt") out.push_back(n);
    }
    // Directory order is unspecified. Callers compare against a fixed list, so that list has to be
    // in sorted order as well.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// Walks the main path in order, each command reading the file the one before it wrote: ffs makes
// module.ffs from the built image, fv insert puts it into the platform image, and fv list must
// then find it next to the files that were there before.
TEST_F(Commands, FfsThenInsertThenListShowTheModuleInThePeimVolume) {
  write("platform.fd", platform().image);
  ToolRun ffs = zelk("ffs " + std::string(ZELK_IMAGE_PATH) + " -o " + path("module.ffs") +
                 " --depex-ppi 8663E771-52F6-49FB-B345-DB93965E6CAB");
  // ASSERT and not EXPECT: the next command reads this one's output, so going on after a failure
  // would only add misleading messages.
  ASSERT_EQ(ffs.status, 0) << ffs.err;
  EXPECT_NE(ffs.out.find("PEIM ZelkLumPei 3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845"), std::string::npos) << ffs.out;
  EXPECT_NE(ffs.out.find("depex PUSH 8663E771-52F6-49FB-B345-DB93965E6CAB"), std::string::npos) << ffs.out;

  ToolRun insert = zelk("fv insert " + path("platform.fd") + " " + path("module.ffs") + " -o " + path("new.fd"));
  ASSERT_EQ(insert.status, 0) << insert.err;
  EXPECT_NE(insert.out.find("volume 1 executes at 0x900000"), std::string::npos) << insert.out;
  EXPECT_NE(insert.out.find("LZMA section recompressed"), std::string::npos) << insert.out;

  ToolRun list = zelk("fv list " + path("new.fd"));
  ASSERT_EQ(list.status, 0) << list.err;
  // Fragments from the nested structure: volume 0 holds file 33333333, whose LZMA section expands
  // to data with volume 1 in it. Both the old PEIM and the new one must be there, and so must the
  // FREEFORM file, which shows that recompressing the section kept the rest of its contents.
  for (const char* line : {"Volume 0 at image offset 0x0: 0x40000 bytes", "Volume 1 at volume 0 / file 33333333",
                           "LZMA section at 0x0", "FV_IMAGE section at 0xC: volume 1", "executes at 0x900000",
                           "PEIM                   11111111-2222-3333-4444-555555555555  ExistingPeim",
                           "PEIM                   3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845  ZelkLumPei",
                           "FREEFORM               22222222-3333-4444-5555-666666666666"}) {
    EXPECT_NE(list.out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << list.out;
  }
  // The exact directory contents: the input, the two outputs and nothing else, so a leftover
  // temporary fails here.
  EXPECT_EQ(files(), (std::vector<std::string>{"module.ffs", "new.fd", "platform.fd"}));
}

// A small volume of its own at image offset 0, then the synthetic platform
// (at 0x2000) damaged by `damage`.
template <typename Damage>
Bytes behindASmallVolume(Damage damage) {
  // One small file makes the leading volume a valid one that the tool can list. Its job is to show
  // that damage further on does not hide what comes before.
  Bytes freeform = file(guid("22222222-3333-4444-5555-666666666666"), 0x02, 0, sections({section(0x19, {1, 2})}), true);
  Bytes image = volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F0"), {{freeform, 8}});
  Bytes outer = platform().image;
  // The damage is done before the two parts are joined, so offsets in `damage` count from the
  // platform's own start: v[0x2C] ends up at image offset 0x202C. It also lets a truncation
  // shorten the platform alone.
  damage(outer);
  image.insert(image.end(), outer.begin(), outer.end());
  return image;
}

// A volume whose signature is found but whose header fails a check must not vanish silently. fv
// list still shows the good volume, names the damaged one with its offset and reason, and exits
// with 1; fv insert gives the same reason when it finds no volume to use.
TEST_F(Commands, AVolumeSignatureFoundButRejectedIsReported) {
  write("flipped.fd", behindASmallVolume([](Bytes& v) { v[0x2C] ^= 0x01; }));  // an attribute bit: checksum wrong
  // Half of 0x40000 bytes are left, so the header is whole and its checksum still right, but its
  // length runs past the 0x20000 bytes that remain.
  write("truncated.fd", behindASmallVolume([](Bytes& v) { v.resize(v.size() / 2); }));
  write("headerlength.fd", behindASmallVolume([](Bytes& v) {
    put(v, 0x30, 0x47, 2);  // odd: no header is
  }));
  // The same damage with no good volume in front. Nothing can be listed, so the message must say
  // both that no volume was found and why the one candidate was rejected.
  Bytes alone = platform().image;
  alone[0x2C] ^= 0x01;
  write("alone.fd", alone);
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  struct Case {
    std::string args;
    int status;
    std::string out;  // in the listing
    std::string err;
  };
  // Shared by the expectations below; 0x2000 is the size of the small volume and so the place
  // where the damaged one starts.
  const std::string skipped = "the volume header at image offset 0x2000 was rejected: ";
  const std::vector<Case> cases = {
      {"fv list " + path("flipped.fd"), 1, "Volume 0 at image offset 0x0: 0x2000 bytes",
       "1 damaged volume not listed: " + skipped + "its header checksum is wrong"},
      {"fv list " + path("flipped.fd"), 1, "Damaged volume at image offset 0x2000: its header checksum is wrong", ""},
      {"fv list " + path("truncated.fd"), 1, "Damaged volume at image offset 0x2000: its length 0x40000 runs past the end of the image (0x20000 bytes from its start)", ""},
      {"fv list " + path("headerlength.fd"), 1, "Damaged volume at image offset 0x2000: its header length 0x47", ""},
      {"fv list " + path("alone.fd"), 1, "", "no firmware volume found in the image; the volume header at image offset 0x0 was rejected: its header checksum is wrong"},
      {"fv insert " + path("flipped.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1, "",
       "no volume of the image holds PEIMs; " + skipped + "its header checksum is wrong"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ":\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
  // The refused insert must not have created its output, not even an empty file.
  EXPECT_FALSE(fs::exists(path("o.fd")));
}

// Checks how far a listing gets when one file of a volume is damaged. What can still be read of
// that file is shown, the rest of that volume is given up, and the volumes after it are listed in
// full.
TEST_F(Commands, ListShowsWhatADamagedFileLeavesAndGoesOnToTheNextVolumes) {
  // Three FREEFORM files in a small volume, the synthetic platform behind
  // it; the second file's size changed, its header checksum made right again.
  const Guid names[] = {guid("22222222-0000-4000-8000-000000000001"), guid("22222222-0000-4000-8000-000000000002"),
                        guid("22222222-0000-4000-8000-000000000003")};
  std::vector<Placed> files;
  for (const Guid& n : names) files.push_back({file(n, 0x02, 0, sections({section(0x19, Bytes(40, 0x5A))}), true), 8});
  // Filled by volume() with the offset of each file, so the expected texts are computed from the
  // layout and not written out by hand.
  std::vector<uint64_t> at;
  const Bytes small = volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F0"), files, &at);
  // The size's byte `which` (0 lowest) moved by `delta`, the header checksum by as much the other way.
  auto resized = [&](size_t which, int delta) {
    Bytes image = small;
    // The file's 24-bit size starts at byte 20 of its header, and byte 16 is the header checksum,
    // a sum over bytes. Adding delta to one and taking it from the other leaves the sum as it was,
    // so the size is the only thing wrong. Each file is 24 + 4 + 40 = 0x44 bytes: adding 1 to byte
    // 2 gives 0x10044, and taking 8 from byte 0 gives 0x3C.
    image[at[1] + 20 + which] = static_cast<uint8_t>(image[at[1] + 20 + which] + delta);
    image[at[1] + 16] = static_cast<uint8_t>(image[at[1] + 16] - delta);
    const Bytes rest = platform().image;
    image.insert(image.end(), rest.begin(), rest.end());
    return image;
  };
  write("grown.fd", resized(2, 1));     // 0x10044 bytes: past the volume's end
  write("shrunk.fd", resized(0, -8));  // 0x3C bytes: its RAW section runs past its data
  const std::string second = names[1].text(), third = names[2].text();
  // The offset column is ten characters wide, so the offset is padded for an exact match of the
  // whole line.
  auto cell = [](std::string text) {  // a column of the file table
    text.resize(10, ' ');
    return text;
  };
  struct Case {
    std::string image;
    std::vector<std::string> out;
    std::string err;  // all of it, after "zelk: PATH: "
  };
  // In shrunk.fd the file keeps 0x3C - 0x18 = 0x24 bytes of data, while its one section still
  // claims 4 + 40 = 0x2C. The file itself fits its volume, so it is listed and counted (2 files).
  // In grown.fd the file does not fit, so only the first file counts.
  const std::vector<Case> cases = {
      {"grown.fd",
       {"  1 file, the walk ended at the damaged file at " + zelkfw::hexText(at[1]) + " (the rest not walked)\n",
        "  " + cell(zelkfw::hexText(at[1])) + "damaged: file " + second + " at offset " + zelkfw::hexText(at[1]) +
            " (0x10044 bytes) runs past the end of its volume (0x2000 bytes)\n"},
       "volume 0 (image offset 0x0): file " + second + " at offset " + zelkfw::hexText(at[1]) +
           " (0x10044 bytes) runs past the end of its volume (0x2000 bytes)"},
      {"shrunk.fd",
       {"  2 files, the walk ended at the damaged file at " + zelkfw::hexText(at[1]) + " (the rest not walked)\n",
        "  " + cell(zelkfw::hexText(at[1])) + "0x3C      FREEFORM               " + second + "   [bad checksum] [damaged]\n"
        "      damaged: RAW section at offset 0x0 of the file's data (volume offset " + zelkfw::hexText(at[1] + 24) +
            ") (0x2C bytes) runs past the end of the file's data (0x24 bytes from its offset)\n"},
       "volume 0 / file " + second + ": RAW section at offset 0x0 of the file's data (volume offset " +
           zelkfw::hexText(at[1] + 24) + ") (0x2C bytes) runs past the end of the file's data (0x24 bytes from its offset)"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk("fv list " + path(c.image));
    EXPECT_EQ(r.status, 1) << c.image;
    // Compared for equality, so an extra line on stderr fails as well.
    EXPECT_EQ(r.err, "zelk: " + path(c.image) + ": " + c.err + "\n") << c.image;
    std::vector<std::string> lines = c.out;
    // What both images must still show: the first file, and the platform behind the small volume
    // as volume 1 with its two inner volumes as 2 and 3. The damage must not shift that numbering.
    lines.insert(lines.end(), {"Volume 0 at image offset 0x0: 0x2000 bytes",
                               "  " + cell(zelkfw::hexText(at[0])) + "0x44      FREEFORM               " + names[0].text(),
                               "Volume 1 at image offset 0x2000: 0x40000 bytes", "Volume 2 at volume 1 / file 33333333",
                               "11111111-2222-3333-4444-555555555555  ExistingPeim\n", "Volume 3 at volume 1 / file 33333333",
                               "FREEFORM               22222222-3333-4444-5555-666666666666"});
    for (const std::string& line : lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    // A file's size is what leads to the next file. Once the size cannot be believed, anything
    // shown after it would be a guess.
    EXPECT_EQ(r.out.find(third), std::string::npos) << "the file after the damaged one is not walked:\n" << r.out;
  }
}

TEST_F(Commands, ListShowsAVolumeInsideASectionWithADamagedHeaderAndTheVolumesAfterIt) {
  // The synthetic platform with an attribute bit of the PEI volume flipped
  // (its header checksum now wrong), inside the LZMA section.
  Platform p = platform();
  // The bit is flipped in the expanded data before it is compressed again. The LZMA stream and the
  // outer volume are therefore sound, and the fault comes to light only after decoding.
  p.inner[p.peiVolumeInInner + 0x2C] ^= 0x01;
  Bytes outer = file(guid("33333333-4444-5555-6666-777777777777"), 0x0B, 0, lzmaSection(p.inner), true, true);
  write("inner.fd", volume(0x40000, true, 4, guid("A0A0A0A0-0000-4000-8000-000000000003"), {{outer, 8}}));
  // The full path to the damaged volume. 0x78 is the first file's offset 0x60 plus its 24-byte
  // header; the 0xC counts from the start of the expanded data, not from the volume, and the text
  // has to say so.
  const std::string where = "volume 0 / file 33333333-4444-5555-6666-777777777777 / LZMA section at offset 0x0 of "
                            "the file's data (volume offset 0x78) / FV_IMAGE section at offset 0xC of the expanded "
                            "LZMA data";
  const std::string reason = "volume 1 (" + where + ") has a wrong header checksum";
  ToolRun r = zelk("fv list " + path("inner.fd"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk: " + path("inner.fd") + ": " + reason + "\n");
  // The damaged volume keeps number 1 although it is not walked, and its neighbour in the same
  // LZMA section becomes volume 2. Numbers stay tied to position, so damage in one volume does not
  // rename the others.
  for (const std::string& line : std::vector<std::string>{"Volume 0 at image offset 0x0: 0x40000 bytes", "        FV_IMAGE section at 0x10010: volume 2\n",
        "Volume 1 at " + where + ": damaged: " + reason + "; not walked\n",
        "Volume 2 at volume 0 / file 33333333-4444-5555-6666-777777777777 / LZMA section",
        "FREEFORM               22222222-3333-4444-5555-666666666666"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
}

// A volume can lie in the free space of another one. A sound one is listed as a volume of its own
// with status 0; one whose length passes the end of its host is reported as damaged with status 1.
TEST_F(Commands, ListFindsAVolumeInAnotherVolumesFreeSpaceAndOneRunningPastItsEnd) {
  // A volume of 0x9000 bytes with one file, a volume of 0x1000 bytes at 0x4000 in its free space.
  const Guid outerFile = guid("22222222-0000-4000-8000-000000000001");
  const Guid innerFile = guid("22222222-0000-4000-8000-000000000004");
  // The file is 24 + 4 + 2 = 0x1E bytes at 0x60 and ends at 0x7E. Free space starts at the next
  // 8-byte boundary, 0x80, which leaves 0x9000 - 0x80 = 0x8F80 bytes. By the same sum the inner
  // volume has 0x1000 - 0x80 = 0xF80.
  Bytes outer = volume(0x9000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F0"),
                       {{file(outerFile, 0x02, 0, sections({section(0x19, {1, 2})}), true), 8}});
  const Bytes inner = volume(0x1000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F4"),
                             {{file(innerFile, 0x02, 0, sections({section(0x19, {3, 4})}), true), 8}});
  // Overwrites erased bytes in place, so the outer volume's length and header do not change. This
  // is also why the listing says that its free space is not all erased.
  std::copy(inner.begin(), inner.end(), outer.begin() + 0x4000);
  write("inside.fd", outer);
  // The length field is 8 bytes at 0x20 of the inner header. From 0x4000 only 0x9000 - 0x4000 =
  // 0x5000 bytes are left, less than the 0x8000 now claimed. The checksum is then made right, or
  // the volume would be rejected for that instead.
  put(outer, 0x4000 + 0x20, 0x8000, 8);  // now past the outer volume's end, its header valid
  fixVolumeChecksum(outer, 0x4000);
  write("past.fd", outer);
  const std::string where = "offset 0x4000 in the free space of volume 0";
  const std::string reason = "its length 0x8000 runs past the end of volume 0 (0x5000 bytes from its start)";
  struct Case {
    std::string image;
    int status;
    std::vector<std::string> out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"inside.fd", 0,
       {"Volume 0 at image offset 0x0: 0x9000 bytes", "  1 file, free space 0x8F80 bytes from 0x80 (not all erased)\n",
        "  0x60      0x1E      FREEFORM               " + outerFile.text(),
        "Volume 1 at " + where + ": 0x1000 bytes, name A0A0A0A0-0000-4000-8000-0000000000F4",
        "  1 file, free space 0xF80 bytes from 0x80\n", "  0x60      0x1E      FREEFORM               " + innerFile.text()},
       ""},
      {"past.fd", 1,
       {"Volume 0 at image offset 0x0: 0x9000 bytes", "Damaged volume at " + where + ": " + reason + "; not listed\n"},
       "zelk: " + path("past.fd") + ": 1 damaged volume not listed: the volume header at " + where +
           " was rejected: " + reason + "\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk("fv list " + path(c.image));
    EXPECT_EQ(r.status, c.status) << c.image << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.image;
    for (const std::string& line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  // The rejected volume must not take a number either.
  EXPECT_EQ(zelk("fv list " + path("past.fd")).out.find("Volume 1"), std::string::npos) << "nothing of it listed";
}

// The synthetic platform with the header of its LZMA stream changed: the
// properties byte, then the dictionary size.
Bytes withLzmaHeader(uint8_t properties, uint32_t dictionary) {
  Bytes image = platform().image;
  const size_t stream = 0x60 + 24 + 0x18;  // outer file, its section, the GUID-defined header
  // Only the stream's header changes and the compressed bytes stay as they were. Changing the
  // dictionary size alone therefore still leaves data that decodes, while the changed properties
  // bytes must be refused.
  image.at(stream) = properties;
  put(image, stream + 1, dictionary, 4);
  return image;  // the outer file's data checksum is the fixed 0xAA: still valid
}

// The header of an LZMA stream is a claim and not a measure of the data. An oversized dictionary
// claim must not cost memory or fail the run, whereas lc and lp values out of range are refused
// with the decoded numbers in the message.
TEST_F(Commands, LzmaHeadersAreJudgedByWhatTheDataNeeds) {
  write("huge-dictionary.fd", withLzmaHeader(0x5D, 0xFFFFFFFF));
  // The properties byte packs three values as (pb * 5 + lp) * 9 + lc. Here (2 * 5 + 1) * 9 + 4 =
  // 103 = 0x67, and on the next line (2 * 5 + 0) * 9 + 5 = 95 = 0x5F, the bytes quoted in the
  // expected messages. In the first lc alone is within its limit and only the sum is too large.
  write("lc-lp.fd", withLzmaHeader((2 * 5 + 1) * 9 + 4, 1u << 16));  // lc 4 + lp 1
  write("lc.fd", withLzmaHeader((2 * 5 + 0) * 9 + 5, 1u << 16));      // lc 5
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  const std::string where = "volume 0 / file 33333333-4444-5555-6666-777777777777";
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // A dictionary of 4 GiB for 0x12000-odd bytes: decoded with what the
      // data needs, within 512 MiB of address space.
      {"fv list " + path("huge-dictionary.fd"), 0, "FV_IMAGE section at 0xC: volume 1", ""},
      {"fv insert " + path("huge-dictionary.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 0,
       "LZMA section recompressed", ""},
      {"fv list " + path("lc-lp.fd"), 1, "",
       where + ": LZMA section at offset 0x0 of the file's data (volume offset 0x78): LZMA properties lc 4, lp 1, "
       "pb 2 (byte 0x67): lc + lp must be at most 4"},
      {"fv list " + path("lc.fd"), 1, "",
       where + ": LZMA section at offset 0x0 of the file's data (volume offset 0x78): LZMA properties lc 5, lp 0, "
       "pb 2 (byte 0x5F): lc must be at most 4"},
  };
  for (const Case& c : cases) {
    // The limit is in KiB: 524288 KiB are 512 MiB. A run that reserved the claimed 4 GiB would
    // fail here even on a machine with plenty of memory.
    ToolRun r = zelk(c.args, "ulimit -v 524288; ");
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << ":\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
  }
  // The recompressed stream asks for no more dictionary than its data needs.
  std::ifstream in(path("o.fd"), std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream's header is 13 bytes: one for the properties, four for the dictionary size, eight
  // for the expanded size. The check comes before the reads below so that they stay inside the
  // file.
  ASSERT_GT(out.size(), 0x60u + 24 + 0x18 + 13);
  const size_t stream = 0x60 + 24 + 0x18;
  // Takes the low four bytes of the 8-byte expanded size, which is enough for data this small.
  uint64_t expanded = le(out, stream + 5, 4);
  uint32_t dictionary = le(out, stream + 1, 4);
  // The dictionary must cover all of the data. The upper bound of twice the size leaves room for
  // rounding up to a power of two but rules out a copy of the huge value from the input.
  EXPECT_GE(uint64_t{dictionary}, expanded);
  EXPECT_LE(uint64_t{dictionary}, 2 * expanded);
}

// Each image has one malformed section, and the whole error line is compared. An offset means
// nothing without its origin, so the message must say whether it counts from the file's data, the
// volume or the expanded data.
TEST_F(Commands, SectionErrorsNameTheVolumeTheFileAndWhatTheOffsetCountsFrom) {
  const Guid name = guid("22222222-3333-4444-5555-666666666666");
  // A RAW section of size 3 as the first section of a file's data (volume offset 0x60 + 24).
  Bytes shortSection = {0x03, 0x00, 0x00, 0x19};
  write("short.fd", volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F1"),
                           {{file(name, 0x02, 0, shortSection, true), 8}}));
  // The same, second in the list, inside the expanded data of an LZMA section.
  Bytes inner = sections({section(0x19, Bytes(8, 0x11)), shortSection});
  Bytes outer = file(guid("33333333-4444-5555-6666-777777777777"), 0x0B, 0, lzmaSection(inner), true, true);
  write("nested.fd", volume(0x40000, true, 4, guid("A0A0A0A0-0000-4000-8000-000000000003"), {{outer, 8}}));
  // A section running past its file.
  Bytes longSection = {0x40, 0x00, 0x00, 0x19, 1, 2, 3, 4};
  write("long.fd", volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F1"),
                          {{file(name, 0x02, 0, longSection, true), 8}}));
  // A GUID-defined section too short for its own header fields.
  Bytes guided = section(0x02, Bytes(8, 0));
  write("guided.fd", volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F1"),
                            {{file(name, 0x02, 0, guided, true), 8}}));
  struct Case {
    std::string image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short.fd",
       "volume 0 / file 22222222-3333-4444-5555-666666666666: RAW section at offset 0x0 of the file's data "
       "(volume offset 0x78) has size 0x3, less than its header"},
      {"nested.fd",
       "volume 0 / file 33333333-4444-5555-6666-777777777777 / LZMA section at offset 0x0 of the file's data "
       "(volume offset 0x78): RAW section at offset 0xC of the expanded LZMA data has size 0x3, less than its header"},
      {"long.fd",
       "volume 0 / file 22222222-3333-4444-5555-666666666666: RAW section at offset 0x0 of the file's data "
       "(volume offset 0x78) (0x40 bytes) runs past the end of the file's data (0x8 bytes from its offset)"},
      {"guided.fd",
       "volume 0 / file 22222222-3333-4444-5555-666666666666: GUID_DEFINED section at offset 0x0 of the file's data "
       "(volume offset 0x78) is 0xC bytes, too short for its header fields (0x18 bytes)"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk("fv list " + path(c.image));
    EXPECT_EQ(r.status, 1) << c.image;
    EXPECT_EQ(r.err, "zelk: " + path(c.image) + ": " + c.message + "\n");
  }
}

// A top-level PEI volume holding one PEIM at 0xE8 whose image is prepared
// for `base` + its offset, with the image's machine field set to `machine`;
// `rebase` false leaves the image at the ImageBase it was linked with (0).
Bytes peiVolumeWith(uint16_t machine, bool rebase, uint32_t base = kPeiBase) {
  // 0xE8 is where volume() must place the file below. If the layout moves, this offset has to move
  // with it, or the image's base no longer leads back to `base`.
  Bytes peim = rebase ? rebasedPeim(guid("11111111-2222-3333-4444-555555555555"), 0xE8, base)
                      : zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("11111111-2222-3333-4444-555555555555"),
                                                                         "ExistingPeim", {}});
  // Finds the PE32 section's body (type 0x10). The 4 bytes at 0x3C of the image give the offset of
  // the PE signature, and the machine field is the 2 bytes right after that 4-byte signature. Only
  // the label changes; the code stays what it was.
  uint64_t body = *sectionBody(peim, 0, 0x10);
  put(peim, body + le(peim, body + 0x3C, 4) + 4, machine, 2);
  peim[17] = 0;
  // The machine field is part of the file's data, so the data checksum in byte 17 is redone to
  // bring the sum from byte 24 on back to zero modulo 256. A sum of 0x30, for instance, gives
  // 0xD0, and a sum of 0 gives 0x100, which the cast turns into 0.
  peim[17] = static_cast<uint8_t>(0x100 - sum8(peim, 24, peim.size() - 24));
  // In a volume whose erased bits are 1 the state bits are stored inverted: 0xF8 is the complement
  // of 0x07, the three lowest bits being set for header begun, header valid and data valid.
  peim[23] = 0xF8;  // a valid file in a volume of polarity 1
  // An alignment of 128 applies to the file's data: 0xE8 + 24 = 0x100.
  return volume(0x10000, true, 7, guid("A0A0A0A0-0000-4000-8000-000000000001"), {{peim, 128}});
}

// The volume's execution address is derived from the images already in it, as an image's base less
// its offset in the volume. fv insert must refuse when the machine differs or that sum gives no
// usable address, and must write nothing then.
TEST_F(Commands, InsertRefusesAForeignMachineAndAVolumeWithoutASaneAddress) {
  write("ia32.fd", peiVolumeWith(0x14C, true));
  write("aarch64.fd", peiVolumeWith(0xAA64, true));
  write("arm.fd", peiVolumeWith(0x1C2, true));
  write("unprepared.fd", peiVolumeWith(0x14C, false));
  // 0xFFFF8000 + 0x10000 passes 4 GiB by 0x8000, although the base itself fits in 32 bits.
  write("near4g.fd", peiVolumeWith(0x14C, true, 0xFFFF8000));
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  const std::string existing = "11111111-2222-3333-4444-555555555555 (ExistingPeim)";
  struct Case {
    std::string image;
    int status;
    std::string message;  // in stderr, or in stdout for status 0
  };
  const std::vector<Case> cases = {
      {"ia32.fd", 0, "volume 0 executes at 0x900000"},
      {"aarch64.fd", 1,
       "peim.ffs: an image for IA-32 (0x14C), but volume 0 holds images for AArch64 (0xAA64), e.g. " + existing},
      {"arm.fd", 1, "peim.ffs: an image for IA-32 (0x14C), but volume 0 holds images for ARM (0x1C2), e.g. " + existing},
      {"unprepared.fd", 1,
       "volume 0 has no sane execution address: the image of " + existing +
           " is based at 0x0, below its offset 0x10C in the volume (its images were never prepared for an address)"},
      {"near4g.fd", 1,
       "volume 0 has no sane execution address: the image of " + existing +
           " puts the volume at 0xFFFF8000, and its 0x10000 bytes would pass 4 GiB"},
  };
  for (const Case& c : cases) {
    // An output left by the case before would make the check for its existence meaningless.
    fs::remove(path("o.fd"));
    ToolRun r = zelk("fv insert " + path(c.image) + " " + path("peim.ffs") + " -o " + path("o.fd"));
    EXPECT_EQ(r.status, c.status) << c.image << "\n" << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << c.image << ":\n" << r.err;
    EXPECT_EQ(fs::exists(path("o.fd")), c.status == 0) << c.image;
    // With a base of 0 and an offset of 0x10C, an unchecked 64-bit subtraction gives
    // 0xFFFFFFFFFFFFFEF4. No message may show such a number.
    EXPECT_EQ(r.err.find("0xFFFFFFFF"), std::string::npos) << "a wrapped address: " << r.err;
  }
  // Listing needs no address, so the same volume is no error here: the status is 0 and the reason
  // stands where the address would be.
  ToolRun list = zelk("fv list " + path("unprepared.fd"));
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("execution address unknown (volume 0 has no sane execution address"), std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("0xFFFFFFFF"), std::string::npos) << "a wrapped address:\n" << list.out;
}

// `v` (from volume()) without its extended header: the 0x18 bytes of it cut
// out, the files moved up behind the 0x48-byte header, the checksum redone.
Bytes withoutExtendedHeader(Bytes v) {
  // 0x18 is a multiple of 8, so files on 8-byte boundaries stay on them after the move.
  v.erase(v.begin() + 0x48, v.begin() + 0x60);
  // Erased bytes at the end make up for the cut, so the volume keeps the length its header states.
  v.insert(v.end(), 0x18, 0xFF);
  // The 2 bytes at 0x34 hold the extended header's offset, and 0 means that there is none. They
  // are covered by the header checksum, so the checksum comes last.
  put(v, 0x34, 0, 2);
  fixVolumeChecksum(v, 0);
  return v;
}

// Two readings of the same files, with and without an extended header. Well-known file GUIDs get a
// name in the table, a volume without a name shows its file system instead, and misaligned data
// brings a warning but no failure.
TEST_F(Commands, ListNamesSpecialFilesAndVolumesAndWarnsOnMisalignedData) {
  Bytes raw = sections({section(0x19, Bytes(16, 0x33))});
  // Attributes 0x10: data aligned to 128 bytes; placed on an 8-byte boundary only.
  Bytes misaligned = file(guid("44444444-0000-4000-8000-000000000004"), 0x02, 0x10, raw, true);
  std::vector<uint64_t> at;
  Bytes v = volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F2"),
                   {{file(guid("1B45CC0A-156A-428A-AF62-49864DA0E6E6"), 0x02, 0, raw, true), 8},
                    {file(guid("FC510EE7-FFDC-11D4-BD41-0080C73C8881"), 0x02, 0, raw, true), 8},
                    {misaligned, 8},
                    {file(guid("1BA0062E-C779-4582-8566-336AE8F78F09"), 0x01, 0, Bytes(32, 0x90), true), 8}},
                   &at);
  write("named.fd", v);
  write("plain.fd", withoutExtendedHeader(v));
  // The required alignment counts from the start of the data, 24 bytes into the file, and not from
  // the file itself. The second check is for the volume without its extended header, where each
  // file sits 0x18 lower. If either came out aligned by chance, there would be no warning to look
  // for.
  ASSERT_NE((at[2] + 24) % 128, 0u) << "the fixture must misalign the file";
  ASSERT_NE((at[2] - 0x18 + 24) % 128, 0u);
  struct Case {
    std::string image;
    std::vector<std::string> out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"named.fd",
       {"Volume 0 at image offset 0x0: 0x2000 bytes, name A0A0A0A0-0000-4000-8000-0000000000F2, erase",
        "1B45CC0A-156A-428A-AF62-49864DA0E6E6  PEI apriori file\n",
        "FC510EE7-FFDC-11D4-BD41-0080C73C8881  DXE apriori file\n",
        "1BA0062E-C779-4582-8566-336AE8F78F09  volume top file\n",
        "44444444-0000-4000-8000-000000000004   [data at " + zelkfw::hexText(at[2] + 24) + " not aligned to 0x80]"},
       "zelk: warning: volume 0: the data of file 44444444-0000-4000-8000-000000000004 at " + zelkfw::hexText(at[2]) +
           " starts at " + zelkfw::hexText(at[2] + 24) + ", not aligned to the 0x80 bytes its attributes ask for\n"},
      {"plain.fd",
       {"Volume 0 at image offset 0x0: 0x2000 bytes, file system 8C8CE578-8A3D-4F1C-9935-896185C32DD3 (firmware "
        "file system 2), no extended header, erase polarity 1",
        "1B45CC0A-156A-428A-AF62-49864DA0E6E6  PEI apriori file\n"},
       "not aligned to the 0x80 bytes"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk("fv list " + path(c.image));
    // A warning leaves the status at 0, even though it goes to stderr.
    EXPECT_EQ(r.status, 0) << c.image << "\n" << r.err;
    for (const std::string& line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.image << ": " << r.err;
  }
}

// Runs each command that writes an output file with a link waiting at a guessable temporary name.
// The output must arrive as a regular file with the usual mode, the link must still be there, and
// the file it points to must be unchanged.
TEST_F(Commands, OutputsNeverFollowALinkPlantedAtATemporaryName) {
  write("platform.fd", platform().image);
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  {
    // The smallest input the pack case needs; the content of its output is not checked here, only
    // that it is not empty.
    std::ofstream(path("d.json")) << R"({"entries": [{"type": "GeneralRecord"}]})";
  }
  const std::string victimText = "a file of someone else's\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"ffs", {"ffs", ZELK_IMAGE_PATH, "-o", path("o.ffs")}, path("o.ffs")},
      {"fv insert", {"fv", "insert", path("platform.fd"), path("peim.ffs"), "-o", path("o.fd")}, path("o.fd")},
      {"pack", {"pack", path("d.json"), "-o", path("o.bin")}, path("o.bin")},
      {"te", {"te", ZELK_IMAGE_PATH, "-o", path("o.te")}, path("o.te")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Written anew for each case, and closed by the end of the block, so the text is on disk
      // before the tool runs and one failing case does not spoil the next.
      std::ofstream(path("victim")) << victimText;
    }
    ToolRun r = zelkWithPlantedLink(c.args, c.output, path("victim"), 027);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream victim(path("victim"));
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(victim), {}) == victimText)
        << "the link was followed: the victim was overwritten";
    struct stat st {};
    // lstat and not stat: stat would follow a link and report the regular file behind it, which
    // would hide the very thing checked here.
    ASSERT_EQ(::lstat(c.output.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the output is a file of its own, not the planted link";
    // 0666 with the bits of umask 027 cleared is 0640. Temporary files are often created with
    // 0600, and this catches an output that kept such a mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode is 0666 less the umask";
    EXPECT_GT(st.st_size, 0);
    // Only the planted link (left alone), the inputs and the output remain.
    std::vector<std::string> names = files();
    std::vector<std::string> temporaries;
    for (const std::string& n : names) {
      if (n.find(".tmp") != std::string::npos) temporaries.push_back(n);
    }
    // Exactly one name may contain ".tmp", the planted link. Two mean that the tool left a file of
    // its own, and none means that it removed the link.
    ASSERT_EQ(temporaries.size(), 1u) << "a temporary was left behind";
    struct stat link {};
    EXPECT_EQ(::lstat(path(temporaries[0]).c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    // Removes the link itself and not the file it points to. The next case plants a link with a
    // new process id, and this one would be counted with it.
    fs::remove(path(temporaries[0]));
    fs::remove(c.output);
  }
}

// Follows the TE form of the module through the whole chain: converted by te, wrapped by ffs,
// inserted, and marked [TE] in the listing. The conversion must also give the same bytes as the
// image the build makes.
TEST_F(Commands, TeThenFfsThenInsertThenListMarkTheTeFile) {
  write("platform.fd", platform().image);
  ToolRun te = zelk("te " + std::string(ZELK_IMAGE_PATH) + " -o " + path("m.te") + " --section " + path("m.sec"));
  ASSERT_EQ(te.status, 0) << te.err;
  // The headers up to the section table (0x170 bytes) give way to the 40-byte TE header.
  const size_t pe32 = read(ZELK_IMAGE_PATH).size();
  // 0x170 bytes of headers are dropped and 40 (0x28) added, so the file shrinks by 0x170 - 0x28 =
  // 0x148. The same number is where the TE header sits from ImageBase, since the sections keep
  // their addresses.
  EXPECT_NE(te.out.find("TE image, " + std::to_string(pe32 - 0x148) + " bytes (PE32 " + std::to_string(pe32) +
                        " bytes), StrippedSize 0x170, 2 sections, TE header at 0x148 from ImageBase"),
            std::string::npos)
      << te.out;
  EXPECT_EQ(read("m.te"), read(ZELK_TE_IMAGE_PATH)) << "the same as the build's";
  Bytes sec = read("m.sec");
  // The section file is the TE image behind a 4-byte section header, so it is 4 bytes longer and
  // equal from byte 4 on.
  ASSERT_EQ(sec.size(), pe32 - 0x148 + 4);
  EXPECT_EQ(Bytes(sec.begin() + 4, sec.end()), read("m.te"));
  ToolRun ffs = zelk("ffs " + path("m.te") + " -o " + path("m.ffs") + " --name ZelkLumPei");
  ASSERT_EQ(ffs.status, 0) << ffs.err;
  EXPECT_NE(ffs.out.find("data alignment 16,"), std::string::npos) << ffs.out;
  ToolRun insert = zelk("fv insert " + path("platform.fd") + " " + path("m.ffs") + " -o " + path("new.fd"));
  ASSERT_EQ(insert.status, 0) << insert.err;
  ToolRun list = zelk("fv list " + path("new.fd"));
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("3E6A1B27-58C4-4D0F-A39E-7B2D61C0F845  ZelkLumPei [TE]"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("ExistingPeim [TE]"), std::string::npos) << "a PE32 file is not marked";
  // The volume's address is derived from the images in it. A TE image whose base was adjusted
  // wrongly would disagree with the PE32 image beside it.
  EXPECT_NE(list.out.find("executes at 0x900000"), std::string::npos) << "the TE image's base agrees" << list.out;
}

// Inserts two files with --apriori and checks that the list in the volume names both, in the order
// of the command line.
TEST_F(Commands, InsertAprioriListsTheFilesAndListShowsWhichFilesTheNamesAre) {
  write("platform.fd", platform().image);
  write("a.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "A", {}}));
  write("b.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("BBBBBBBB-0000-4000-8000-00000000000B"), "B", {}}));
  // b.ffs comes before a.ffs on purpose: with the two in sorted order, a list that had been sorted
  // could not be told from one that kept the given order.
  ToolRun insert = zelk("fv insert " + path("platform.fd") + " " + path("b.ffs") + " " + path("a.ffs") + " -o " +
                        path("out.fd") + " --apriori");
  ASSERT_EQ(insert.status, 0) << insert.err;
  EXPECT_NE(insert.out.find(", listing 2 files; the volume had none\n"), std::string::npos) << insert.out;
  ToolRun list = zelk("fv list " + path("out.fd"));
  ASSERT_EQ(list.status, 0) << list.err;
  // The offset of this match is where the next search starts, so entry 2 has to come after entry 1
  // and not merely somewhere in the output.
  const size_t at = list.out.find("PEI apriori file\n      lists 2 files, dispatched first in this order:\n"
                                  "        1. BBBBBBBB-0000-4000-8000-00000000000B  the file at 0x");
  ASSERT_NE(at, std::string::npos) << list.out;
  EXPECT_NE(list.out.find(", B\n        2. AAAAAAAA-0000-4000-8000-00000000000A  the file at 0x", at), std::string::npos)
      << list.out;
  // Listed again: refused with the reason, no output written.
  ToolRun again = zelk("fv insert " + path("out.fd") + " " + path("a.ffs") + " -o " + path("again.fd") + " --apriori");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("holds a file named AAAAAAAA-0000-4000-8000-00000000000A"), std::string::npos) << again.err;
  EXPECT_FALSE(std::filesystem::exists(path("again.fd")));
}

// A PEIM file around `image` made here, not by zelk ffs (which refuses the
// images the tests give it): TRUE END, then the PE32 section, its body 12
// bytes into the data (aligned to 16).
Bytes handMadePeim(const Guid& name, const Bytes& image) {
  return file(name, 0x06, 0x08, sections({section(0x1B, {0x06, 0x08}), section(0x10, image)}), false);
}

// The module image whose relocation table's one block is 12 bytes shorter,
// with a block of its own in those 12 bytes: one site, at that block's
// own first field.
Bytes selfRelocatingImage() {
  const zelkformat::PeImage& m = zelktest::moduleImage();
  Bytes image = m.file();
  const zelkformat::pe::DataDirectory table = m.directories().at(zelkformat::pe::kDirBaseRelocation);
  if (le(image, table.rva + 4, 4) != table.size) throw std::logic_error("the fixture expects one block");
  const uint32_t site = table.rva + table.size - 12;
  put(image, table.rva + 4, table.size - 12, 4);
  put(image, site, site & ~0xFFFu, 4);
  put(image, site + 4, 12, 4);
  put(image, site + 8, 0x3000 | (site & 0xFFF), 4);
  return image;
}

// The module image with FileAlignment (at 36 of the optional header) 0x200.
Bytes fileAlignedImage() {
  Bytes image = zelktest::moduleImage().file();
  put(image, le(image, 0x3C, 4) + 4 + 20 + 36, 0x200, 4);
  return image;
}

TEST_F(Commands, BadInputEndsWithAMessageAndNoOutputFile) {
  write("platform.fd", platform().image);
  write("tight.fd", tightPlatform().image);
  Bytes peim = zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}});
  write("peim.ffs", peim);
  Bytes freeform = peim;
  freeform[18] = 0x02;
  freeform[16] = static_cast<uint8_t>(freeform[16] + 4);  // header checksum still right
  write("freeform.ffs", freeform);
  write("junk.bin", Bytes(300, 0x41));
  // One fixture for each fault these commands once had.
  write("damaged.fd", behindASmallVolume([](Bytes& v) { v[0x2C] ^= 0x01; }));
  write("lc-lp.fd", withLzmaHeader((2 * 5 + 1) * 9 + 4, 1u << 16));
  write("short-section.fd", volume(0x2000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000F1"),
                                   {{file(guid("22222222-3333-4444-5555-666666666666"), 0x02, 0, {3, 0, 0, 0x19}, true), 8}}));
  write("aarch64.fd", peiVolumeWith(0xAA64, true));
  write("unprepared.fd", peiVolumeWith(0x14C, false));
  write("self-relocating.ffs", handMadePeim(guid("AAAAAAAA-0000-4000-8000-0000000000A1"), selfRelocatingImage()));
  write("file-aligned.ffs", handMadePeim(guid("AAAAAAAA-0000-4000-8000-0000000000A2"), fileAlignedImage()));
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fv insert " + path("junk.bin") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1, "no firmware volume"},
      {"fv insert " + path("tight.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1, "no room"},
      {"fv insert " + path("platform.fd") + " " + path("freeform.ffs") + " -o " + path("o.fd"), 1, "not a PEIM"},
      {"fv insert " + path("platform.fd") + " " + path("peim.ffs") + " --volume 2 -o " + path("o.fd"), 1,
       "execution address could be derived"},
      {"fv insert " + path("platform.fd") + " " + path("missing.ffs") + " -o " + path("o.fd"), 2, "missing.ffs"},
      {"fv insert " + path("platform.fd") + " " + path("peim.ffs") + " --volume -5 -o " + path("o.fd"), 2, "--volume"},
      {"ffs " + path("junk.bin") + " -o " + path("o.ffs"), 1, "not a usable PE32, PE32+ or TE image"},
      {"te " + path("junk.bin") + " -o " + path("o.te"), 1, "not a usable PE32 or PE32+ image"},
      {"te " + std::string(ZELK_TE_IMAGE_PATH) + " -o " + path("o.te"), 1, "is a TE image already"},
      {"ffs " + std::string(ZELK_IMAGE_PATH) + " --depex-ppi nonsense -o " + path("o.ffs"), 2, "not a GUID"},
      {"fv list " + path("junk.bin"), 1, "no firmware volume"},
      {"fv list " + path("damaged.fd"), 1,
       "1 damaged volume not listed: the volume header at image offset 0x2000 was rejected: its header checksum is wrong"},
      {"fv insert " + path("damaged.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1,
       "no volume of the image holds PEIMs; the volume header at image offset 0x2000 was rejected"},
      {"fv insert " + path("lc-lp.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1,
       "volume 0 / file 33333333-4444-5555-6666-777777777777: LZMA section at offset 0x0 of the file's data (volume "
       "offset 0x78): LZMA properties lc 4, lp 1, pb 2 (byte 0x67): lc + lp must be at most 4"},
      {"fv list " + path("short-section.fd"), 1,
       "volume 0 / file 22222222-3333-4444-5555-666666666666: RAW section at offset 0x0 of the file's data (volume "
       "offset 0x78) has size 0x3"},
      {"fv insert " + path("aarch64.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1,
       "an image for IA-32 (0x14C), but volume 0 holds images for AArch64 (0xAA64)"},
      {"fv insert " + path("unprepared.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1,
       "volume 0 has no sane execution address"},
      {"fv insert " + path("platform.fd") + " " + path("self-relocating.ffs") + " -o " + path("o.fd"), 1,
       "self-relocating.ffs: the PE32 section does not hold a usable image: base relocation at 0x" +
           [] {
             std::ostringstream site;
             const auto& table = zelktest::moduleImage().directories().at(zelkformat::pe::kDirBaseRelocation);
             site << std::hex << table.rva + table.size - 12 << " lies in the base relocation directory at 0x"
                  << table.rva;
             return site.str();
           }()},
      {"fv insert " + path("platform.fd") + " " + path("file-aligned.ffs") + " -o " + path("o.fd"), 1,
       "file-aligned.ffs: the image's file alignment 0x200 differs from its section alignment 0x4"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"aarch64.fd", "damaged.fd", "file-aligned.ffs", "freeform.ffs",
                                                 "junk.bin", "lc-lp.fd", "peim.ffs", "platform.fd",
                                                 "self-relocating.ffs", "short-section.fd", "tight.fd",
                                                 "unprepared.fd"}))
        << c.args;
  }
}

TEST_F(Commands, ListMarksFilesThatRepeatANameAndInsertAprioriRefusesASecondList) {
  // Two PEI a priori files, two FREEFORM files of one name, pad files
  // (all of the all-ones name) between them, and the PEIM of the platform.
  const Guid twice = guid("22222222-0000-4000-8000-000000000001");
  const Guid existing = guid("11111111-2222-3333-4444-555555555555");
  const Bytes list = sections({section(0x19, Bytes(existing.bytes.begin(), existing.bytes.end()))});
  const Bytes apriori = file(zelkfw::kPeiAprioriFile, 0x02, 0, list, true);
  const Bytes freeform = file(twice, 0x02, 0, sections({section(0x19, {1, 2, 3})}), true);
  std::vector<Placed> files = {{apriori, 8}, {freeform, 16}, {apriori, 8}, {freeform, 16}, {Bytes(), 128}};
  std::vector<uint64_t> at;
  files.back().bytes = rebasedPeim(existing, 0, kPeiBase);
  volume(0x10000, true, 7, guid("A0A0A0A0-0000-4000-8000-000000000001"), files, &at);
  files.back().bytes = rebasedPeim(existing, at.back(), kPeiBase);
  write("twice.fd", volume(0x10000, true, 7, guid("A0A0A0A0-0000-4000-8000-000000000001"), files, &at));
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  const std::string hex[] = {zelkfw::hexText(at[0]), zelkfw::hexText(at[1]), zelkfw::hexText(at[2]),
                             zelkfw::hexText(at[3])};

  ToolRun list_ = zelk("fv list " + path("twice.fd"));
  EXPECT_EQ(list_.status, 0) << list_.err;
  EXPECT_NE(list_.out.find(zelkfw::kPeiAprioriFile.text() + "  PEI apriori file [same name as the file at " + hex[0] +
                           "]\n"),
            std::string::npos)
      << list_.out;
  EXPECT_NE(list_.out.find(twice.text() + "   [same name as the file at " + hex[1] + "]\n"), std::string::npos)
      << list_.out;
  EXPECT_EQ(list_.err, "zelk: warning: volume 0: the files at " + hex[0] + " and " + hex[2] + " are both named " +
                           zelkfw::kPeiAprioriFile.text() + "; a dispatcher takes the first\n" +
                           "zelk: warning: volume 0: the files at " + hex[1] + " and " + hex[3] + " are both named " +
                           twice.text() + "; a dispatcher takes the first\n");

  ToolRun insert = zelk("fv insert " + path("twice.fd") + " " + path("peim.ffs") + " -o " + path("o.fd") + " --apriori");
  EXPECT_EQ(insert.status, 1);
  EXPECT_EQ(insert.err, "zelk: " + path("twice.fd") + ": volume 0 holds two PEI a priori files, at " + hex[0] +
                            " and " + hex[2] + ": a PEI Foundation reads only the first, so neither list is grown\n");
  EXPECT_FALSE(fs::exists(path("o.fd")));
  // Without --apriori the lists are not touched: the insertion goes through.
  ToolRun plain = zelk("fv insert " + path("twice.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"));
  EXPECT_EQ(plain.status, 0) << plain.err;
}

TEST_F(Commands, InsertIntoStandardOutputWritesTheImageThereAndReportsOnStandardError) {
  write("platform.fd", platform().image);
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  ToolRun reference = zelk("fv insert " + path("platform.fd") + " " + path("peim.ffs") + " -o " + path("ref.fd"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const Bytes expected = read("ref.fd");
  fs::remove(path("ref.fd"));
  // A link to the descriptor, as /dev/stdout is, made here; the standard
  // output is the file the shell opened (out.txt).
  ASSERT_EQ(::symlink("/proc/self/fd/1", path("stdout").c_str()), 0);
  for (const std::string& output : {std::string("-"), path("stdout")}) {
    SCOPED_TRACE(output);
    ToolRun r = zelk("fv insert " + path("platform.fd") + " " + path("peim.ffs") + " -o " + output,
                     "cd " + dir_.string() + " && ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == expected) << "the image alone on standard output";
    EXPECT_EQ(r.err, reference.out.substr(0, reference.out.rfind("wrote ")) + "wrote " +
                         (output == "-" ? "standard output" : output) + "\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"peim.ffs", "platform.fd", "stdout"}));
    EXPECT_TRUE(fs::is_symlink(path("stdout"))) << "the link was replaced";
  }
}

TEST_F(Commands, InsertPastTheFileSizeLimitFailsWithTheReasonAndLeavesNothing) {
  write("platform.fd", platform().image);  // 0x40000 bytes
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  ToolRun r = zelk("fv insert " + path("platform.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), "ulimit -f 100; ");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk: cannot write " + path("o.fd") + ": File too large\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"peim.ffs", "platform.fd"})) << "no output and no temporary";
}

// `count` RAW sections of 4 bytes, their header alone.
Bytes tinySections(size_t count) {
  Bytes out;
  out.reserve(4 * count);
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), {0x04, 0x00, 0x00, 0x19});
  return out;
}

TEST_F(Commands, ManyTinySectionsAreRefusedAtTheLimitWithinLittleMemory) {
  // 16 MiB of 4-byte sections, 4 Mi of them, once took some 330 bytes each:
  // more than the 1 GiB of address space given here.
  const size_t many = 4u << 20;
  const Guid name = guid("DDDDDDDD-0000-4000-8000-000000000001");
  Bytes packed = file(name, 0x02, 0, lzmaSection(tinySections(many)), true);
  write("lzma.fd", volume((packed.size() + 0x60 + 0xFFF) / 0x1000 * 0x1000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000D1"),
                          {{packed, 8}}));
  const Bytes plain = file(name, 0x02, 0, tinySections(0xF00000 / 4), true);
  write("plain.fd", volume(0xF01000, true, 4, guid("A0A0A0A0-0000-4000-8000-0000000000D2"), {{plain, 8}}));
  // Just below the limit: a volume, a file and 262,000 sections.
  Bytes under = file(name, 0x02, 0, lzmaSection(tinySections(262000)), true);
  write("under.fd", volume((under.size() + 0x60 + 0xFFF) / 0x1000 * 0x1000, true, 4,
                           guid("A0A0A0A0-0000-4000-8000-0000000000D3"), {{under, 8}}));
  write("platform.fd", platform().image);
  write("peim.ffs", zelkfw::buildPeimFile(zelktest::moduleImage(), {guid("AAAAAAAA-0000-4000-8000-00000000000A"), "P", {}}));
  write("sections.ffs", file(guid("AAAAAAAA-0000-4000-8000-0000000000A3"), 0x06, 0, tinySections(0xF00000 / 4), false));
  const std::string limit = ": the image holds more than 262144 volumes, files and sections, the most this tool reads in "
                            "one image\n";
  const std::string file0 = "volume 0 / file " + name.text();
  struct Case {
    std::string args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"fv list " + path("lzma.fd"), 1,
       path("lzma.fd") + ": " + file0 + " / LZMA section at offset 0x0 of the file's data (volume offset 0x78)" + limit},
      {"fv insert " + path("lzma.fd") + " " + path("peim.ffs") + " -o " + path("o.fd"), 1,
       path("lzma.fd") + ": " + file0 + " / LZMA section at offset 0x0 of the file's data (volume offset 0x78)" + limit},
      {"fv list " + path("plain.fd"), 1, path("plain.fd") + ": " + file0 + limit},
      {"fv list " + path("under.fd"), 0, ""},
      {"fv insert " + path("platform.fd") + " " + path("sections.ffs") + " -o " + path("o.fd"), 1,
       path("platform.fd") + ": " + path("sections.ffs") +
           ": the file's data holds more than 262144 sections, the most this tool reads\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = zelk(c.args, "ulimit -v 1048576; ");
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.err.empty() ? "" : "zelk: " + c.err) << c.args;
  }
  EXPECT_FALSE(fs::exists(path("o.fd")));
}

}  // namespace

#endif
