#include "host/emulator/ModuleSession.h"

#include "host/emulator/MemoryMap.h"
#include "host/format/Builders.h"
#include "Ppi/ZelkService.h"

namespace zelkemu {
namespace {

GuidBytes servicePpiGuid() { return zelkformat::toBytes(ZelkServicePpiGuid); }

}  // namespace

ModuleSession::ModuleSession(const zelkformat::PeImage& image, std::optional<zelkformat::LinkerMap> map, Options options)
    : machine_(image, std::move(map), options.layout),
      loadedImage_(image.loadedAt(options.layout.imageBase)),
      outputs_(machine_) {
  machine_.setDebugPrint(options.debugPrint);
  useTestProcessor(machine_);
  machine_.setProbeAnswer(options.probe);
}

CallResult ModuleSession::dispatch(Budget budget) {
  machine_.clearLogs();
  return machine_.callEntry(0, std::nullopt, budget);
}

std::optional<InstalledPpi> ModuleSession::servicePpi() const { return machine_.findPpi(servicePpiGuid()); }

uint64_t ModuleSession::memberAddress(unsigned position) const {
  const auto ppi = servicePpi();
  if (!ppi) throw std::out_of_range("ZelkServicePpi is not installed");
  return machine_.readWord(ppi->ppi + uint64_t{machine_.wordSize()} * position);
}

uint64_t ModuleSession::placeBlock(std::span<const uint8_t> bytes, uint64_t address) {
  blockAddress_ = machine_.setBlock(bytes, address);
  block_.assign(bytes.begin(), bytes.end());
  return blockAddress_;
}

uint64_t ModuleSession::placeBlockEndingAtPage(std::span<const uint8_t> bytes) {
  blockAddress_ = machine_.setBlockEndingAtPage(bytes);
  block_.assign(bytes.begin(), bytes.end());
  return blockAddress_;
}

uint64_t ModuleSession::placeHobList(std::span<const uint8_t> bytes, std::optional<uint64_t> address) {
  hobAddress_ = machine_.setHobList(bytes, address);
  hobs_.assign(bytes.begin(), bytes.end());
  return hobAddress_;
}

uint64_t ModuleSession::placeInfoHobList(std::optional<uint32_t> size) {
  const uint32_t zelkSize = size.value_or(static_cast<uint32_t>(block_.size()));
  return placeHobList(infoHobList(blockAddress_, zelkSize).bytes());
}

CallResult ModuleSession::callMember(unsigned position, std::span<const Arg> args, Budget budget) {
  machine_.clearLogs();
  return machine_.callMember(servicePpiGuid(), position, args, budget);
}

CallResult ModuleSession::callMember(unsigned position, std::initializer_list<Arg> args, Budget budget) {
  return callMember(position, std::span<const Arg>(args.begin(), args.size()), budget);
}

std::vector<std::string> ModuleSession::damage() const {
  std::vector<std::string> found;
  if (!block_.empty() && machine_.read(blockAddress_, block_.size()) != block_) found.push_back("the block changed");
  if (!hobs_.empty() && machine_.read(hobAddress_, hobs_.size()) != hobs_) found.push_back("the HOB list changed");
  if (machine_.read(machine_.imageBase(), loadedImage_.size()) != loadedImage_) found.push_back("the image changed");
  for (size_t i = 0; i < outputs_.outputs().size(); ++i) {
    if (!outputs_.guardsIntact(i)) {
      found.push_back("a guard around output " + std::to_string(i) + " at " + hex32(outputs_.outputs()[i].address) +
                      " was overwritten");
    }
  }
  return found;
}

}  // namespace zelkemu
