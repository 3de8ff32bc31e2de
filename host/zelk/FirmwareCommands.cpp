// zelk ffs and zelk fv: packaging a PEIM for a platform's firmware volume.
//
//   zelk ffs IMAGE -o FILE [--guid GUID] [--name NAME] [--depex-ppi GUID]...
//   zelk fv list FIRMWARE      (exit 1 when anything in it is damaged)
//   zelk fv insert FIRMWARE FILE... -o OUT [--volume N] [--apriori]
//
// Firmware files are untrusted input: every problem ends the command with a
// message and no output file (the output is written to a temporary file
// beside it and renamed only when complete).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/format/PeImage.h"
#include "host/fv/Ffs.h"
#include "host/fv/Fv.h"
#include "host/fv/FvInsert.h"
#include "host/fv/FvQueries.h"
#include "host/zelk/Commands.h"
#include "host/zelk/MessageText.h"
#include "host/zelk/OutputFile.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

using zelkfw::FormatError;
using zelkfw::Guid;

// Being noreturn lets the catch blocks below end with this call, with no path that goes on to use
// a result that was never filled.
[[noreturn]] void problem(const std::string& message) { throw ToolError(kExitProblems, message); }

Guid parseGuidOption(const std::string& text, const char* option) {
  std::optional<Guid> g = Guid::parse(text);
  if (!g) {
    usageError(std::string(option) + ": \"" + shortened(text) + "\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  }
  return *g;
}

// Text already at or beyond the width is returned whole, with no space added, so a long value
// shifts the later columns instead of being cut. A four-character offset padded to 10 gains six
// spaces.
std::string pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// ---- zelk ffs -------------------------------------------------------------------

struct FfsArgs {
  std::string image;
  std::string output;
  // Empty selects the module's own file GUID.
  std::string guid;
  // Empty selects the image's file name without its extension.
  std::string name;
  std::vector<std::string> depexPpis;
};

void runFfs(const FfsArgs& a) {
  zelkfw::PeimFileOptions options;
  options.name = a.guid.empty() ? zelkfw::kZelkLumPeiFileGuid : parseGuidOption(a.guid, "--guid");
  options.uiName = a.name.empty() ? std::filesystem::path(a.image).stem().string() : a.name;
  for (const std::string& ppi : a.depexPpis) options.depexPpis.push_back(parseGuidOption(ppi, "--depex-ppi"));
  for (char c : options.uiName) {
    if (c < 0x20 || c >= 0x7F) usageError("--name: only printable ASCII characters");
  }
  Bytes input = readInput(a.image);
  Bytes file;
  try {
    zelkformat::PeImage image(input);
    file = zelkfw::buildPeimFile(image, options);
  } catch (const zelkformat::PeError& e) {
    problem(a.image + ": not a usable PE32, PE32+ or TE image: " + e.what());
  } catch (const FormatError& e) {
    problem(a.image + ": " + e.what());
  }
  writeOutputFile(a.output, file);
  zelkfw::FileHeader h = zelkfw::readFileHeader(zelkfw::View(file), 0, false);
  reportStream(a.output) << "wrote " << shownPath(a.output) << ": PEIM " << options.uiName << " "
                         << options.name.text() << ", " << file.size() << " bytes, data alignment "
                         << zelkfw::fileDataAlignment(h.attributes) << ", depex "
                         << zelkfw::describeDepex(zelkfw::View(zelkfw::depexForPpis(options.depexPpis))) << "\n";
}

// ---- zelk fv list ---------------------------------------------------------------

void listSections(const std::vector<zelkfw::Section>& sections, const std::string& indent) {
  // Prints depth first. A plain section without note or fault gets no line of its own, but its
  // children are still visited, two spaces further in.
  for (const zelkfw::Section& s : sections) {
    std::string line;
    if (s.volume) {
      line = "FV_IMAGE section at " + hex(s.offset) + ": volume " + std::to_string(s.volume->index);
    } else if (s.lzma) {
      // The header's size counts the bytes before the data as well, so they are subtracted: a size
      // of 0x1018 with data at 0x18 is shown as 0x1000 bytes.
      line = "LZMA section at " + hex(s.offset) + ": " + hex(s.header.size - s.dataOffset) + " bytes, expand to " +
             hex(s.lzma->uncompressedSize);
    } else if (s.encapsulates) {
      line = zelkfw::sectionTypeName(s.header.type) + " section at " + hex(s.offset) +
             (s.guid ? " (" + s.guid->text() + ")" : "");
    } else if (!s.note.empty()) {
      line = zelkfw::sectionTypeName(s.header.type) + " section at " + hex(s.offset) + ": " + s.note;
    }
    // A damaged section that none of the cases above described still needs a heading, or the
    // damage line below would seem to belong to the section before it.
    if (line.empty() && s.fault) line = zelkfw::sectionTypeName(s.header.type) + " section at " + hex(s.offset);
    if (!line.empty()) std::cout << indent << line << "\n";
    if (!s.children.empty()) listSections(s.children, indent + "  ");
    if (s.fault) std::cout << indent << "  damaged: " << s.fault->what << "\n";
  }
}

// The names an a priori file lists, in dispatch order, each with the file
// of that name in the volume (its offset and name) when there is one.
void listApriori(const zelkfw::FileNames& files, const zelkfw::AprioriList& list) {
  std::cout << "      lists " << list.names.size() << (list.names.size() == 1 ? " file" : " files")
            << (list.trailingBytes ? " and " + std::to_string(list.trailingBytes) + " bytes more (a damaged list)" : "")
            << ", dispatched first in this order:\n";
  for (size_t i = 0; i < list.names.size(); ++i) {
    const zelkfw::Guid& name = list.names[i];
    const zelkfw::File* f = files.find(name);
    std::string file = f == nullptr ? "no such file in this volume"
                                    : "the file at " + hex(f->offset) + (f->uiName.empty() ? "" : ", " + f->uiName);
    std::cout << "        " << (i + 1) << ". " << name.text() << "  " << file << "\n";
  }
}

// True when a section of the list, or of a list inside it, has this type.
bool holdsSection(const std::vector<zelkfw::Section>& sections, uint8_t type) {
  // Searches depth first and stops at the first hit, so a section nested inside an encapsulating
  // one counts as well. An empty list gives false.
  for (const zelkfw::Section& s : sections) {
    if (s.header.type == type || holdsSection(s.children, type)) return true;
  }
  return false;
}

void runList(const std::string& path) {
  Bytes bytes = readInput(path);
  std::unique_ptr<zelkfw::Firmware> fw;
  try {
    fw = std::make_unique<zelkfw::Firmware>(std::move(bytes));
  } catch (const FormatError& e) {
    problem(path + ": " + e.what());
  }
  for (const zelkfw::Volume* v : fw->volumes()) {
    if (v->fault && !v->walkEnded) {  // its header
      std::cout << "Volume " << v->index << " at " << v->where << ": damaged: " << v->fault->what << "; not walked\n";
      continue;
    }
    std::cout << "Volume " << v->index << " at " << v->where << ": " << hex(v->length()) << " bytes";
    if (v->name) {
      std::cout << ", name " << v->name->text();
    } else {
      // No extended header: the volume goes by its file system.
      std::string known = zelkfw::fileSystemName(v->fileSystem);
      std::cout << ", file system " << v->fileSystem.text() << (known.empty() ? "" : " (" + known + ")")
                << ", no extended header";
    }
    std::cout << ", erase polarity " << (v->erasePolarity() ? 1 : 0) << ", alignment " << hex(v->alignment()) << "\n";
    if (!v->fileSystemKnown) {
      std::cout << "  file system " << v->fileSystem.text() << " (not a firmware file system; files not shown)\n";
      continue;
    }
    std::cout << "  " << v->files.size() << (v->files.size() == 1 ? " file" : " files");
    if (v->walkEnded) {
      std::cout << ", the walk ended at the damaged file at " << hex(*v->walkEnded) << " (the rest not walked)";
    } else {
      std::cout << ", free space " << hex(v->length() - v->freeOffset) << " bytes from " << hex(v->freeOffset)
                << (v->freeErased ? "" : " (not all erased)");
    }
    if (v->countFiles(zelkfw::ffs::kTypePeim) > 0) {
      try {
        const uint64_t base = zelkfw::executionBase(*v);
        std::cout << ", executes at " << hex(base);
      } catch (const FormatError& e) {
        std::cout << ", execution address unknown (" << e.what() << ")";
      }
    }
    std::cout << "\n";
    std::cout << "  " << pad("OFFSET", 10) << pad("SIZE", 10) << pad("TYPE", 23) << pad("GUID", 38) << "NAME\n";
    const zelkfw::FileNames names = zelkfw::fileNames(*v);
    std::map<const zelkfw::File*, const zelkfw::File*> repeats;  // a file, and the earlier one of its name
    for (const zelkfw::FileNames::Repeat& r : names.repeats) {
      repeats[r.file] = r.first;
      std::cerr << "zelk: warning: volume " << v->index << ": the files at " << hex(r.first->offset) << " and "
                << hex(r.file->offset) << " are both named " << r.file->header.name.text()
                << "; a dispatcher takes the first\n";
    }
    for (const zelkfw::File& f : v->files) {
      std::string flags;
      if (auto r = repeats.find(&f); r != repeats.end()) {
        flags += " [same name as the file at " + hex(r->second->offset) + "]";
      }
      if (!zelkfw::stateIsValid(f.header.state)) flags += " [" + zelkfw::stateName(f.header.state) + "]";
      if (!f.checksumsOk) flags += " [bad checksum]";
      if (f.damaged) flags += " [damaged]";
      if (holdsSection(f.sections, zelkfw::ffs::kSectionTe)) flags += " [TE]";
      uint32_t alignment = zelkfw::fileDataAlignment(f.header.attributes);
      if (f.dataMisaligned) {
        flags += " [data at " + hex(f.offset + f.header.headerSize) + " not aligned to " + hex(alignment) + "]";
        std::cerr << "zelk: warning: volume " << v->index << ": the data of file " << f.header.name.text() << " at "
                  << hex(f.offset) << " starts at " << hex(f.offset + f.header.headerSize)
                  << ", not aligned to the " << hex(alignment) << " bytes its attributes ask for\n";
      }
      std::string name = f.uiName.empty() ? zelkfw::specialFileName(f.header.name) : f.uiName;
      std::cout << "  " << pad(hex(f.offset), 10) << pad(hex(f.header.size), 10)
                << pad(zelkfw::fileTypeName(f.header.type), 23) << pad(f.header.name.text(), 38) << name << flags
                << "\n";
      listSections(f.sections, "      ");
      if (f.fault) std::cout << "      damaged: " << f.fault->what << "\n";
      if (std::optional<zelkfw::AprioriList> list = zelkfw::aprioriList(f)) listApriori(names, *list);
    }
    if (v->fault) std::cout << "  " << pad(hex(v->fault->offset), 10) << "damaged: " << v->fault->what << "\n";
  }
  for (const zelkfw::RejectedVolume& r : fw->rejected()) {
    std::cout << "Damaged volume at " << r.where << ": " << r.reason << "; not listed\n";
  }
  // The faults as the walk met them, then the volume headers skipped.
  std::string problems = fw->faultText();
  if (!fw->rejected().empty()) {
    size_t n = fw->rejected().size();
    problems += (problems.empty() ? "" : "; ") + std::to_string(n) + (n == 1 ? " damaged volume" : " damaged volumes") +
                " not listed: " + fw->rejectedText();
  }
  if (!problems.empty()) problem(path + ": " + problems);
}

// ---- zelk fv insert -------------------------------------------------------------

struct InsertArgs {
  std::string firmware;
  std::vector<std::string> files;
  std::string output;
  std::string volume;  // empty: the one holding PEIMs
  bool apriori = false;
};

void runInsert(const InsertArgs& a) {
  std::optional<uint64_t> volume;
  if (!a.volume.empty()) {
    volume = parseNumber(a.volume, INT32_MAX);
    if (!volume) {
      usageError("--volume: expected a volume's index as fv list shows it (0, 1, ...), got \"" + shortened(a.volume) +
                 "\"");
    }
  }
  Bytes bytes = readInput(a.firmware);
  std::vector<zelkfw::InputFile> inputs;
  for (const std::string& path : a.files) inputs.push_back({path, readInput(path)});
  zelkfw::InsertResult result;
  try {
    zelkfw::Firmware fw(std::move(bytes));
    zelkfw::InsertOptions options;
    if (volume) options.volume = static_cast<int>(*volume);
    options.apriori = a.apriori;
    result = zelkfw::insertPeims(fw, inputs, options);
  } catch (const FormatError& e) {
    problem(a.firmware + ": " + e.what());
  }
  writeOutputFile(a.output, result.image);
  std::ostream& report = reportStream(a.output);
  report << "volume " << result.volume << " executes at " << hex(result.executionBase) << "\n";
  for (const zelkfw::PlacedFile& p : result.placed) {
    report << "  " << p.label << ": " << p.name.text() << (p.uiName.empty() ? "" : " " + p.uiName)
           << " at offset " << hex(p.offset);
    if (p.padBefore) report << " after a pad file of " << hex(p.padBefore) << " bytes";
    report << ", image at " << hex(p.imageAddress) << "\n";
  }
  if (result.apriori) {
    const auto& ap = *result.apriori;
    report << "  PEI a priori file at offset " << hex(ap.offset);
    if (ap.padBefore) report << " after a pad file of " << hex(ap.padBefore) << " bytes";
    report << ", listing " << ap.names.size() << (ap.names.size() == 1 ? " file" : " files") << "; "
           << (ap.replaced ? "the old one at " + hex(*ap.replaced) + " is now a pad file" : "the volume had none") << "\n";
  }
  report << "  free space " << hex(result.freeBefore) << " -> " << hex(result.freeAfter) << " bytes\n";
  for (const auto& r : result.recompressed) {
    report << "LZMA section recompressed: " << hex(r.oldSize) << " -> " << hex(r.newSize) << " bytes (expands to "
           << hex(r.expandedSize) << ")\n";
  }
  report << "wrote " << shownPath(a.output) << "\n";
}

}  // namespace

void registerFirmwareCommands(CLI::App& app) {
  auto ffsArgs = std::make_shared<FfsArgs>();
  CLI::App* ffs = app.add_subcommand("ffs", "Wrap a PE32 or TE image as a PEIM firmware file");
  ffs->add_option("image", ffsArgs->image, "the PE32 or TE image")->required();
  ffs->add_option("-o,--output", ffsArgs->output, "the firmware file to write")->required();
  ffs->add_option("--guid", ffsArgs->guid,
                  "the file's name GUID (default: the module's " + zelkfw::kZelkLumPeiFileGuid.text() + ")");
  ffs->add_option("--name", ffsArgs->name, "the name in the user-interface section (default: the image's file name)");
  ffs->add_option("--depex-ppi", ffsArgs->depexPpis,
                  "dispatch only once this PPI is installed (repeatable: all of them; default: TRUE)");
  ffs->callback([ffsArgs] { runFfs(*ffsArgs); });

  CLI::App* fv = app.add_subcommand("fv", "Firmware volumes of a platform image");
  fv->require_subcommand(1);
  auto listPath = std::make_shared<std::string>();
  CLI::App* list = fv->add_subcommand("list", "Show the volumes, also those inside sections, and their files");
  list->add_option("firmware", *listPath, "the platform image")->required();
  list->callback([listPath] { runList(*listPath); });

  auto insertArgs = std::make_shared<InsertArgs>();
  CLI::App* insert = fv->add_subcommand("insert", "Put PEIM files into the volume that holds the PEIMs");
  insert->add_option("firmware", insertArgs->firmware, "the platform image")->required();
  insert->add_option("files", insertArgs->files, "the PEIM firmware files")->required();
  insert->add_option("-o,--output", insertArgs->output, "the platform image to write")->required();
  insert->add_option("--volume", insertArgs->volume, "the volume's index as fv list shows it (default: the one holding PEIMs)")
      ->type_name("N");
  insert->add_flag("--apriori", insertArgs->apriori,
                   "also list the files, in this order, in the volume's PEI a priori file, so that they are "
                   "dispatched first, before memory is installed");
  insert->callback([insertArgs] { runInsert(*insertArgs); });
}

}  // namespace zelktool
