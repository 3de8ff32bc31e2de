// build/ZelkPkg as a platform build reads it: the DEC and INF follow the
// section and `key = value` syntax of their formats, every file they list is
// there, and each GUID is the same in the DEC, the shipped headers, the INF,
// the built image and the firmware file zelk makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pei/pi/PiBase.h"
#include "Guid/ZelkInfoHob.h"
#include "Ppi/DebugPrint.h"
#include "Ppi/ZelkService.h"
#include "host/format/DebugStrip.h"
#include "host/format/Hex.h"
#include "host/format/PeImage.h"
#include "host/format/TeImage.h"
#include "host/fv/Ffs.h"
#include "host/fv/Guid.h"
#include "tests/support/CaseName.h"

namespace {

using zelktest::PrintTo;  // cases print as their names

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
  std::string arch;  // "IA32", or empty: the first qualifier
  std::vector<Line> lines;
  std::vector<std::string> qualifiers;  // [Rule.Common.PEIM.ZELK_TE]: Common, PEIM, ZELK_TE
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

const std::set<std::string> kArches = {"IA32", "X64", "ARM", "AARCH64", "RISCV64", "LOONGARCH64", "EBC", "common"};

// One of the formats: its section names, the [Defines] keys that must each
// appear exactly once (none: a fragment, which need not have [Defines]), and
// what a section's qualifiers may be (empty answer: fine).
struct Format {
  std::set<std::string> sections;
  std::vector<std::string> requiredKeys;
  std::function<std::string(const std::string& name, const std::vector<std::string>& qualifiers)> qualifiers;
};

// DEC, INF and DSC: [Name] or [Name.ARCH].
std::string archQualifier(const std::string&, const std::vector<std::string>& q) {
  if (q.size() > 1) return "more than an architecture";
  return q.empty() || kArches.count(q[0]) ? "" : "unknown architecture";
}

Description parse(const std::string& text, const Format& format) {
  static const std::regex kHeader(R"(^\[([A-Za-z]+)((?:\.[A-Za-z0-9_]+)*)\]$)");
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
      std::vector<std::string> qualifiers;
      std::string rest = m[2];
      for (size_t at = 0; at < rest.size();) {
        size_t next = rest.find('.', at + 1);
        qualifiers.push_back(rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next == std::string::npos ? rest.size() : next;
      }
      if (!format.sections.count(m[1])) problem("unknown section");
      if (std::string q = format.qualifiers(m[1], qualifiers); !q.empty()) problem(q);
      d.sections.push_back({m[1], qualifiers.empty() ? "" : qualifiers[0], {}, qualifiers});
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
  if (!format.requiredKeys.empty() && (d.sections.empty() || d.sections.front().name != "Defines")) {
    d.problems.push_back("[Defines] does not come first");
  }
  for (const std::string& key : format.requiredKeys) {
    if (!d.defines.count(key)) d.problems.push_back("[Defines] lacks " + key);
  }
  return d;
}

// `knownSections`: the section names the format defines; `requiredKeys`: the
// [Defines] keys that must each appear exactly once.
Description parse(const std::string& text, const std::set<std::string>& knownSections,
                  const std::vector<std::string>& requiredKeys) {
  return parse(text, Format{knownSections, requiredKeys, archQualifier});
}

const std::set<std::string> kDecSections = {"Defines", "Includes", "LibraryClasses", "Guids", "Protocols", "Ppis",
                                            "PcdsFixedAtBuild", "PcdsPatchableInModule", "PcdsFeatureFlag",
                                            "PcdsDynamic", "PcdsDynamicEx", "UserExtensions"};
const std::vector<std::string> kDecKeys = {"DEC_SPECIFICATION", "PACKAGE_NAME", "PACKAGE_GUID", "PACKAGE_VERSION"};
const std::set<std::string> kInfSections = {"Defines", "Sources", "Binaries", "Packages", "LibraryClasses",
                                            "Protocols", "Ppis", "Guids", "Pcd", "FixedPcd", "FeaturePcd",
                                            "PatchPcd", "Depex", "BuildOptions", "UserExtensions"};
const std::vector<std::string> kInfKeys = {"INF_VERSION", "BASE_NAME", "FILE_GUID", "MODULE_TYPE", "VERSION_STRING"};

// The platform description and the flash description, as far as a platform
// that lists the package writes them.
const Format kDscFragment = {{"Defines", "SkuIds", "LibraryClasses", "Components", "BuildOptions", "PcdsFixedAtBuild",
                              "PcdsFeatureFlag", "PcdsPatchableInModule", "PcdsDynamicDefault", "PcdsDynamicExDefault"},
                             {},
                             archQualifier};
const Format kFdfFragment = {
    {"Defines", "FD", "FV", "Rule", "Capsule", "OptionRom"},
    {},
    [](const std::string& name, const std::vector<std::string>& q) -> std::string {
      if (name == "Rule") {
        // [Rule.ARCH.MODULE_TYPE] or [Rule.ARCH.MODULE_TYPE.NAME]
        if (q.size() < 2 || q.size() > 3) return "a rule is [Rule.ARCH.MODULE_TYPE[.NAME]]";
        if (q[0] != "Common" && !kArches.count(q[0])) return "unknown architecture";
        return "";
      }
      if (name == "FV" || name == "FD") return q.size() == 1 ? "" : "[" + name + ".NAME] takes one name";
      return q.empty() ? "" : "unexpected qualifier";
    }};
const Format kInfFragment = {kInfSections, {}, archQualifier};

// One leaf statement of a rule's FILE block, as the platform build accepts
// it: `SECTION_TYPE [FILE_TYPE] [Optional] [Align = N|Auto] |.ext`, or the
// user-interface section `UI STRING="..." [Optional]`. Empty answer: fine.
std::string ruleLeafProblem(const std::string& text) {
  static const std::set<std::string> kSectionTypes = {"PE32", "PIC", "TE", "DXE_DEPEX", "PEI_DEPEX", "SMM_DEPEX",
                                                      "UI", "VERSION", "RAW", "COMPAT16", "FV_IMAGE"};
  static const std::set<std::string> kFileTypes = {"PE32", "PIC", "TE", "PEI_DEPEX", "DXE_DEPEX", "SMM_DEPEX", "RAW",
                                                   "SEC_PE32", "SEC_TE", "SEC_PIC", "SEC_UI", "SEC_VER", "BIN"};
  static const std::regex kUi(R"(^UI\s+STRING\s*=\s*"[^"]*"(\s+Optional)?$)");
  static const std::regex kAlign(R"(^(Auto|8|16|32|64|128|512|1K|4K|32K|64K)$)");
  if (std::regex_match(text, kUi)) return "";
  const size_t bar = text.find('|');
  if (bar == std::string::npos || !std::regex_match(trim(text.substr(bar + 1)), std::regex(R"(\.[A-Za-z0-9_]+)"))) {
    return "no |.ext naming the binary";
  }
  std::istringstream words(text.substr(0, bar));
  std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  // "Align = 32" and "Align=32" alike.
  std::vector<std::string> t;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "=" && !t.empty() && i + 1 < w.size()) {
      t.back() += "=" + w[++i];
    } else {
      t.push_back(w[i]);
    }
  }
  if (t.empty()) return "no section type";
  if (!kSectionTypes.count(t[0])) {
    return kFileTypes.count(t[0]) ? t[0] + " is a file type, not a section type" : "unknown section type " + t[0];
  }
  size_t i = 1;
  std::string fileType;
  if (i < t.size() && kFileTypes.count(t[i])) fileType = t[i++];
  if (i < t.size() && t[i] == "Optional") ++i;
  if (i < t.size() && t[i].rfind("Align=", 0) == 0) {
    const std::string value = t[i++].substr(6);
    if (!std::regex_match(value, kAlign)) return "alignment " + value + " is not one the platform takes";
    if (value == "Auto" && fileType == "SEC_TE") return "Align = Auto on a SEC_TE file (GenFfs refuses it)";
  }
  if (i != t.size()) return "unexpected " + t[i];
  return "";
}

// The problems of a [Rule...] section: one FILE block of leaf statements.
std::vector<std::string> ruleProblems(const Section& rule) {
  std::vector<std::string> out;
  const auto& lines = rule.lines;
  if (lines.size() < 3 || !std::regex_match(lines.front().text, std::regex(R"(^FILE\s+[A-Z_]+\s*=\s*\$\(NAMED_GUID\)\s*\{$)")) ||
      lines.back().text != "}") {
    out.push_back("not one FILE TYPE = $(NAMED_GUID) { ... } block");
    return out;
  }
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (std::string p = ruleLeafProblem(lines[i].text); !p.empty()) out.push_back("line " + std::to_string(lines[i].number) + ": " + p);
  }
  return out;
}

// The fenced blocks of a Markdown document: their info string ("c", "sh" or
// empty) and text.
struct Block {
  std::string info;
  std::string text;
};
std::vector<Block> fencedBlocks(const std::string& markdown) {
  std::vector<Block> out;
  std::istringstream in(markdown);
  std::string line;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      if (open) {
        out.push_back(*open);
        open.reset();
      } else {
        open = Block{trim(line.substr(3)), ""};
      }
    } else if (open) {
      open->text += line + "\n";
    }
  }
  return out;
}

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

// What the package holds for each architecture and target.
struct Flavour {
  const char* arch;
  const char* target;
  const char* image;    // the PE32 image the target takes
  const char* te;       // the TE image in its SEC_TE section
  const char* symbols;  // the debug flavour's symbols file, or nullptr
  uint16_t machine;
};
const Flavour kFlavours[] = {
    {"IA32", "RELEASE", ZELK_IMAGE_PATH, ZELK_TE_IMAGE_PATH, nullptr, 0x14C},
    {"IA32", "NOOPT", ZELK_IMAGE_PATH, ZELK_TE_IMAGE_PATH, nullptr, 0x14C},
    {"IA32", "DEBUG", ZELK_DEBUG_IMAGE_PATH, ZELK_DEBUG_TE_PATH, ZELK_SYMBOLS_PATH, 0x14C},
    {"X64", "RELEASE", ZELK_X64_IMAGE_PATH, ZELK_X64_TE_IMAGE_PATH, nullptr, 0x8664},
    {"X64", "NOOPT", ZELK_X64_IMAGE_PATH, ZELK_X64_TE_IMAGE_PATH, nullptr, 0x8664},
    {"X64", "DEBUG", ZELK_X64_DEBUG_IMAGE_PATH, ZELK_X64_DEBUG_TE_PATH, ZELK_X64_SYMBOLS_PATH, 0x8664},
};

// A path of the package as the platform's files name it, from the workspace.
bool inPackage(const std::string& path) { return path.rfind("ZelkPkg/", 0) != 0 || fs::is_regular_file(kPackage.parent_path() / path); }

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
      EXPECT_TRUE(std::regex_match(
          l.text, std::regex(R"((PE32|PEI_DEPEX|SEC_TE|DISPOSABLE)\|[A-Za-z0-9_./]+\|(\*|DEBUG|RELEASE|NOOPT))")))
          << l.text;
    }
  }
  // What the module produces and consumes, with the usage comments.
  auto usages = [&](const char* section) {
    std::map<std::string, std::string> out;
    if (const Section* s = p.inf.find(section)) {
      for (const Line& l : s->lines) out[l.text] = l.comment;
    }
    return out;
  };
  EXPECT_EQ(usages("Ppis"), (std::map<std::string, std::string>{{"gZelkServicePpiGuid", "## PRODUCES"},
                                                                 {"gZelkDebugPrintPpiGuid", "## SOMETIMES_CONSUMES"}}));
  EXPECT_EQ(usages("Guids"), (std::map<std::string, std::string>{{"gZelkInfoHobGuid", "## CONSUMES"}}));
  // Every name the INF uses is declared by the package's DEC.
  for (const char* section : {"Ppis", "Guids"}) {
    for (const auto& [name, usage] : usages(section)) {
      EXPECT_EQ(entries(p.dec.find(section)).count(name), 1u) << name << " in the DEC's [" << section << "]";
    }
  }
}

TEST(Package, EveryListedFileIsThere) {
  Package p;
  ASSERT_NE(p.dec.find("Includes"), nullptr);
  for (const Line& l : p.dec.find("Includes")->lines) EXPECT_TRUE(fs::is_directory(kPackage / l.text)) << l.text;
  // Every public header, unchanged, and everything they include from the package.
  const fs::path sources = fs::path(ZELK_SOURCE_DIR) / "pei/include";
  std::set<std::string> shipped;
  for (const auto& e : fs::recursive_directory_iterator(kPackage / "Include")) {
    if (e.is_regular_file()) shipped.insert(fs::relative(e.path(), kPackage / "Include").string());
  }
  std::set<std::string> published;
  for (const auto& e : fs::recursive_directory_iterator(sources)) {
    if (e.is_regular_file()) published.insert(fs::relative(e.path(), sources).string());
  }
  EXPECT_EQ(shipped, published);
  EXPECT_EQ(published.count("Ppi/DebugPrint.h"), 1u);
  for (const std::string& h : published) {
    fs::path header = kPackage / "Include" / h;
    ASSERT_TRUE(fs::is_regular_file(header)) << h;
    EXPECT_EQ(readText(header), readText(sources / h)) << h;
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
  // For each target a platform builds, each architecture's section gives one
  // file of each type (a line for all targets, *, counts for each): the
  // release images for RELEASE and NOOPT, the debug flavour for DEBUG.
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(std::string(f.arch) + " " + f.target);
    ASSERT_NE(p.inf.find("Binaries", f.arch), nullptr);
    std::map<std::string, std::vector<fs::path>> binaries;
    for (const Line& l : p.inf.find("Binaries", f.arch)->lines) {
      const std::string type = l.text.substr(0, l.text.find('|'));
      const std::string file = l.text.substr(type.size() + 1, l.text.rfind('|') - type.size() - 1);
      const std::string target = l.text.substr(l.text.rfind('|') + 1);
      EXPECT_TRUE(fs::is_regular_file(module / file)) << file;
      if (target == "*" || target == f.target) binaries[type].push_back(module / file);
    }
    const std::vector<std::string> types = {"PE32", "SEC_TE", "PEI_DEPEX"};
    for (const std::string& type : types) ASSERT_EQ(binaries[type].size(), 1u) << type;
    EXPECT_EQ(readBytes(binaries["PE32"][0]), readBytes(f.image)) << "the built image";
    EXPECT_EQ(zelkformat::PeImage(readBytes(binaries["PE32"][0])).machine(), f.machine);
    EXPECT_EQ(readBytes(binaries["PEI_DEPEX"][0]), (Bytes{0x06, 0x08})) << "TRUE END";
    // An EFI_SECTION_TE: 24-bit size, type 0x12, the TE image.
    Bytes sec = readBytes(binaries["SEC_TE"][0]);
    Bytes te = readBytes(f.te);
    ASSERT_EQ(sec.size(), te.size() + 4);
    EXPECT_EQ(sec[0] | sec[1] << 8 | sec[2] << 16, static_cast<int>(sec.size()));
    EXPECT_EQ(sec[3], 0x12);
    EXPECT_TRUE(std::equal(te.begin(), te.end(), sec.begin() + 4));
    EXPECT_TRUE(zelkformat::PeImage(te).isTe());
    EXPECT_EQ(zelkformat::PeImage(te).machine(), f.machine);
    // The symbols file goes with the debug flavour only, and no further file.
    if (f.symbols) {
      ASSERT_EQ(binaries["DISPOSABLE"].size(), 1u);
      EXPECT_EQ(readBytes(binaries["DISPOSABLE"][0]), readBytes(f.symbols));
    } else {
      EXPECT_EQ(binaries.count("DISPOSABLE"), 0u);
    }
    EXPECT_EQ(binaries.size(), types.size() + (f.symbols ? 1 : 0));
  }
}

// The sample producer: a source module a platform builds as it is, every
// source it lists beside it and the same as the project's, every name it
// uses of the package declared by the DEC.
TEST(Package, SampleProducerIsASourceModule) {
  Package p;
  const fs::path module = kPackage / "Sample" / "ZelkBlockProducerPei";
  Description inf = parse(readText(module / "ZelkBlockProducerPei.inf"), kInfSections, kInfKeys);
  EXPECT_EQ(inf.problems, std::vector<std::string>{});
  EXPECT_EQ(inf.defines["MODULE_TYPE"], "PEIM");
  EXPECT_EQ(inf.defines["ENTRY_POINT"], "ZelkBlockProducerPeiEntry");
  EXPECT_NE(inf.defines["FILE_GUID"], p.inf.defines["FILE_GUID"]);
  ASSERT_NE(inf.find("Sources"), nullptr);
  for (const Line& l : inf.find("Sources")->lines) {
    ASSERT_TRUE(fs::is_regular_file(module / l.text)) << l.text;
    EXPECT_EQ(readText(module / l.text),
              readText(fs::path(ZELK_SOURCE_DIR) / "package/sample/ZelkBlockProducerPei" / l.text))
        << l.text;
  }
  ASSERT_NE(inf.find("Packages"), nullptr);
  for (const Line& l : inf.find("Packages")->lines) EXPECT_TRUE(inPackage(l.text)) << l.text;
  ASSERT_NE(inf.find("Guids"), nullptr);
  for (const Line& l : inf.find("Guids")->lines) {
    EXPECT_EQ(entries(p.dec.find("Guids")).count(l.text), 1u) << l.text << " in the DEC";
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
      {"gZelkDebugPrintPpiGuid", &decPpis, "Ppi/DebugPrint.h", "ZELK_DEBUG_PRINT_PPI_GUID",
       Guid::fromEfi(ZelkDebugPrintPpiGuid)},
  };
  // Every image the package ships: both architectures, both flavours, PE32 and TE.
  std::vector<std::pair<fs::path, Bytes>> images;
  for (const auto& e : fs::recursive_directory_iterator(kPackage / "ZelkLumPei")) {
    if (e.path().extension() == ".efi" || e.path().extension() == ".sec") images.emplace_back(e.path(), readBytes(e.path()));
  }
  ASSERT_EQ(images.size(), 8u) << "PE32 and TE section of two flavours of two architectures";
  for (const Named& n : all) {
    SCOPED_TRACE(n.name);
    ASSERT_EQ(n.declared->count(n.name), 1u) << "declared in the DEC";
    std::optional<Guid> dec = parseInitializer((*n.declared)[n.name]);
    ASSERT_TRUE(dec) << (*n.declared)[n.name];
    std::optional<Guid> header = headerMacro(kPackage / "Include" / n.header, n.macro);
    ASSERT_TRUE(header);
    EXPECT_EQ(dec->text(), header->text());
    EXPECT_EQ(dec->text(), n.compiled.text());
    for (const auto& [path, bytes] : images) EXPECT_TRUE(contains(bytes, *dec)) << "in " << path;
  }
  EXPECT_EQ(Guid::fromEfi(ZelkServicePpiGuid).text(), "7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360");
  EXPECT_EQ(Guid::fromEfi(ZelkInfoHobGuid).text(), "30B174F3-7712-4CCA-BD13-D0B8A8801997");
  EXPECT_EQ(Guid::fromEfi(ZelkDebugPrintPpiGuid).text(), "8663E771-52F6-49FB-B345-DB93965E6CAB");
  EXPECT_EQ(decGuids.size() + decPpis.size(), std::size(all)) << "a GUID of the DEC not checked here";
  // The INF's FILE_GUID names the firmware file zelk ffs makes by default.
  EXPECT_EQ(p.inf.defines["FILE_GUID"], zelkfw::kZelkLumPeiFileGuid.text());
  Bytes file = zelkfw::buildPeimFile(zelkformat::PeImage(readBytes(ZELK_IMAGE_PATH)),
                                     {zelkfw::kZelkLumPeiFileGuid, "ZelkLumPei", {}});
  EXPECT_EQ(Guid::fromBytes(std::span(file).first(16)).text(), p.inf.defines["FILE_GUID"]);
  EXPECT_NE(p.dec.defines["PACKAGE_GUID"], p.inf.defines["FILE_GUID"]);
}

// ---- the debug flavour --------------------------------------------------------

// The file name in the CodeView (RSDS) entry of an image's debug directory.
std::optional<std::string> codeViewName(const zelkformat::PeImage& image) {
  namespace pe = zelkformat::pe;
  if (image.directories().size() <= pe::kDirDebug) return std::nullopt;
  const pe::DataDirectory dir = image.directories()[pe::kDirDebug];
  const Bytes& file = image.file();
  const zelkformat::ByteReader reader(file);
  const int64_t shift = image.fileStartRva();  // a TE file starts past its stripped headers
  for (uint32_t e = 0; e + zelkformat::te::kDebugEntrySize <= dir.size; e += zelkformat::te::kDebugEntrySize) {
    const uint64_t at = dir.rva - shift + e;
    if (reader.u32(at + 12) != 2u) continue;  // IMAGE_DEBUG_TYPE_CODEVIEW
    const uint32_t size = reader.u32(at + 16).value_or(0);
    const uint32_t raw = reader.u32(at + zelkformat::te::kDebugEntryRawPointer).value_or(0);
    std::optional<std::span<const uint8_t>> record = reader.sub(raw, size);
    // "RSDS", the 16-byte signature, the age, then the NUL-terminated name.
    if (!record || size < 25 || std::string(record->begin(), record->begin() + 4) != "RSDS") return std::nullopt;
    auto name = record->subspan(24);
    return std::string(name.begin(), std::find(name.begin(), name.end(), uint8_t{0}));
  }
  return std::nullopt;
}

struct DebugBuild {
  const char* arch;
  const char* release;
  const char* image;
  const char* te;
  const char* symbols;
};
const DebugBuild kDebugBuilds[] = {
    {"IA32", ZELK_IMAGE_PATH, ZELK_DEBUG_IMAGE_PATH, ZELK_DEBUG_TE_PATH, ZELK_SYMBOLS_PATH},
    {"X64", ZELK_X64_IMAGE_PATH, ZELK_X64_DEBUG_IMAGE_PATH, ZELK_X64_DEBUG_TE_PATH, ZELK_X64_SYMBOLS_PATH},
};

// The debug image is the symbols file less its DWARF sections, names itself
// ZelkLumPei.efi in its CodeView entry (also as TE, which a PEI Foundation's
// log shows), and holds no path of the machine that built it.
TEST(DebugFlavour, ImageIsTheSymbolsFileLessDwarfAndNamesItself) {
  for (const DebugBuild& b : kDebugBuilds) {
    SCOPED_TRACE(b.arch);
    const zelkformat::PeImage symbols(readBytes(b.symbols));
    const zelkformat::PeImage image(readBytes(b.image));
    EXPECT_EQ(image.file(), zelkformat::withoutDebugSections(symbols));
    const std::vector<std::string> names = zelkformat::longSectionNames(symbols);
    for (const char* dwarf : {".debug_info", ".debug_line", ".debug_str"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), dwarf), names.end()) << dwarf;
    }
    EXPECT_EQ(codeViewName(image), "ZelkLumPei.efi");
    EXPECT_EQ(codeViewName(zelkformat::PeImage(readBytes(b.te))), "ZelkLumPei.efi");
    EXPECT_EQ(codeViewName(zelkformat::PeImage(readBytes(b.release))), std::nullopt);
    for (const char* folder : {ZELK_SOURCE_DIR, ZELK_BINARY_DIR}) {
      const std::string path = folder;
      for (const Bytes& file : {symbols.file(), image.file()}) {
        EXPECT_EQ(std::search(file.begin(), file.end(), path.begin(), path.end()), file.end()) << path;
      }
    }
  }
}

// The same code as the release image: its .text begins with the release
// .text, equal byte for byte except at the relocation sites, which hold the
// same targets, each moved by as much as its section moved.
TEST(DebugFlavour, SameCodeAsTheReleaseImage) {
  for (const DebugBuild& b : kDebugBuilds) {
    SCOPED_TRACE(b.arch);
    const zelkformat::PeImage release(readBytes(b.release));
    const zelkformat::PeImage debug(readBytes(b.image));
    const zelkformat::PeSection* rt = release.section(".text");
    const zelkformat::PeSection* dt = debug.section(".text");
    ASSERT_TRUE(rt && dt);
    // Constant data shares .text, so the linker places the debug directory
    // and the CodeView record after all of the release image's .text: the
    // debug .text is the release .text followed by them.
    const zelkformat::pe::DataDirectory dir = debug.directories().at(zelkformat::pe::kDirDebug);
    ASSERT_GE(dir.rva, dt->rva);
    ASSERT_LE(rt->virtualSize, dir.rva - dt->rva);
    ASSERT_LE(dir.rva - dt->rva + dir.size, dt->virtualSize);
    const unsigned width = release.relocationWidth();
    auto sitesIn = [&](const zelkformat::PeImage& image, const zelkformat::PeSection& text) {
      std::set<uint32_t> sites;
      for (uint32_t rva : image.relocations()) {
        if (rva >= text.rva && rva - text.rva < text.virtualSize) sites.insert(rva - text.rva);
      }
      return sites;
    };
    const std::set<uint32_t> sites = sitesIn(release, *rt);
    ASSERT_EQ(sites, sitesIn(debug, *dt));
    // Constant data shares .text: the member table's pointers are sites on both machines.
    EXPECT_FALSE(sites.empty());
    auto value = [&](const zelkformat::PeImage& image, const zelkformat::PeSection& text, uint32_t at) {
      return zelkformat::getLe(image.file().data() + text.fileOffset + at, width) - image.preferredBase();
    };
    auto holding = [](const zelkformat::PeImage& image, uint64_t rva) -> const zelkformat::PeSection* {
      for (const zelkformat::PeSection& s : image.sections()) {
        if (rva >= s.rva && rva - s.rva < std::max(s.virtualSize, s.rawSize)) return &s;
      }
      return nullptr;
    };
    for (uint32_t at = 0; at < rt->virtualSize; ++at) {
      if (sites.count(at)) {
        const uint64_t target = value(release, *rt, at);
        const zelkformat::PeSection* from = holding(release, target);
        ASSERT_NE(from, nullptr) << "site " << at;
        const zelkformat::PeSection* to = debug.section(from->name);
        ASSERT_NE(to, nullptr) << from->name;
        EXPECT_EQ(value(debug, *dt, at), target - from->rva + to->rva) << "site .text+" << at;
        at += width - 1;
      } else {
        ASSERT_EQ(release.file()[rt->fileOffset + at], debug.file()[dt->fileOffset + at]) << ".text+" << at;
      }
    }
  }
}

// ---- docs/platform.md ---------------------------------------------------------

const fs::path kPlatformDoc = fs::path(ZELK_SOURCE_DIR) / "docs/platform.md";

// Its DSC, FDF and INF blocks (those that begin with a section header), read
// by the same reader as the package.
struct DocBlocks {
  std::vector<Description> dsc, fdf, inf;
};
DocBlocks docBlocks() {
  DocBlocks out;
  for (const Block& b : fencedBlocks(readText(kPlatformDoc))) {
    const std::string first = trim(b.text.substr(0, b.text.find('\n')));
    if (!b.info.empty() || first.empty() || first[0] != '[') continue;
    if (first.rfind("[Components", 0) == 0) {
      out.dsc.push_back(parse(b.text, kDscFragment));
    } else if (first.rfind("[FV.", 0) == 0 || first.rfind("[Rule.", 0) == 0) {
      out.fdf.push_back(parse(b.text, kFdfFragment));
    } else {
      out.inf.push_back(parse(b.text, first == "[Defines]" ? Format{kInfSections, kInfKeys, archQualifier} : kInfFragment));
    }
  }
  return out;
}


TEST(PlatformDoc, EveryBlockParsesAndNamesWhatThePackageHolds) {
  Package p;
  DocBlocks doc = docBlocks();
  std::set<std::string> extensions;  // of the binaries the INF lists
  for (const Section& s : p.inf.sections) {
    if (s.name != "Binaries") continue;
    for (const Line& l : s.lines) {
      std::string file = l.text.substr(0, l.text.rfind('|'));
      extensions.insert(fs::path(file).extension().string());
    }
  }
  std::set<std::string> rules, overrides, componentArches;
  for (const auto* group : {&doc.dsc, &doc.fdf, &doc.inf}) {
    for (const Description& d : *group) EXPECT_EQ(d.problems, std::vector<std::string>{});
  }
  for (const Description& d : doc.fdf) {
    for (const Section& s : d.sections) {
      if (s.name == "Rule") {
        SCOPED_TRACE("[Rule." + s.qualifiers[0] + "." + s.qualifiers[1] + (s.qualifiers.size() > 2 ? "." + s.qualifiers[2] : "") + "]");
        EXPECT_EQ(ruleProblems(s), std::vector<std::string>{});
        rules.insert(s.qualifiers.size() > 2 ? s.qualifiers[2] : "BINARY");
        for (const Line& l : s.lines) {
          if (size_t bar = l.text.find('|'); bar != std::string::npos) {
            EXPECT_EQ(extensions.count(trim(l.text.substr(bar + 1))), 1u) << l.text << ": no such binary in the INF";
          }
        }
      } else if (s.name == "FV") {
        bool inApriori = false;
        for (const Line& l : s.lines) {
          // An a priori list around INF lines, and the elision of the rest of the volume.
          if (std::regex_match(l.text, std::regex(R"(^APRIORI\s+(PEI|DXE)\s*\{$)"))) {
            inApriori = true;
            continue;
          }
          if (l.text == "}" || l.text == "...") {
            inApriori = inApriori && l.text != "}";
            continue;
          }
          std::smatch m;
          ASSERT_TRUE(std::regex_match(
              l.text, m, std::regex(R"(^INF\s+(?:RuleOverride\s*=\s*(\S+)\s+)?(\$\(TARGET\)_\$\(TOOL_CHAIN_TAG\)_(?:IA32|X64)\s+)?(\S+)$)")))
              << l.text;
          if (m[1].matched) overrides.insert(m[1]);
          EXPECT_TRUE(inPackage(m[3])) << m[3];
          // The module's line in the volume names the target, or GenFds puts
          // the images of every target into its file; an a priori list
          // names the module by its path alone.
          if (m[3] == "ZelkPkg/ZelkLumPei/ZelkLumPei.inf" && !inApriori) {
            EXPECT_TRUE(m[2].matched) << l.text << ": no $(TARGET)_$(TOOL_CHAIN_TAG)_ARCH key";
          }
        }
      }
    }
  }
  EXPECT_EQ(rules, (std::set<std::string>{"BINARY", "ZELK_TE", "ZELK_SEC_TE"}));
  for (const std::string& o : overrides) EXPECT_EQ(rules.count(o), 1u) << "RuleOverride = " << o << " names no rule";
  EXPECT_EQ(overrides, (std::set<std::string>{"ZELK_TE", "ZELK_SEC_TE"}));
  // Both machines' components, each an architecture the INF has binaries for.
  for (const Description& d : doc.dsc) {
    for (const Section& s : d.sections) {
      componentArches.insert(s.arch);
      EXPECT_NE(p.inf.find("Binaries", s.arch), nullptr) << s.arch;
      for (const Line& l : s.lines) EXPECT_TRUE(inPackage(l.text)) << l.text;
    }
  }
  EXPECT_EQ(componentArches, (std::set<std::string>{"IA32", "X64"}));
  // The INFs of a consumer and of the debug-print provider use the package's names.
  const auto decPpis = entries(p.dec.find("Ppis"));
  const auto decGuids = entries(p.dec.find("Guids"));
  std::set<std::string> used;
  for (const Description& d : doc.inf) {
    for (const Section& s : d.sections) {
      for (const Line& l : s.lines) {
        if (s.name == "Packages") EXPECT_TRUE(inPackage(l.text)) << l.text;
        if ((s.name == "Ppis" || s.name == "Guids" || s.name == "Depex") && l.text.rfind("gZelk", 0) == 0) {
          used.insert(l.text);
          EXPECT_EQ((s.name == "Guids" ? decGuids : decPpis).count(l.text), 1u) << l.text << " in the DEC";
        }
      }
    }
  }
  EXPECT_EQ(used, (std::set<std::string>{"gZelkServicePpiGuid", "gZelkDebugPrintPpiGuid"}));
}

// The listing of the package is the package: every file it names is there,
// and every file there is named.
TEST(PlatformDoc, ListingIsThePackage) {
  std::set<std::string> listed;
  for (const Block& b : fencedBlocks(readText(kPlatformDoc))) {
    if (b.text.rfind("ZelkPkg/\n", 0) != 0) continue;
    std::istringstream in(b.text.substr(9));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string path;
      if (words >> path) listed.insert(path);
    }
  }
  std::set<std::string> present;
  for (const auto& e : fs::recursive_directory_iterator(kPackage)) {
    if (e.is_regular_file()) present.insert(fs::relative(e.path(), kPackage).string());
  }
  EXPECT_EQ(listed, present);
}

// The TE table: StrippedSize, the image base's distance before the TE header
// and where the header must lie modulo the section alignment (4), per
// machine, as the built TE images of both flavours have them; and every
// image has that section alignment.
TEST(PlatformDoc, TeTableIsTheBuild) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(readText(kPlatformDoc));
  std::string line;
  const std::regex row(R"(^\| (IA32|X64) \| (0x[0-9A-Fa-f]+) \| (0x[0-9A-Fa-f]+) \| ([0-9]+) \|$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) rows[m[1]] = {m[2], m[3], m[4]};
  }
  ASSERT_EQ(rows.size(), 2u);
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(std::string(f.arch) + " " + f.target);
    const zelkformat::te::Header h = zelkformat::readTeHeader(readBytes(f.te));
    const uint32_t base = zelkformat::teFileStartRva(h);
    EXPECT_EQ(rows[f.arch][0], zelkformat::hex(h.strippedSize, 0, zelkformat::HexCase::Lower));
    EXPECT_EQ(rows[f.arch][1], zelkformat::hex(base, 0, zelkformat::HexCase::Lower));
    EXPECT_EQ(rows[f.arch][2], std::to_string(base % 4));
    EXPECT_EQ(zelkformat::PeImage(readBytes(f.image)).sectionAlignment(), 4u) << f.image;
  }
}

// A case of the readers' own tests: a text and the problem found in it.
struct Fault {
  const char* name;
  const char* text;
  const char* problem;
};
std::string faultName(const ::testing::TestParamInfo<Fault>& info) { return info.param.name; }

// The rule reader itself: the lines a platform build refused, and others.
class RuleLeaf : public ::testing::TestWithParam<Fault> {};
TEST_P(RuleLeaf, FindsTheFault) { EXPECT_EQ(ruleLeafProblem(GetParam().text), GetParam().problem); }
INSTANTIATE_TEST_SUITE_P(
    Faults, RuleLeaf,
    ::testing::Values(
        Fault{"SecTeAsSectionType", "SEC_TE    |.sec", "SEC_TE is a file type, not a section type"},
        Fault{"SecTeAlignAuto", "TE SEC_TE Align = Auto |.sec", "Align = Auto on a SEC_TE file (GenFfs refuses it)"},
        Fault{"NoExtension", "PE32 PE32 Align = Auto", "no |.ext naming the binary"},
        Fault{"UnknownSectionType", "BINARY PE32 |.efi", "unknown section type BINARY"},
        Fault{"OddAlignment", "PE32 PE32 Align=48 |.efi", "alignment 48 is not one the platform takes"},
        Fault{"StrayWord", "PE32 PE32 Required |.efi", "unexpected Required"},
        Fault{"SecTeWithNumber", "TE SEC_TE Align = 32 |.sec", ""},
        Fault{"UiString", "UI STRING=\"$(MODULE_NAME)\" Optional", ""}),
    faultName);

// The reader itself: each fault a hand-edited DEC or INF commonly has is found.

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
    faultName);

TEST(DescriptionReader, GuidInitializerReadsTheStoredBytes) {
  std::optional<Guid> g = parseInitializer("{ 0x7D725C4F, 0x2A1D, 0x4ADC, { 0x8F, 0x21, 0x91, 0xE8, 0xAB, 0x9D, 0x93, 0x60 } }");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->text(), "7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360");
  EXPECT_FALSE(parseInitializer("{ 0x7D725C4F, 0x2A1D, 0x4ADC, { 0x8F, 0x21, 0x91, 0xE8, 0xAB, 0x9D, 0x93 } }"));
}

}  // namespace
