// What a volume read by Firmware holds: its files by name, its a priori
// list, its PE32 and TE images, where they execute, and the volume that
// holds the PEIMs. Every answer points into the Firmware it was read from.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/fv/Fv.h"

namespace zelkfw {

// "<name GUID> (<user-interface name>)", the file as messages name it.
std::string fileLabel(const File& file);

// The valid files of a volume by name, those of a type whose name GUID names
// no file aside (pad files all carry the all-ones name): the first file of
// each name, as a dispatcher finds it, and every later one that repeats a
// name (a name is meant to be the volume's once: a PEI Foundation reads only
// the first PEI a priori file).
struct FileNames {
  std::map<std::array<uint8_t, 16>, const File*> first;
  struct Repeat {
    const File* file;
    const File* first;  // the earlier file of its name
  };
  std::vector<Repeat> repeats;
  // The first valid file of the name, or nullptr.
  const File* find(const Guid& name) const;
};
FileNames fileNames(const Volume& volume);

// What an a priori file (PEI or DXE: the files the dispatcher takes first,
// in this order) lists: the body of its RAW section, 16 bytes a file name.
struct AprioriList {
  const Section* section = nullptr;  // the RAW section of the list
  std::vector<Guid> names;
  uint64_t trailingBytes = 0;  // after the last whole name: a damaged list
};
// nullopt for a file that is not a valid a priori file or has no RAW section.
std::optional<AprioriList> aprioriList(const File& file);
// The volume's valid PEI a priori file (the first, as a dispatcher finds
// it), or nullptr.
const File* peiAprioriFile(const Volume& volume);

// Where the body of a PE32 or TE section expects to lie in memory: the PE32
// image base, or for a TE image the base less the stripped header bytes.
// nullopt for a body that is neither.
std::optional<uint64_t> expectedImageAddress(View body, uint8_t sectionType);

// The machine field of the PE32 or TE image that is the body of a section;
// nullopt for a body that is neither.
std::optional<uint16_t> imageMachine(View body, uint8_t sectionType);
// "IA-32 (0x14C)", "AArch64 (0xAA64)", "machine 0x1234".
std::string machineName(uint16_t machine);

// A PE32 or TE image of a valid file of a volume.
struct VolumeImage {
  const File* file = nullptr;
  uint8_t sectionType = 0;
  uint64_t offset = 0;  // of the image in the volume
  std::optional<uint64_t> address;  // where it expects to lie (expectedImageAddress)
  std::optional<uint16_t> machine;
  unsigned addressBits = 64;  // 32 for a PE32 (not PE32+) image or a 32-bit machine's TE image
};
std::vector<VolumeImage> volumeImages(const Volume& volume);

// The address at which the volume's files execute, derived from the image
// bases of the PE32 and TE images it holds and their offsets. Throws
// FormatError when no image gives it, the images disagree, or an image gives
// no sane address: based below its own offset (never prepared for an
// address), or putting the volume's end past 4 GiB (a 32-bit image) or past
// the top of the address space.
uint64_t executionBase(const Volume& volume);

// The single volume holding PEIMs, or the one the caller names by index.
// Throws FormatError.
const Volume& peimVolume(const Firmware& firmware, std::optional<int> index);

}  // namespace zelkfw
