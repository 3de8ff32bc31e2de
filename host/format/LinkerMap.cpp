#include "host/format/LinkerMap.h"

#include <fstream>
#include <sstream>

#include "host/format/Hex.h"

namespace zelkformat {
namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "SSSS:OOOOOOOO"
std::optional<std::pair<uint16_t, uint32_t>> parseAddress(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto sec = zelkformat::parseHexDigits(s.substr(0, colon), 4);
  const auto off = zelkformat::parseHexDigits(s.substr(colon + 1), 8);
  if (!sec || !off) return std::nullopt;
  return std::pair<uint16_t, uint32_t>{static_cast<uint16_t>(*sec), static_cast<uint32_t>(*off)};
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

LinkerMap LinkerMap::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MapError("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw MapError("cannot read " + path);
  return parse(text.str());
}

LinkerMap LinkerMap::parse(std::string_view text) {
  enum class State { Header, Publics, Statics, Other } state = State::Header;
  LinkerMap map;
  bool haveBase = false;
  std::vector<std::pair<size_t, std::string_view>> pending;  // symbol lines before the base is known
  auto addSymbol = [&](size_t lineNo, std::string_view line, bool isStatic) {
    const auto fields = split(line);
    const auto where = fields.size() >= 3 ? parseAddress(fields[0]) : std::nullopt;
    const auto value = fields.size() >= 3 ? zelkformat::parseHexDigits(fields[2], 16) : std::nullopt;
    if (!where || !value) {
      throw MapError("line " + std::to_string(lineNo) + ": malformed symbol line: " + std::string(line));
    }
    MapSymbol sym;
    sym.name = std::string(fields[1]);
    sym.section = where->first;
    sym.offset = where->second;
    sym.rva = static_cast<uint32_t>(*value - map.preferredBase_);
    if (fields.size() > 3) {
      const auto from = static_cast<size_t>(fields[3].data() - line.data());
      sym.object = std::string(trim(line.substr(from)));
    }
    sym.isStatic = isStatic;
    map.symbols_.push_back(std::move(sym));
  };

  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view raw = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
    const std::string_view line = trim(raw);
    if (line.empty()) continue;

    static constexpr std::string_view kBase = "Preferred load address is ";
    static constexpr std::string_view kEntry = "entry point at ";
    if (startsWith(line, kBase)) {
      const auto v = zelkformat::parseHexDigits(trim(line.substr(kBase.size())), 16);
      if (!v) throw MapError("line " + std::to_string(lineNo) + ": malformed preferred load address");
      map.preferredBase_ = *v;
      haveBase = true;
    } else if (startsWith(line, "Address") && line.find("Publics by Value") != std::string_view::npos) {
      state = State::Publics;
    } else if (startsWith(line, kEntry)) {
      map.entry_ = parseAddress(trim(line.substr(kEntry.size())));
      if (!map.entry_) throw MapError("line " + std::to_string(lineNo) + ": malformed entry point");
      state = State::Other;
    } else if (line == "Static symbols") {
      state = State::Statics;
    } else if (line == "Exports") {
      state = State::Other;
    } else if (state == State::Publics || state == State::Statics) {
      if (!haveBase) throw MapError("line " + std::to_string(lineNo) + ": symbols before the preferred load address");
      addSymbol(lineNo, line, state == State::Statics);
    }
  }
  if (!haveBase) throw MapError("no \"Preferred load address\" line");
  return map;
}

const MapSymbol* LinkerMap::findExact(std::string_view name) const {
  for (const auto& s : symbols_) {
    if (!s.isStatic && s.name == name) return &s;
  }
  const MapSymbol* local = nullptr;
  for (const auto& s : symbols_) {
    if (!s.isStatic || s.name != name) continue;
    if (local && local->rva != s.rva) {
      throw MapError("static symbol " + std::string(name) + " is defined at several addresses");
    }
    if (!local) local = &s;
  }
  return local;
}

const MapSymbol* LinkerMap::find(std::string_view name) const {
  if (const auto* s = findExact(name)) return s;
  return findExact("_" + std::string(name));
}

std::optional<uint32_t> LinkerMap::rva(std::string_view name) const {
  const auto* s = find(name);
  if (!s) return std::nullopt;
  return s->rva;
}

}  // namespace zelkformat
