// zelk te IMAGE -o FILE [--section FILE]: the TE image of a PE32 image that
// is ready to execute in place, and with --section also the TE section
// (EFI_SECTION_TE, type 0x12) around it, as a platform build takes a prebuilt
// section. A PE32 image that TE cannot express, or whose TE image the
// tool's reader would refuse, ends the command with the reason and no output
// file; the two files are written together or not at all.
//
// zelk strip LINKED -o IMAGE [--symbols FILE]: the image of a debug link
// without its DWARF sections, every other byte in place, and with --symbols
// the linked file as the symbols file, both given stamps made from the
// image's contents (host/format/DebugStrip.h), both written or neither.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/format/DebugStrip.h"
#include "host/format/PeImage.h"
#include "host/format/TeImage.h"
#include "host/fv/Ffs.h"
#include "host/zelk/Commands.h"
#include "host/zelk/OutputFile.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {
namespace {

struct TeArgs {
  std::string image;
  std::string output;
  std::string section;
};

void runTe(const TeArgs& a) {
  Bytes input = readInput(a.image);
  std::vector<uint8_t> te;
  try {
    zelkformat::PeImage image(input);
    te = zelkformat::convertToTe(image);
    // Nothing zelk ffs would refuse: a TE image records no alignment, so
    // one the PE32 image states but cannot keep is refused here.
    if (std::optional<std::string> why = zelkfw::executeInPlaceFault(image)) throw zelkformat::TeError(*why);
  } catch (const zelkformat::PeError& e) {
    throw ToolError(kExitProblems, a.image + ": not a usable PE32 or PE32+ image: " + e.what());
  } catch (const zelkformat::TeError& e) {
    throw ToolError(kExitProblems, a.image + ": cannot be made a TE image: " + e.what());
  }
  // Both files or neither: the section is renamed into place first, the
  // TE image after it.
  std::vector<uint8_t> section;
  std::vector<OutputBytes> outputs;
  if (!a.section.empty()) {
    section = zelkfw::buildSection(zelkfw::ffs::kSectionTe, te);
    outputs.push_back({a.section, section});
  }
  outputs.push_back({a.output, te});
  writeOutputFiles(outputs);
  std::ostream& report = reportStream(outputs);
  if (!a.section.empty()) {
    report << "wrote " << shownPath(a.section) << ": TE section, " << section.size() << " bytes\n";
  }
  const zelkformat::te::Header h = zelkformat::readTeHeader(te);
  report << "wrote " << shownPath(a.output) << ": TE image, " << te.size() << " bytes (PE32 " << input.size()
            << " bytes), StrippedSize " << hex(h.strippedSize) << ", " << int{h.numberOfSections}
            << " sections, TE header at " << hex(zelkformat::teFileStartRva(h)) << " from ImageBase\n";
}

struct StripArgs {
  std::string linked;
  std::string output;
  std::string symbols;
};

void runStrip(const StripArgs& a) {
  Bytes input = readInput(a.linked);
  std::vector<uint8_t> image;
  try {
    image = zelkformat::withoutDebugSections(zelkformat::PeImage(input));
    if (!a.symbols.empty()) zelkformat::stampFromContents(image, input);
  } catch (const zelkformat::PeError& e) {
    throw ToolError(kExitProblems, a.linked + ": " + e.what());
  }
  std::vector<OutputBytes> outputs{{a.output, image}};
  if (!a.symbols.empty()) outputs.push_back({a.symbols, input});
  writeOutputFiles(outputs);
  std::ostream& report = reportStream(outputs);
  report << "wrote " << shownPath(a.output) << ": " << image.size() << " bytes (" << input.size()
         << " with the debug sections)\n";
  if (!a.symbols.empty()) {
    report << "wrote " << shownPath(a.symbols) << ": the symbols file, with the image's stamps\n";
  }
}

}  // namespace

void registerStripCommand(CLI::App& app) {
  auto args = std::make_shared<StripArgs>();
  CLI::App* strip = app.add_subcommand("strip", "Write the image of a debug link without its DWARF sections");
  strip->add_option("linked", args->linked, "the image with its .debug_* sections, as the debug link wrote it")->required();
  strip->add_option("-o,--output", args->output, "the image to write: every other byte where it was")->required();
  strip->add_option("--symbols", args->symbols,
                    "also write the linked file as the symbols file; both then get stamps (COFF and debug entry "
                    "TimeDateStamp, CodeView GUID) made from the image's contents");
  strip->callback([args] { runStrip(*args); });
}

void registerTeCommand(CLI::App& app) {
  auto args = std::make_shared<TeArgs>();
  CLI::App* te = app.add_subcommand("te", "Convert a PE32 image that executes in place into a TE image");
  te->add_option("image", args->image, "the PE32 image")->required();
  te->add_option("-o,--output", args->output, "the TE image to write")->required();
  te->add_option("--section", args->section, "also write the TE section that holds the image");
  te->callback([args] { runTe(*args); });
}

}  // namespace zelktool
