// zelk: runs the ZelkLumPei module image in an emulated PEI phase, and judges,
// builds and explains what it reads and shows.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "host/zelk/Commands.h"
#include "host/zelk/ToolSupport.h"

namespace {

// The first argument that is neither an option nor an option's value.
const char* firstWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--image" || a == "--map") {
      ++i;
    } else if (!a.empty() && a[0] != '-') {
      return argv[i];
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "zelk: the ZelkLumPei module image in an emulated PEI phase.\n"
      "Runs the real IA-32 or X64 image (dispatch, then members called through the installed ZelkServicePpi),\n"
      "judges output-block dumps as the module would, builds blocks from descriptions and explains fatal codes.",
      "zelk"};
  app.require_subcommand(1);
  app.fallthrough();
  zelktool::GlobalOptions& global = zelktool::globalOptions();
  app.add_option("--image", global.image,
                 "the module image, IA-32 or X64 as its machine says (default: ZelkLumPei.efi next to this executable)");
  app.add_option("--map", global.map, "the image's linker map (default: the image's path with .map)");

  zelktool::registerDemoCommand(app);
  zelktool::registerInspectCommand(app);
  zelktool::registerCallCommand(app);
  zelktool::registerPackCommand(app);
  zelktool::registerCodeCommand(app);
  zelktool::registerFirmwareCommands(app);
  zelktool::registerTeCommand(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return zelktool::kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return zelktool::kExitOk;
  } catch (const CLI::ParseError& e) {
    if (app.get_subcommands().empty()) {
      if (const char* word = firstWord(argc, argv)) {
        std::string names;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
          names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        std::cerr << "zelk: no command \"" << word << "\"; the commands are " << names << " (see zelk --help)\n";
        return zelktool::kExitUsage;
      }
    }
    std::cerr << "zelk: " << e.what() << " (see zelk --help)\n";
    return zelktool::kExitUsage;
  } catch (const zelktool::ToolError& e) {
    std::cout.flush();
    std::cerr << "zelk: " << e.what() << "\n";
    return e.status();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "zelk: " << e.what() << "\n";
    return zelktool::kExitProblems;
  }
  return zelktool::exitStatus();
}
