// zelk: runs the ZelkLumPei module image in an emulated PEI phase, and judges,
// builds and explains what it reads and shows.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "host/zelk/Commands.h"
#include "host/zelk/MessageText.h"
#include "host/zelk/OutputFile.h"
#include "host/zelk/ToolSupport.h"
#include "host/zelk/Version.h"

namespace {

// zelk --help lists each command on one line; its paragraph stays in
// zelk COMMAND --help.
struct Summary {
  const char* command;
  const char* line;
};
constexpr Summary kSummaries[] = {
    {"demo", "Run the image on the sample block and call all 22 members"},
    {"inspect", "Judge an output-block dump the way the module reads it"},
    {"call", "Call one member of the real image on a dump"},
    {"pack", "Build an output block from a JSON description"},
    {"code", "Explain a fatal code, or a value from the POST display"},
    {"ffs", "Wrap a PE32, PE32+ or TE image as a PEIM firmware file"},
    {"fv", "Firmware volumes of a platform image: list, insert"},
};

class OneLineFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::string line;
    for (const Summary& s : kSummaries) {
      if (sub->get_name() == s.command) line = s.line;
    }
    if (line.empty()) {
      // A command without a summary here: its description up to the first line or sentence end.
      line = sub->get_description();
      line = line.substr(0, std::min(line.find('\n'), line.find(". ")));
    }
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), line, get_column_width());
    return out.str();
  }
};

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

// zelk [--image PATH] [--map PATH] --version: before any command word.
// Sets the global options it passes.
bool versionAsked(int argc, char** argv, zelktool::GlobalOptions& global) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") return true;
    if ((a == "--image" || a == "--map") && i + 1 < argc) {
      (a == "--image" ? global.image : global.map) = argv[++i];
    } else if (a.rfind("--image=", 0) == 0) {
      global.image = a.substr(8);
    } else if (a.rfind("--map=", 0) == 0) {
      global.map = a.substr(6);
    } else if (a.empty() || a[0] != '-') {
      return false;
    }
  }
  return false;
}

// Everything the command printed reaches standard output, or the run fails:
// a full disk, a closed pipe or /dev/full loses the report (or the block of
// pack -o -), which exit status 0 would hide.
int finishStandardOutput(int status) {
  errno = 0;
  std::cout.flush();  // a failure here leaves its reason in errno
  bool failed = !std::cout.good();
  int error = failed ? errno : 0;
  if (std::fflush(stdout) != 0) {
    failed = true;
    error = errno;
  }
  failed = failed || std::ferror(stdout) != 0;
  // Closing is the last chance a write of buffered bytes reports its error;
  // a standard output closed from the start, with nothing written, is no error.
  if (std::fclose(stdout) != 0 && errno != EBADF) {
    failed = true;
    error = error != 0 ? error : errno;
  }
  if (!failed) return status;
  std::cerr << "zelk: cannot write standard output" << (error != 0 ? std::string(": ") + std::strerror(error) : "")
            << "\n";
  return zelktool::kExitUsage;
}

int run(int argc, char** argv) {
  if (versionAsked(argc, argv, zelktool::globalOptions())) {
    std::cout << zelktool::versionText();
    return zelktool::kExitOk;
  }
  CLI::App app{
      "zelk: the ZelkLumPei module image in an emulated PEI phase.\n"
      "Runs the real IA-32 or X64 image (dispatch, then members called through the installed ZelkServicePpi),\n"
      "judges output-block dumps as the module would, builds blocks from descriptions and explains fatal codes.",
      "zelk"};
  app.require_subcommand(1);
  app.fallthrough();
  app.formatter(std::make_shared<OneLineFormatter>());
  // Answered before the command line is parsed (see versionAsked); here for --help.
  app.add_flag("--version")->description("the tool's version and the build identity of the module image, then exit");
  zelktool::GlobalOptions& global = zelktool::globalOptions();
  app.add_option("--image", global.image,
                 "the module image, IA-32 or X64 as its machine says (default: ZelkLumPei.efi next to this executable, "
                 "else in ../share/zelk from it)");
  app.add_option("--map", global.map, "the image's linker map (default: the image's path with .map)");

  zelktool::registerDemoCommand(app);
  zelktool::registerInspectCommand(app);
  zelktool::registerCallCommand(app);
  zelktool::registerPackCommand(app);
  zelktool::registerCodeCommand(app);
  zelktool::registerFirmwareCommands(app);
  zelktool::registerTeCommand(app);
  zelktool::registerStripCommand(app);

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
        std::cerr << "zelk: no command \"" << zelktool::shortened(word) << "\"; the commands are " << names << " (see zelk --help)\n";
        return zelktool::kExitUsage;
      }
    }
    // The library repeats what it was given: a long argument is cut short.
    std::cerr << "zelk: " << zelktool::withLongWordsShortened(e.what()) << " (see zelk --help)\n";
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

}  // namespace

int main(int argc, char** argv) {
  zelktool::prepareOutputSignals();
  return finishStandardOutput(run(argc, argv));
}
