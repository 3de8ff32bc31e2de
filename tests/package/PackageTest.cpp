// build/ZelkPkg as a platform build reads it: the DEC and INF follow the
// section and `key = value` syntax of their formats, every file they list is
// there, and each GUID is the same in the DEC, the shipped headers, the INF,
// the built image and the firmware file zelk makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pei/pi/PiBase.h"
#include "Guid/ZelkInfoHob.h"
#include "Ppi/ZelkService.h"
#include "host/format/PeImage.h"
#include "host/fv/Ffs.h"
#include "host/fv/Guid.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using zelkfw::Guid;

const fs::path kPackage = ZELK_PACKAGE_DIR;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
Bytes readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- a reader for the DEC and INF formats -----------------------------------

struct Line {
  int number;
  std::string text;  // comment removed, trimmed
  std::string comment;
};
struct Section {
  std::string name;  // "Binaries"
  std::string arch;  // "IA32", or empty
  std::vector<Line> lines;
};
struct Description {
  std::vector<Section> sections;
  std::map<std::string, std::string> defines;
  std::vector<std::string> problems;
  const Section* find(const std::string& name, const std::string& arch = "") const {
    for (const Section& s : sections) {
      if (s.name == name && s.arch == arch) return &s;
    }
    return nullptr;
  }
};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// `knownSections`: the section names the format defines; `knownKeys`: the
// [Defines] keys that must each appear exactly once.
Description parse(const std::string& text, const std::set<std::string>& knownSections,
                  const std::vector<std::string>& requiredKeys) {
  static const std::set<std::string> kArches = {"IA32", "X64", "ARM", "AARCH64", "RISCV64", "LOONGARCH64", "EBC",
                                                "common"};
  static const std::regex kHeader(R"(^\[([A-Za-z]+)(?:\.([A-Za-z0-9]+))?\]$)");
  static const std::regex kDefine(R"(^([A-Z][A-Z0-9_]*)\s*=\s*(\S.*)$)");
  Description d;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    size_t hash = raw.find('#');
    Line line{number, trim(raw.substr(0, hash)), hash == std::string::npos ? "" : trim(raw.substr(hash))};
    if (line.text.empty()) continue;
    auto problem = [&](const std::string& what) {
      d.problems.push_back("line " + std::to_string(number) + ": " + what + ": " + line.text);
    };
    if (line.text.front() == '[') {
      std::smatch m;
      if (!std::regex_match(line.text, m, kHeader)) {
        problem("not a section header");
        continue;
      }
      if (!knownSections.count(m[1])) problem("unknown section");
      if (m[2].matched && !kArches.count(m[2])) problem("unknown architecture");
      d.sections.push_back({m[1], m[2], {}});
      continue;
    }
    if (d.sections.empty()) {
      problem("outside any section");
      continue;
    }
    d.sections.back().lines.push_back(line);
    if (d.sections.back().name == "Defines") {
      std::smatch m;
      if (!std::regex_match(line.text, m, kDefine)) {
        problem("not KEY = value");
      } else if (!d.defines.emplace(m[1], trim(m[2])).second) {
        problem("key given twice");
      }
    }
  }
  if (d.sections.empty() || d.sections.front().name != "Defines") d.problems.push_back("[Defines] does not come first");
  for (const std::string& key : requiredKeys) {
    if (!d.defines.count(key)) d.problems.push_back("[Defines] lacks " + key);
  }
  return d;
}

const std::set<std::string> kDecSections = {"Defines", "Includes", "LibraryClasses", "Guids", "Protocols", "Ppis",
                                            "PcdsFixedAtBuild", "PcdsPatchableInModule", "PcdsFeatureFlag",
                                            "PcdsDynamic", "PcdsDynamicEx", "UserExtensions"};
const std::vector<std::string> kDecKeys = {"DEC_SPECIFICATION", "PACKAGE_NAME", "PACKAGE_GUID", "PACKAGE_VERSION"};
const std::set<std::string> kInfSections = {"Defines", "Sources", "Binaries", "Packages", "LibraryClasses",
                                            "Protocols", "Ppis", "Guids", "Pcd", "FixedPcd", "FeaturePcd",
                                            "PatchPcd", "Depex", "BuildOptions", "UserExtensions"};
const std::vector<std::string> kInfKeys = {"INF_VERSION", "BASE_NAME", "FILE_GUID", "MODULE_TYPE", "VERSION_STRING"};

// "{ 0x7D725C4F, 0x2A1D, 0x4ADC, { 0x8F, ... } }", the C initializer form of
// the DEC's [Guids] and [Ppis] and of the headers' macros.
std::optional<Guid> parseInitializer(const std::string& text) {
  static const std::regex kInit(
      R"(^\{\s*0x([0-9A-Fa-f]{1,8})\s*,\s*0x([0-9A-Fa-f]{1,4})\s*,\s*0x([0-9A-Fa-f]{1,4})\s*,\s*\{((?:\s*0x[0-9A-Fa-f]{1,2}\s*,){7}\s*0x[0-9A-Fa-f]{1,2}\s*)\}\s*\}$)");
  std::smatch m;
  if (!std::regex_match(text, m, kInit)) return std::nullopt;
  EFI_GUID g{static_cast<UINT32>(std::stoul(m[1], nullptr, 16)), static_cast<UINT16>(std::stoul(m[2], nullptr, 16)),
             static_cast<UINT16>(std::stoul(m[3], nullptr, 16)), {}};
  std::string tail = m[4];
  std::regex byte("0x([0-9A-Fa-f]{1,2})");
  int i = 0;
  for (auto it = std::sregex_iterator(tail.begin(), tail.end(), byte); it != std::sregex_iterator(); ++it) {
    g.Data4[i++] = static_cast<UINT8>(std::stoul((*it)[1], nullptr, 16));
  }
  return Guid::fromEfi(g);
}

// NAME = { ... } lines of a DEC section.
std::map<std::string, std::string> entries(const Section* s) {
  std::map<std::string, std::string> out;
  if (!s) return out;
  for (const Line& l : s->lines) {
    size_t eq = l.text.find('=');
    if (eq != std::string::npos) out[trim(l.text.substr(0, eq))] = trim(l.text.substr(eq + 1));
  }
  return out;
}

// The initializer of `#define NAME \` in a header's text.
std::optional<Guid> headerMacro(const fs::path& header, const std::string& name) {
  std::string text = readText(header);
  std::smatch m;
  std::regex def("#define " + name + R"([ \t]*\\\r?\n[ \t]*(\{[^\n]*\}))");
  if (!std::regex_search(text, m, def)) return std::nullopt;
  return parseInitializer(m[1]);
}

bool contains(const Bytes& haystack, const Guid& g) {
  return std::search(haystack.begin(), haystack.end(), g.bytes.begin(), g.bytes.end()) != haystack.end();
}

// ---- the package ------------------------------------------------------------

struct Package {
  Description dec = parse(readText(kPackage / "ZelkPkg.dec"), kDecSections, kDecKeys);
  Description inf = parse(readText(kPackage / "ZelkLumPei" / "ZelkLumPei.inf"), kInfSections, kInfKeys);
};

TEST(Package, DecAndInfFollowTheirSyntax) {
  Package p;
  EXPECT_EQ(p.dec.problems, std::vector<std::string>{});
  EXPECT_EQ(p.inf.problems, std::vector<std::string>{});
  EXPECT_TRUE(std::regex_match(p.dec.defines["DEC_SPECIFICATION"], std::regex("0x0001[0-9A-Fa-f]{4}")));
  EXPECT_EQ(p.dec.defines["PACKAGE_NAME"], "ZelkPkg");
  EXPECT_TRUE(Guid::parse(p.dec.defines["PACKAGE_GUID"]));
  EXPECT_TRUE(std::regex_match(p.dec.defines["PACKAGE_VERSION"], std::regex(R"(\d+(\.\d+)?)")));
  EXPECT_TRUE(std::regex_match(p.inf.defines["INF_VERSION"], std::regex("0x0001[0-9A-Fa-f]{4}")));
  EXPECT_EQ(p.inf.defines["BASE_NAME"], "ZelkLumPei");
  EXPECT_EQ(p.inf.defines["MODULE_TYPE"], "PEIM");
  // A binary module: binaries and no sources, so nothing for the platform to compile.
  EXPECT_EQ(p.inf.find("Sources"), nullptr);
  ASSERT_NE(p.inf.find("Binaries", "IA32"), nullptr);
  for (const Section& s : p.inf.sections) {
    if (s.name != "Binaries") continue;
    for (const Line& l : s.lines) {
      EXPECT_TRUE(std::regex_match(l.text, std::regex(R"((PE32|PEI_DEPEX|SEC_TE)\|[A-Za-z0-9_./]+\|\*)"))) << l.text;
    }
  }
  // What the module produces and consumes, with the usage comments.
  ASSERT_NE(p.inf.find("Ppis"), nullptr);
  ASSERT_EQ(p.inf.find("Ppis")->lines.size(), 1u);
  EXPECT_EQ(p.inf.find("Ppis")->lines[0].text, "gZelkServicePpiGuid");
  EXPECT_EQ(p.inf.find("Ppis")->lines[0].comment, "## PRODUCES");
  ASSERT_NE(p.inf.find("Guids"), nullptr);
  ASSERT_EQ(p.inf.find("Guids")->lines.size(), 1u);
  EXPECT_EQ(p.inf.find("Guids")->lines[0].text, "gZelkInfoHobGuid");
  EXPECT_EQ(p.inf.find("Guids")->lines[0].comment, "## CONSUMES");
}

TEST(Package, EveryListedFileIsThere) {
  Package p;
  ASSERT_NE(p.dec.find("Includes"), nullptr);
  for (const Line& l : p.dec.find("Includes")->lines) EXPECT_TRUE(fs::is_directory(kPackage / l.text)) << l.text;
  // The headers and everything they include from the package.
  for (const char* h : {"Ppi/ZelkService.h", "Guid/ZelkInfoHob.h", "ZelkBlock.h"}) {
    fs::path header = kPackage / "Include" / h;
    ASSERT_TRUE(fs::is_regular_file(header)) << h;
    EXPECT_EQ(readText(header), readText(fs::path(ZELK_SOURCE_DIR) / "pei/include" / h)) << h;
    std::string text = readText(header);
    std::regex include(R"(#include\s+"([^"]+)\")");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), include); it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1];
      EXPECT_TRUE(fs::is_regular_file(kPackage / "Include" / name) || fs::is_regular_file(header.parent_path() / name))
          << h << " includes " << name;
    }
  }
  ASSERT_NE(p.inf.find("Packages"), nullptr);
  for (const Line& l : p.inf.find("Packages")->lines) {
    if (l.text.rfind("MdePkg/", 0) == 0) continue;  // the platform's own
    EXPECT_TRUE(fs::is_regular_file(kPackage.parent_path() / l.text)) << l.text << " from the workspace root";
  }
  const fs::path module = kPackage / "ZelkLumPei";
  // Each architecture's binaries are the images built for it.
  struct Arch {
    const char* name;
    const char* image;
    const char* te;
    uint16_t machine;
  };
  for (const Arch& arch : {Arch{"IA32", ZELK_IMAGE_PATH, ZELK_TE_IMAGE_PATH, 0x14C},
                           Arch{"X64", ZELK_X64_IMAGE_PATH, ZELK_X64_TE_IMAGE_PATH, 0x8664}}) {
    SCOPED_TRACE(arch.name);
    ASSERT_NE(p.inf.find("Binaries", arch.name), nullptr);
    std::map<std::string, fs::path> binaries;
    for (const Line& l : p.inf.find("Binaries", arch.name)->lines) {
      std::string type = l.text.substr(0, l.text.find('|'));
      std::string file = l.text.substr(type.size() + 1, l.text.rfind('|') - type.size() - 1);
      EXPECT_TRUE(fs::is_regular_file(module / file)) << file;
      binaries[type] = module / file;
    }
    ASSERT_EQ(binaries.size(), 3u);
    EXPECT_EQ(readBytes(binaries["PE32"]), readBytes(arch.image)) << "the built image";
    EXPECT_EQ(zelkformat::PeImage(readBytes(binaries["PE32"])).machine(), arch.machine);
    EXPECT_EQ(readBytes(binaries["PEI_DEPEX"]), (Bytes{0x06, 0x08})) << "TRUE END";
    // An EFI_SECTION_TE: 24-bit size, type 0x12, the TE image.
    Bytes sec = readBytes(binaries["SEC_TE"]);
    Bytes te = readBytes(arch.te);
    ASSERT_EQ(sec.size(), te.size() + 4);
    EXPECT_EQ(sec[0] | sec[1] << 8 | sec[2] << 16, static_cast<int>(sec.size()));
    EXPECT_EQ(sec[3], 0x12);
    EXPECT_TRUE(std::equal(te.begin(), te.end(), sec.begin() + 4));
    EXPECT_TRUE(zelkformat::PeImage(te).isTe());
    EXPECT_EQ(zelkformat::PeImage(te).machine(), arch.machine);
  }
}

TEST(Package, EachGuidIsTheSameEverywhere) {
  Package p;
  auto decGuids = entries(p.dec.find("Guids"));
  auto decPpis = entries(p.dec.find("Ppis"));
  struct Named {
    const char* name;
    std::map<std::string, std::string>* declared;
    const char* header;
    const char* macro;
    Guid compiled;  // the C++ constant the module's own code is built with
  };
  const Named all[] = {
      {"gZelkServicePpiGuid", &decPpis, "Ppi/ZelkService.h", "ZELK_SERVICE_PPI_GUID", Guid::fromEfi(ZelkServicePpiGuid)},
      {"gZelkInfoHobGuid", &decGuids, "Guid/ZelkInfoHob.h", "ZELK_INFO_HOB_GUID", Guid::fromEfi(ZelkInfoHobGuid)},
  };
  const Bytes image = readBytes(kPackage / "ZelkLumPei" / "ZelkLumPei.efi");
  const Bytes sec = readBytes(kPackage / "ZelkLumPei" / "ZelkLumPei.sec");
  for (const Named& n : all) {
    SCOPED_TRACE(n.name);
    ASSERT_EQ(n.declared->count(n.name), 1u) << "declared in the DEC";
    std::optional<Guid> dec = parseInitializer((*n.declared)[n.name]);
    ASSERT_TRUE(dec) << (*n.declared)[n.name];
    std::optional<Guid> header = headerMacro(kPackage / "Include" / n.header, n.macro);
    ASSERT_TRUE(header);
    EXPECT_EQ(dec->text(), header->text());
    EXPECT_EQ(dec->text(), n.compiled.text());
    EXPECT_TRUE(contains(image, *dec)) << "in the PE32 image";
    EXPECT_TRUE(contains(sec, *dec)) << "in the TE section";
  }
  EXPECT_EQ(Guid::fromEfi(ZelkServicePpiGuid).text(), "7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360");
  EXPECT_EQ(Guid::fromEfi(ZelkInfoHobGuid).text(), "30B174F3-7712-4CCA-BD13-D0B8A8801997");
  // The INF's FILE_GUID names the firmware file zelk ffs makes by default.
  EXPECT_EQ(p.inf.defines["FILE_GUID"], zelkfw::kZelkLumPeiFileGuid.text());
  Bytes file = zelkfw::buildPeimFile(zelkformat::PeImage(image), {zelkfw::kZelkLumPeiFileGuid, "ZelkLumPei", {}});
  EXPECT_EQ(Guid::fromBytes(std::span(file).first(16)).text(), p.inf.defines["FILE_GUID"]);
  EXPECT_NE(p.dec.defines["PACKAGE_GUID"], p.inf.defines["FILE_GUID"]);
}

// The reader itself: each fault a hand-edited DEC or INF commonly has is found.
struct Fault {
  const char* name;
  const char* text;
  const char* problem;
};

class DescriptionReader : public ::testing::TestWithParam<Fault> {};

TEST_P(DescriptionReader, FindsTheFault) {
  Description d = parse(GetParam().text, kInfSections, {"BASE_NAME"});
  std::string all;
  for (const std::string& s : d.problems) all += s + "\n";
  EXPECT_NE(all.find(GetParam().problem), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DescriptionReader,
    ::testing::Values(Fault{"NoEquals", "[Defines]\n  BASE_NAME ZelkLumPei\n", "not KEY = value"},
                      Fault{"EmptyValue", "[Defines]\n  BASE_NAME =\n", "not KEY = value"},
                      Fault{"KeyTwice", "[Defines]\n  BASE_NAME = A\n  BASE_NAME = B\n", "key given twice"},
                      Fault{"MissingKey", "[Defines]\n  MODULE_TYPE = PEIM\n", "lacks BASE_NAME"},
                      Fault{"OpenHeader", "[Defines]\n  BASE_NAME = A\n[Binaries.IA32\n", "not a section header"},
                      Fault{"UnknownSection", "[Defines]\n  BASE_NAME = A\n[Binary.IA32]\n", "unknown section"},
                      Fault{"UnknownArch", "[Defines]\n  BASE_NAME = A\n[Binaries.I386]\n", "unknown architecture"},
                      Fault{"DefinesNotFirst", "[Ppis]\n  gX\n[Defines]\n  BASE_NAME = A\n", "does not come first"},
                      Fault{"LineBeforeSections", "BASE_NAME = A\n[Defines]\n  BASE_NAME = A\n",
                            "outside any section"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptionReader, GuidInitializerReadsTheStoredBytes) {
  std::optional<Guid> g = parseInitializer("{ 0x7D725C4F, 0x2A1D, 0x4ADC, { 0x8F, 0x21, 0x91, 0xE8, 0xAB, 0x9D, 0x93, 0x60 } }");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->text(), "7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360");
  EXPECT_FALSE(parseInitializer("{ 0x7D725C4F, 0x2A1D, 0x4ADC, { 0x8F, 0x21, 0x91, 0xE8, 0xAB, 0x9D, 0x93 } }"));
}

}  // namespace
