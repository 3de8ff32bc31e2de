// The 22 members of ZelkServicePpi as every host program calls them: position,
// name, each parameter with its kind and width, the entry types the member
// reads and what it delivers. Written here once; the tool, the tests' harness,
// the fuzz case runner and the bench derive their calls from it.
//
// Each row is tied to the public structure at compile time: its position is
// the member's offset in ZELK_SERVICE_PPI divided by the pointer size, its
// name is the member's identifier, and its parameters must match the member's
// function type one by one (a UINT32 for a value, a UINT8 for a key, a
// pointer to a variable of the stated width for an output, VOID ** for an
// address handed out, VOID * for a buffer). A row that disagrees does not
// compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host/format/EntryTypeId.h"
#include "pei/pi/PiBase.h"
#include "Ppi/ZelkService.h"

namespace zelkformat {

enum class ParamKind : uint8_t {
  Instance,    // UINT32 InstanceId: the instance searched for
  Ignored,     // UINT32 the member does not read (it searches instance 0)
  Value,       // UINT32 index or ID
  Key,         // UINT8 in a 32-bit slot, of which the low byte is used
  BufferSize,  // UINT32: the bytes of the Buffer parameter
  Out,         // pointer to an output variable of `width` bytes
  OutAddress,  // VOID **: receives an address (a pointer of the caller's width)
  Buffer,      // VOID *: BufferSize bytes the member may fill
};

struct Param {
  const char* name;
  ParamKind kind;
  uint8_t width = 0;  // Out: bytes of the variable; other kinds: 0

  constexpr bool isInput() const { return kind <= ParamKind::BufferSize; }
  // InstanceId or Ignored: the tool's --instance gives it.
  constexpr bool isInstance() const { return kind == ParamKind::Instance || kind == ParamKind::Ignored; }
  // Bytes of the output for a caller whose pointers are `pointerSize` bytes;
  // 0 for an input and for a buffer (sized by BufferSize).
  constexpr uint32_t outputSize(uint32_t pointerSize) const {
    return kind == ParamKind::Out ? width : kind == ParamKind::OutAddress ? pointerSize : 0;
  }
};

inline constexpr size_t kMaxParams = 6;
inline constexpr size_t kMaxReads = 2;

struct Member {
  unsigned position;
  const char* name;
  std::array<Param, kMaxParams> paramSlots;
  uint8_t paramCount;
  std::array<EntryTypeId, kMaxReads> reads;  // entry types searched, first the main one
  const char* delivers;

  constexpr std::span<const Param> params() const { return {paramSlots.data(), paramCount}; }
  constexpr unsigned inputCount() const {
    unsigned n = 0;
    for (const Param& p : params()) n += p.isInput() ? 1 : 0;
    return n;
  }
  // Index of the first parameter of `kind`, or paramCount.
  constexpr size_t indexOf(ParamKind kind) const {
    size_t i = 0;
    while (i < paramCount && paramSlots[i].kind != kind) ++i;
    return i;
  }
  constexpr bool readsBlock() const { return reads[0] != EntryTypeId::None; }
  constexpr bool readsType(EntryTypeId id) const { return reads[0] == id || reads[1] == id; }
};

namespace detail {

// Reached only while a row is evaluated against a member type it does not
// fit: not constexpr, so the table fails to compile.
void memberRowDisagreesWithZelkServicePpi();

template <typename T>
constexpr bool isOutputOf(uint8_t width) {
  if constexpr (std::is_pointer_v<T> && std::is_integral_v<std::remove_pointer_t<T>> &&
                std::is_unsigned_v<std::remove_pointer_t<T>>) {
    return sizeof(std::remove_pointer_t<T>) == width;
  }
  return false;
}

template <typename T>
constexpr bool fits(const Param& p) {
  switch (p.kind) {
    case ParamKind::Instance:
    case ParamKind::Ignored:
    case ParamKind::Value:
    case ParamKind::BufferSize:
      return std::is_same_v<T, UINT32> && p.width == 0;
    case ParamKind::Key:
      return std::is_same_v<T, UINT8> && p.width == 0;
    case ParamKind::Out:
      return isOutputOf<T>(p.width);
    case ParamKind::OutAddress:
      return std::is_same_v<T, VOID**> && p.width == 0;
    case ParamKind::Buffer:
      return std::is_same_v<T, VOID*> && p.width == 0;
  }
  return false;
}

template <typename Fn>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr size_t count = sizeof...(A);
};

template <typename Fn, size_t... I>
constexpr bool allFit(const Param* params, std::index_sequence<I...>) {
  return (fits<std::tuple_element_t<I, typename Signature<Fn>::Args>>(params[I]) && ...);
}

template <typename Fn, size_t N>
constexpr Member row(size_t offset, const char* name, const Param (&params)[N], std::array<EntryTypeId, kMaxReads> reads,
                     const char* delivers) {
  using S = Signature<Fn>;
  if (offset % sizeof(VOID*) != 0 || N != S::count || !std::is_same_v<typename S::Result, EFI_STATUS> ||
      !allFit<Fn>(params, std::make_index_sequence<N>{})) {
    memberRowDisagreesWithZelkServicePpi();
  }
  Member m{static_cast<unsigned>(offset / sizeof(VOID*)), name, {}, static_cast<uint8_t>(N), reads, delivers};
  for (size_t i = 0; i < N; ++i) m.paramSlots[i] = params[i];
  return m;
}

template <typename Fn>
constexpr Member row(size_t offset, const char* name, std::array<EntryTypeId, kMaxReads> reads, const char* delivers) {
  using S = Signature<Fn>;
  if (offset % sizeof(VOID*) != 0 || S::count != 0 || !std::is_same_v<typename S::Result, EFI_STATUS>) {
    memberRowDisagreesWithZelkServicePpi();
  }
  return Member{static_cast<unsigned>(offset / sizeof(VOID*)), name, {}, 0, reads, delivers};
}

}  // namespace detail

// One row: the member's identifier in ZELK_SERVICE_PPI, then its parameters
// as {name, kind[, width]} (omitted for a member without any), the entry
// types it reads, and what it delivers.
#define ZELK_MEMBER_ROW(Member, ...) \
  ::zelkformat::detail::row<decltype(ZELK_SERVICE_PPI::Member)>(ZELK_OFFSET_OF(ZELK_SERVICE_PPI, Member), #Member, \
                                                                __VA_ARGS__)

namespace catalogue {
using K = ParamKind;
using E = EntryTypeId;
inline constexpr Param kInstance{"InstanceId", K::Instance};
inline constexpr Param kIgnored{"Ignored", K::Ignored};
constexpr Param value(const char* name) { return {name, K::Value}; }
constexpr Param key(const char* name) { return {name, K::Key}; }
constexpr Param out(const char* name, uint8_t width) { return {name, K::Out, width}; }
constexpr Param address(const char* name) { return {name, K::OutAddress}; }
constexpr std::array<E, kMaxReads> reading(E first, E second = E::None) { return {first, second}; }

inline constexpr Member kMembers[] = {
    ZELK_MEMBER_ROW(GetTundInstanceLum, {out("TundInstance", 1)}, reading(E::GeneralRecord),
                    "ZelkTundInstance of GeneralRecord instance 0"),
    ZELK_MEMBER_ROW(GetTundRecoveryFlag, {out("TundRecoveryFlag", 1)}, reading(E::GeneralRecord),
                    "ZelkTundRecoveryFlag of GeneralRecord instance 0"),
    ZELK_MEMBER_ROW(GetDimmCfgUpdatedFlag, {out("DimmCfgUpdatedFlag", 1)}, reading(E::GeneralRecord),
                    "DimmCfgUpdatedFlag of GeneralRecord instance 0"),
    ZELK_MEMBER_ROW(GetTier1Value, {kInstance, value("Tier1"), out("Value", 1)}, reading(E::TierTable),
                    "a tier-1 value of TierTable"),
    ZELK_MEMBER_ROW(GetTier2Value, {kInstance, value("Tier1"), value("Tier2"), out("Value", 1)}, reading(E::TierTable),
                    "a tier-2 value of TierTable"),
    ZELK_MEMBER_ROW(GetTier3Value, {kInstance, value("Tier1"), value("Tier2"), value("Tier3"), out("Value", 1)},
                    reading(E::TierTable), "a tier-3 value of TierTable"),
    ZELK_MEMBER_ROW(GetTier4Value,
                    {kInstance, value("Tier1"), value("Tier2"), value("Tier3"), value("Tier4"), out("Value", 1)},
                    reading(E::TierTable), "a tier-4 value of TierTable"),
    ZELK_MEMBER_ROW(GetSettingsByte, {kInstance, value("Index"), out("Value", 1)}, reading(E::SettingsRecord),
                    "element Index of the settings bytes"),
    ZELK_MEMBER_ROW(GetBlockTrailerByte, {kInstance, out("Value", 1)}, reading(E::BlockRecord),
                    "the trailer byte of BlockRecord"),
    ZELK_MEMBER_ROW(GetBlock, {kInstance, address("Block"), out("BlockSize", 4)}, reading(E::BlockRecord),
                    "the address of the 128-byte block of BlockRecord"),
    ZELK_MEMBER_ROW(GetKeyedSetByte0, {kInstance, out("Value", 1)}, reading(E::KeyedRecordSet),
                    "set byte 0 of KeyedRecordSet"),
    ZELK_MEMBER_ROW(GetFixedValue, {kIgnored, out("Value", 1)}, reading(E::None), "the constant 4"),
    ZELK_MEMBER_ROW(GetKeyedSetByte1, {kInstance, out("Value", 1)}, reading(E::KeyedRecordSet),
                    "set byte 1 of KeyedRecordSet"),
    ZELK_MEMBER_ROW(GetKeyedRecord, {kInstance, value("Index"), address("Record"), out("RecordSize", 4)},
                    reading(E::KeyedRecordSet), "the address of KeyedRecord Index (0 to 8)"),
    ZELK_MEMBER_ROW(GetSettingsWord0, {kInstance, out("Value", 2)}, reading(E::SettingsRecord),
                    "settings word 0 of SettingsRecord"),
    ZELK_MEMBER_ROW(GetSettingsWord1, {kInstance, out("Value", 2)}, reading(E::SettingsRecord),
                    "settings word 1 of SettingsRecord"),
    ZELK_MEMBER_ROW(GetValueById, {kInstance, value("ValueId"), out("ValueSize", 2), out("Value", 8)},
                    reading(E::SettingsRecord, E::SlotRecordSet), "the value of ID ValueId (0 to 43) and its size"),
    ZELK_MEMBER_ROW(GetListHeaderDword, {kIgnored, out("Value", 4)}, reading(E::ListRecord),
                    "the list header dword of ListRecord instance 0"),
    ZELK_MEMBER_ROW(GetListRecord, {kIgnored, value("Index"), address("Record")}, reading(E::ListRecord),
                    "the address of list record Index (0 to 3) of ListRecord instance 0"),
    ZELK_MEMBER_ROW(GetGroup7Word, {kIgnored, out("Value", 2)}, reading(E::Group7Record),
                    "the group-7 word of Group7Record instance 0"),
    ZELK_MEMBER_ROW(UnsupportedService, reading(E::None), "nothing: always EFI_UNSUPPORTED"),
    ZELK_MEMBER_ROW(CopyKeyedRecordData,
                    {kInstance, key("Key0"), key("Key1"), key("Key2"), {"BufferSize", K::BufferSize},
                     {"Buffer", K::Buffer}},
                    reading(E::KeyedRecordSet), "a copy of the Data of the last present KeyedRecord with the three keys"),
};
}  // namespace catalogue

inline constexpr std::span<const Member> kMembers = catalogue::kMembers;

constexpr bool rowsInPositionOrder() {
  for (size_t i = 0; i < std::size(catalogue::kMembers); ++i) {
    if (catalogue::kMembers[i].position != i) return false;
  }
  return true;
}
static_assert(std::size(catalogue::kMembers) == ZELK_SERVICE_PPI_MEMBER_COUNT, "one row per member");
static_assert(rowsInPositionOrder(), "row i is member i");

// The member at `position`, or nullptr.
constexpr const Member* memberAt(size_t position) {
  return position < kMembers.size() ? &kMembers[position] : nullptr;
}

// Position of a member by its exact name; a name that is not a member makes a
// constant expression fail.
constexpr unsigned positionOf(std::string_view name) {
  for (const Member& m : kMembers) {
    if (name == m.name) return m.position;
  }
  detail::memberRowDisagreesWithZelkServicePpi();
  return 0;
}

// Calls `f` with the function pointer of member `position` of `ppi`, typed as
// the structure declares it, and returns what `f` returns; `fallback` for a
// position past the table.
template <typename F, typename R>
R withMember(const ZELK_SERVICE_PPI& ppi, unsigned position, F&& f, R fallback) {
  const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19, m20, m21] =
      ppi;
  const auto members = std::tie(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18,
                                m19, m20, m21);
  static_assert(std::tuple_size_v<decltype(members)> == ZELK_SERVICE_PPI_MEMBER_COUNT);
  R result = fallback;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((position == I ? (result = f(std::get<I>(members)), true) : false) || ...);
  }(std::make_index_sequence<ZELK_SERVICE_PPI_MEMBER_COUNT>{});
  return result;
}

}  // namespace zelkformat
