#include "tests/support/Harness.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>

namespace zelktest {

zelkemu::GuidBytes servicePpiGuid() { return zelkformat::toBytes(ZelkServicePpiGuid); }

std::string hex(uint64_t value) { return zelkformat::hexDigits(value); }

bool readPast4GiB(const CallResult& r) {
  constexpr std::string_view kRead = "read of unmapped memory at 0x";
  const size_t at = r.fault.find(kRead);
  if (r.outcome != Outcome::Fault || at == std::string::npos) return false;
  // The digits after 0x are parsed up to the first character that is not hexadecimal: 0x100000000
  // counts as past 4 GiB, 0xFFFFFFFF does not.
  return std::stoull(r.fault.substr(at + kRead.size()), nullptr, 16) >= (uint64_t{1} << 32);
}

Module::Module() : Module(Options{}) {}

Module::Module(Options options) {
  const zelkformat::PeImage& image = options.image ? *options.image
                                     : options.noHalt ? noHaltImage()
                                     : options.te     ? moduleTeImage()
                                                      : moduleImage();
  const zelkformat::LinkerMap& map = options.map ? *options.map : options.noHalt ? noHaltMap() : moduleMap();
  session_ = std::make_unique<zelkemu::ModuleSession>(
      image, map, zelkemu::ModuleSession::Options{options.debugPrint, 0, options.layout});
  if (options.dispatch) {
    CallResult entry = session_->dispatch();
    EXPECT_TRUE(entry.returned()) << entry.fault;
    EXPECT_EQ(entry.status, EFI_SUCCESS);
  }
}

uint64_t Module::useBlock(const zelkformat::Block& block, std::optional<uint64_t> address) {
  return useBlockBytes(block.bytes(), address);
}

uint64_t Module::useBlockBytes(const Bytes& bytes, std::optional<uint64_t> address) {
  session_->placeBlock(bytes, address.value_or(machine().layout().blockBase));
  session_->placeInfoHobList();
  return blockAddress();
}

uint64_t Module::useBlockEndingAtPage(const zelkformat::Block& block) {
  session_->placeBlockEndingAtPage(block.bytes());
  session_->placeInfoHobList();
  return blockAddress();
}

uint64_t Module::useHobList(const zelkformat::HobList& hobs) { return session_->placeHobList(hobs.bytes()); }

uint64_t Module::useHobListBytes(const Bytes& bytes, std::optional<uint64_t> address) {
  return session_->placeHobList(bytes, address);
}

CallResult Module::member(unsigned position, std::initializer_list<Arg> args, Budget budget) {
  CallResult result = session_->callMember(position, args, budget);
  expectIntact();
  return result;
}

CallResult Module::routine(std::string_view name, std::initializer_list<Arg> args, Budget budget,
                           uint32_t calleePops) {
  machine().clearLogs();
  budget.calleePops = calleePops;
  CallResult result = machine().callSymbol(name, args, budget);
  expectIntact();
  return result;
}

uint64_t Module::out(uint32_t size, uint8_t preset) { return session_->outputs().add(size, preset); }

std::vector<std::string> Module::texts() const {
  std::vector<std::string> out;
  for (const zelkemu::TraceLine& line : machine().traces()) {
    out.push_back(line.text);
  }
  return out;
}

void Module::expectIntact() const {
  for (const std::string& what : session_->damage()) ADD_FAILURE() << what;
}

std::vector<std::string> searchTrace(const Module& module, uint32_t group, uint32_t type, uint32_t instance,
                                     std::vector<uint64_t> entries, uint64_t found) {
  const Machine& m = module.machine();
  uint64_t info = module.hobAddress() + zelkemu::kInfoRecordOffset;
  std::vector<std::string> t = {
      "WylKivGetZelkEntryInstance " + hex(group) + " " + hex(type) + " " + hex(instance) + "\n",
      "WylKivGetZelkEntry " + hex(group) + " " + hex(type) + "\n",
      "ZelkInfoPtr " + hex(info) + " Supported 1 ZelkAddr " + hex(module.blockAddress()) + " ZelkSize " +
          hex(m.read32(info + 4)) + "\n",
      "WylKivGetZelkEntry " + hex(group) + " " + hex(type) + "\n",
      "ZELK Addr " + hex(module.blockAddress()) + "\n",
  };
  for (uint64_t e : entries) {
    t.push_back("Type found @0x" + hex(e) + "\n");
  }
  // The count is decimal, whereas the addresses and ids go through hex.
  t.push_back("Total  " + std::to_string(entries.size()) + " entries found\n");
  t.push_back("Instance found @0x" + hex(found) + "\n");
  return t;
}

std::vector<std::string> failedSearchTrace(const Module& module, uint32_t group, uint32_t type, uint32_t instance,
                                           std::vector<uint64_t> entries) {
  // The address 0 reaches only the last line, which is dropped at once; the count line before it
  // stays, also for 0 entries.
  std::vector<std::string> t = searchTrace(module, group, type, instance, entries, 0);
  t.pop_back();  // no "Instance found"
  if (entries.empty()) {
    t.push_back("ZelkEntry NOT found\n");
    t.push_back("No entry found\n");
  }
  return t;
}

zelkformat::Entry truncatedEntry(const zelkformat::Entry& entry, uint32_t length) {
  const Bytes& bytes = entry.bytes();
  if (length > bytes.size()) {
    throw std::invalid_argument("an entry cannot be truncated to more bytes than it has");
  }
  auto word = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  zelkformat::Entry out(word(offsetof(ZelkTypeHeader, GroupId)), word(offsetof(ZelkTypeHeader, DataTypeId)),
                     word(offsetof(ZelkTypeHeader, InstanceId)), length);
  // Only what follows the type header is copied: the new entry already has its header with the new
  // length, and copying the old one would bring back the old TypeSize. The length must cover at
  // least the header.
  constexpr uint32_t kHeader = sizeof(ZelkTypeHeader);
  out.put(kHeader, std::span<const uint8_t>(bytes.data() + kHeader, length - kHeader));
  return out;
}

zelkformat::Entry patternedEntry(zelkformat::Entry entry) {
  // The cast wraps every 256 bytes, so offset 0x130 holds 0x30 again.
  for (uint32_t offset = ZELK_PAYLOAD_OFFSET; offset < entry.length(); ++offset) {
    entry.u8(offset, static_cast<uint8_t>(offset));
  }
  return entry;
}

zelkformat::Entry fillerEntry(uint32_t length, uint8_t fill) {
  constexpr uint32_t kGroup = 0xA5;  // no member reads this group
  zelkformat::Entry out(kGroup, kGroup, 0, length);
  out.fill(sizeof(ZelkTypeHeader), length - static_cast<uint32_t>(sizeof(ZelkTypeHeader)), fill);
  return out;
}

}  // namespace zelktest
