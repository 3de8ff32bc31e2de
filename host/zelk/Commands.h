// The zelk tool's commands; each family registers its subcommands on the app.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace zelktool {

void registerDemoCommand(CLI::App& app);
void registerInspectCommand(CLI::App& app);
void registerCallCommand(CLI::App& app);
void registerPackCommand(CLI::App& app);
void registerCodeCommand(CLI::App& app);
// ffs and fv: packaging the module for a platform's firmware volume.
void registerFirmwareCommands(CLI::App& app);
// te: the TE form of an image.
void registerTeCommand(CLI::App& app);
// zelk strip: the image of a debug link without its DWARF sections.
void registerStripCommand(CLI::App& app);

// Options of the whole tool, set on the command line before any command runs.
struct GlobalOptions {
  std::string image;  // --image: the module image; empty: next to the executable
  std::string map;    // --map: its linker map; empty: the image's path with .map
  bool x64 = false;   // demo --x64: the X64 image next to the executable unless --image names one
};
GlobalOptions& globalOptions();

// The exit status that the command which ran asks for (0 unless set).
void setExitStatus(int status);
int exitStatus();

}  // namespace zelktool
