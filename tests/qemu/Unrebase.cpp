// zelk_qemu_unrebase PLATFORM FILE OUT
//
// Writes OUT: PLATFORM (an image into which `zelk fv insert` put FILE) with
// that file's bytes in the PEIM volume put back as FILE holds them, its
// image not prepared for the address where the volume holds it; only the
// checksum and the state follow the volume. The boot of OUT shows what a
// PEI Foundation does with a module that executes in place at the wrong
// address.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "host/fv/Ffs.h"
#include "host/fv/Fv.h"
#include "host/fv/FvQueries.h"
#include "host/fv/FvRebuild.h"

namespace {

zelkfw::Bytes readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw zelkfw::FormatError(std::string("cannot read ") + path);
  return zelkfw::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zelk_qemu_unrebase PLATFORM FILE OUT\n";
    return 2;
  }
  try {
    zelkfw::Firmware fw(readAll(argv[1]));
    zelkfw::Bytes file = readAll(argv[2]);
    const zelkfw::FileHeader header = zelkfw::readFileHeader(zelkfw::View(file), 0, false);
    const zelkfw::Volume& v = zelkfw::peimVolume(fw, std::nullopt);
    auto it = std::find_if(v.files.begin(), v.files.end(), [&](const zelkfw::File& f) {
      return f.header.name == header.name && zelkfw::stateIsValid(f.header.state);
    });
    if (it == v.files.end() || it->header.size != file.size()) {
      throw zelkfw::FormatError("volume " + std::to_string(v.index) + " holds no file " + header.name.text() +
                                " of " + std::to_string(file.size()) + " bytes");
    }
    zelkfw::finishFile(file, header, v.erasePolarity());
    zelkfw::Bytes bytes(v.bytes.span().begin(), v.bytes.span().end());
    std::copy(file.begin(), file.end(), bytes.begin() + it->offset);
    zelkfw::Bytes image = zelkfw::replaceVolume(fw, v, bytes);
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) throw zelkfw::FormatError(std::string("cannot write ") + argv[3]);
    std::cout << "zelk_qemu_unrebase: file " << header.name.text() << " at offset 0x" << std::hex << it->offset
              << " of volume " << std::dec << v.index << " put back unprepared\n";
  } catch (const zelkfw::FormatError& e) {
    std::cerr << "zelk_qemu_unrebase: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
