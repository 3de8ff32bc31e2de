// The symbols of an image as lld-link's /MAP output lists them.
//
// The map gives "Publics by Value" and "Static symbols" as lines of
//   SSSS:OOOOOOOO   name   Rva+Base   Lib:Object
// after a header that holds "Preferred load address is X". A symbol's RVA is
// its Rva+Base minus that preferred load address.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelkformat {

// Thrown for map text that does not have the expected shape; what() names the line.
class MapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MapSymbol {
  std::string name;    // as the linker wrote it, e.g. "_DebugTrace"
  uint16_t section;    // 1-based section index, 0 for an absolute symbol
  uint32_t offset;     // offset in that section
  uint32_t rva;        // Rva+Base minus the preferred load address
  std::string object;  // Lib:Object column
  bool isStatic;       // listed under "Static symbols"
};

class LinkerMap {
 public:
  // Parses map text; throws MapError on a malformed symbol line or a missing
  // "Preferred load address" line.
  static LinkerMap parse(std::string_view text);
  // Reads and parses a map file; throws MapError when it cannot be read or parsed.
  static LinkerMap fromFile(const std::string& path);

  uint64_t preferredBase() const { return preferredBase_; }
  // "entry point at SSSS:OOOOOOOO" as {section, offset}, when the map has it.
  std::optional<std::pair<uint16_t, uint32_t>> entryPoint() const { return entry_; }
  const std::vector<MapSymbol>& symbols() const { return symbols_; }

  // The symbol `name`, or with a leading underscore added ("DebugTrace"
  // finds "_DebugTrace"). A public symbol wins over static ones; nullptr when
  // there is none. Throws MapError when only statics match and they disagree.
  const MapSymbol* find(std::string_view name) const;
  std::optional<uint32_t> rva(std::string_view name) const;

 private:
  const MapSymbol* findExact(std::string_view name) const;

  uint64_t preferredBase_ = 0;
  std::optional<std::pair<uint16_t, uint32_t>> entry_;
  std::vector<MapSymbol> symbols_;
};

}  // namespace zelkformat
