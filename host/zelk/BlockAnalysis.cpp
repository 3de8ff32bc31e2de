#include "host/zelk/BlockAnalysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "host/format/MemberCatalogue.h"
#include "host/zelk/BlockDecoders.h"
#include "host/zelk/FatalCodes.h"
#include "host/zelk/ToolSupport.h"

#include "pei/pi/PiBase.h"
#include "ZelkBlock.h"
#include "ZelkDiagnostics.h"
#include "pei/diag/TraceTexts.h"

namespace zelktool {

namespace {

constexpr uint32_t kHeaderSize = sizeof(ZelkHeader);
constexpr uint32_t kTypeHeaderSize = sizeof(ZelkTypeHeader);

// Inspect follows at most this many entries, and lists at most this many
// problems of one kind; real blocks hold far fewer.
constexpr size_t kMaxEntries = 65536;
constexpr size_t kMaxProblemsOfAKind = 16;

// True when no member that reads `t` takes an InstanceId: they all search
// instance 0.
bool asksOnlyInstanceZero(const zelkformat::EntryType& t) {
  for (const zelkformat::Member& m : zelkformat::kMembers) {
    if (m.readsType(t.id) && m.indexOf(zelkformat::ParamKind::Instance) != m.paramCount) {
      return false;
    }
  }
  return true;
}

// The trace texts as the problems quote them: "\"ZELK entry list full\\n\"".
#define QUOTED(text) "\"" text "\\n\""

// "4gib" for "4 GiB": the end's name as a problem kind spells it.
std::string kindOf(std::string_view name) {
  std::string kind;
  for (char c : name) {
    if (c != ' ') kind += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return kind;
}

class Analyzer {
 public:
  Analyzer(std::span<const uint8_t> dump, uint64_t base, const zelkemu::Mode& mode)
      : dump_(dump), last_(mode.lastAddress), end_(mode.endName), pastEnd_("past-" + kindOf(mode.endName)) {
    a_.dumpSize = dump.size();
    a_.base = base;
  }

  Analysis run() {
    judgeHeader();
    if (walkable_) {
      walk();
      judgeEntries();
    }
    // Has to follow the walk, because its message uses the offset where the dump ran out. The
    // absent types likewise depend on whether the walk was completed.
    judgeDumpLength();
    missingTypes();
    for (const auto& [kind, count] : problemsOfKind_) {
      // The counts go on past the limit: 20 problems of a kind give 16 listed and a note about 4
      // more.
      if (count > kMaxProblemsOfAKind) {
        a_.notes.push_back(fmt::format("{} more {} problems are not listed", count - kMaxProblemsOfAKind, kind));
      }
    }
    verdict();
    return std::move(a_);
  }

 private:
  void problem(Severity s, std::string kind, std::optional<uint32_t> offset, std::string message) {
    // Counts first and then drops what exceeds the limit. The first problem of a kind is therefore
    // kept, which verdict() and usable() rely on, since they look only at the listed problems.
    if (++problemsOfKind_[kind] > kMaxProblemsOfAKind) {
      return;
    }
    a_.problems.push_back(Problem{s, std::move(kind), offset, std::move(message)});
  }
  void error(std::string kind, std::optional<uint32_t> offset, std::string message) {
    problem(Severity::Error, std::move(kind), offset, std::move(message));
  }
  void warning(std::string kind, std::optional<uint32_t> offset, std::string message) {
    problem(Severity::Warning, std::move(kind), offset, std::move(message));
  }

  void judgeHeader() {
    a_.signature = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, Signature));
    a_.version = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, Version));
    a_.size = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, Size));
    a_.firstEntry = dump_.u32(ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry));
    if (dump_.size() < kHeaderSize) {
      error("dump-shorter-than-header", 0,
            fmt::format("the dump holds {} bytes, fewer than the {} of the header: the module reads header bytes "
                        "that the dump does not show",
                        dump_.size(), kHeaderSize));
    }
    const std::string invalid = "every search answers EFI_NOT_FOUND (" QUOTED(ZELK_TEXT_BLOCK_INVALID) ")";
    bool valid = true;
    // The module judges Version once Signature and Size (neither 0 nor all
    // ones) pass, before it refuses a Size below the header or past the end
    // of the address space.
    bool present = true;
    if (a_.signature && *a_.signature != ZELK_SIGNATURE) {
      valid = present = false;
      error("bad-signature", ZELK_OFFSET_OF(ZelkHeader, Signature),
            fmt::format("Signature is {} \"{}\", not {} \"ZELK\": {}", hex(*a_.signature, 8),
                        signatureText(*a_.signature), hex(ZELK_SIGNATURE, 8), invalid));
    }
    if (a_.size) {
      uint32_t size = *a_.size;
      if (size == 0) {
        valid = present = false;
        error("size-zero", ZELK_OFFSET_OF(ZelkHeader, Size), "Size is 0: " + invalid);
      } else if (size == 0xFFFFFFFFu) {
        valid = present = false;
        error("size-all-ones", ZELK_OFFSET_OF(ZelkHeader, Size), "Size is 0xFFFFFFFF: " + invalid);
      } else if (size < kHeaderSize) {
        valid = false;
        error("size-below-header", ZELK_OFFSET_OF(ZelkHeader, Size),
              fmt::format("Size {} cannot hold the {}-byte header: {}", hex(size), kHeaderSize, invalid));
      } else if (a_.base > last_ || last_ - a_.base < size - 1) {
        valid = false;
        error("size-" + pastEnd_, ZELK_OFFSET_OF(ZelkHeader, Size),
              fmt::format("the block at {} with Size {} would end past {}: {}", hex(a_.base, 8), hex(size), end_,
                          invalid));
      } else {
        walkable_ = true;
      }
    } else {
      valid = present = false;
    }
    a_.headerValid = valid && a_.signature.has_value();
    headerPresent_ = present && a_.signature.has_value();
    if (a_.version && *a_.version < ZELK_MIN_VERSION) {
      error("version-unsupported", ZELK_OFFSET_OF(ZelkHeader, Version),
            fmt::format("Version {} is below {}{}", *a_.version, ZELK_MIN_VERSION,
                        headerPresent_ ? fmt::format(": every search traces " QUOTED(ZELK_TEXT_VERSION_UNSUPPORTED)
                                                     " and halts with FATAL_VERSION_UNSUPPORTED {}",
                                                     hex(ZELK_FATAL_VERSION_UNSUPPORTED, 8))
                                       : std::string(" (the module looks at it only once the header is valid)")));
    }
    if (!a_.headerValid && walkable_) {
      a_.notes.push_back("the module reads no entry while the header is invalid; the entries are shown as they lie");
    }
  }

  void walk() {
    uint32_t size = *a_.size;
    uint32_t offset = a_.firstEntry.value_or(0);
    a_.walked = true;
    const std::string corrupt = "every search fails (EFI_VOLUME_CORRUPTED, " QUOTED(ZELK_TEXT_BLOCK_INVALID)
                                ") and every member that reads the block answers EFI_NOT_FOUND";
    if (offset < kHeaderSize && offset < size) {
      warning("first-entry-in-header", ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry),
              fmt::format("OffsetOfFirstEntry {} lies inside the header: the walk reads header bytes as an entry",
                          hex(offset)));
    }
    // The block ends inside the address space, so an offset below Size
    // cannot carry the cursor past its end; one at or beyond Size leaves
    // nothing to walk.
    if (offset >= size) {
      warning("no-entries", ZELK_OFFSET_OF(ZelkHeader, OffsetOfFirstEntry),
              fmt::format("OffsetOfFirstEntry {} is not below Size {}: the block holds no entry, every search "
                          "answers EFI_NOT_FOUND (" QUOTED(ZELK_TEXT_NO_ENTRY) ")",
                          hex(offset), hex(size)));
      end(WalkEnd::Complete);
      return;
    }
    while (offset < size) {
      if (size - offset < kTypeHeaderSize) {
        error("entry-header-past-block", offset,
              fmt::format("the entry header at {} would reach past the block's end {}: {}", hex(offset), hex(size), corrupt));
        end(WalkEnd::HeaderPastBlock);
        return;
      }
      if (!dump_.holds(offset, kTypeHeaderSize)) {
        dumpEndsWalk_ = offset;
        end(WalkEnd::LeavesDump);
        return;
      }
      if (a_.entries.size() == kMaxEntries) {
        error("too-many-entries", offset,
              fmt::format("the walk holds more than {} entries; inspect stops following it at {}", kMaxEntries,
                          hex(offset)));
        end(WalkEnd::TooManyEntries);
        return;
      }
      EntryInfo e;
      e.offset = offset;
      e.group = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, GroupId));
      e.dataType = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, DataTypeId));
      e.instance = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, InstanceId));
      e.typeSize = *dump_.u32(offset + ZELK_OFFSET_OF(ZelkTypeHeader, TypeSize));
      e.span = std::min(e.typeSize, size - offset);
      e.type = zelkformat::findEntryType(e.group, e.dataType);
      a_.entries.push_back(e);
      uint32_t typeSize = e.typeSize;
      if (typeSize == 0) {
        error("zero-size-entry", offset,
              fmt::format("{} has TypeSize 0: every search halts with FATAL_ZERO_SIZE_ENTRY {} there (when the report "
                          "returns, {})",
                          where(e), hex(ZELK_FATAL_ZERO_SIZE_ENTRY, 8), corrupt));
        end(WalkEnd::ZeroSize);
        return;
      }
      if (typeSize < kTypeHeaderSize) {
        warning("entry-shorter-than-header", offset,
                fmt::format("{} has TypeSize {}, shorter than its own header: the next entry overlaps it", where(e),
                            hex(typeSize)));
      }
      if (last_ - (a_.base + offset) < typeSize - 1) {
        error("cursor-" + pastEnd_, offset,
              fmt::format("{} has TypeSize {}, which carries the cursor past {}: {}", where(e), hex(typeSize), end_,
                          corrupt));
        end(WalkEnd::CursorPastEnd);
        return;
      }
      if (typeSize >= size - offset) {
        if (typeSize > size - offset) {
          warning("entry-past-block", offset,
                  fmt::format("{} has TypeSize {} and runs {} bytes past the block's end {}: the module still uses it, "
                              "but reads nothing beyond {} of it",
                              where(e), hex(typeSize), hex(typeSize - (size - offset)), hex(size), hex(e.span)));
        }
        break;
      }
      offset += typeSize;
    }
    end(WalkEnd::Complete);
  }

  void end(WalkEnd how) {
    a_.walkEnd = how;
    a_.walkComplete = how == WalkEnd::Complete;
  }

  void judgeEntries() {
    for (EntryInfo& e : a_.entries) {
      if (e.type == nullptr || e.typeSize == 0) {
        continue;
      }
      EntryDecoder d(dump_, e);
      decodeEntry(d, a_.notes);
      for (const zelkformat::Need& need : e.type->needs) {
        if (e.span >= need.span) {
          continue;
        }
        std::vector<std::string> outside;
        for (const Json& u : e.unreadable) {
          if (u["reason"] == "outside the entry" &&
              u["offset"].get<uint64_t>() + u["width"].get<uint64_t>() <= need.span) {
            outside.push_back(u["field"].get<std::string>());
          }
        }
        error("entry-too-short", e.offset,
              fmt::format("{} spans {} bytes, fewer than the {} that {} need{}: {}", where(e), hex(e.span),
                          hex(need.span), need.what,
                          outside.empty() ? std::string() : fmt::format(" ({} outside)", fmt::join(outside, ", ")),
                          need.effect));
      }
      if (e.type->id == zelkformat::EntryTypeId::KeyedRecordSet && e.span < KEYED_RECORDS_OFFSET + KEYED_RECORD_SIZE) {
        warning("no-keyed-records", e.offset,
                fmt::format("{} spans {} bytes, fewer than the {} of one whole KeyedRecord: members {} and {} answer "
                            "EFI_NOT_FOUND",
                            where(e), hex(e.span), hex(KEYED_RECORDS_OFFSET + KEYED_RECORD_SIZE), kKeyedRecordMember,
                            kCopyKeyedDataMember));
      }
    }

    // Searches by group and data type: the list's capacity and duplicate instances.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<const EntryInfo*>> byType;
    for (const EntryInfo& e : a_.entries) {
      byType[{e.group, e.dataType}].push_back(&e);
    }
    for (const auto& [key, list] : byType) {
      const EntryInfo& first = *list.front();
      std::string name = first.type != nullptr ? std::string(first.type->name)
                                               : fmt::format("group {} type {}", hex(key.first), hex(key.second));
      if (list.size() > ZELK_ENTRY_LIST_CAPACITY) {
        error("entry-list-full", list[ZELK_ENTRY_LIST_CAPACITY]->offset,
              fmt::format("{} entries of {} (the {}th at {}): the module's list holds {}, so every search for it "
                          "fails (" QUOTED(ZELK_TEXT_ENTRY_LIST_FULL) ") and its members answer EFI_NOT_FOUND",
                          list.size(), name, ZELK_ENTRY_LIST_CAPACITY + 1, hex(list[ZELK_ENTRY_LIST_CAPACITY]->offset),
                          ZELK_ENTRY_LIST_CAPACITY));
      }
      std::map<uint32_t, std::vector<uint32_t>> byInstance;
      for (const EntryInfo* e : list) {
        byInstance[e->instance].push_back(e->offset);
      }
      for (const auto& [instance, offsets] : byInstance) {
        if (offsets.size() < 2) {
          continue;
        }
        std::vector<std::string> at;
        for (uint32_t o : offsets) {
          at.push_back(hex(o));
        }
        error("duplicate-instance", offsets[1],
              fmt::format("{} instance {} occurs {} times (at {}): a search for it halts with FATAL_DUPLICATE_INSTANCE "
                          "{} (when the report returns, it answers EFI_UNSUPPORTED)",
                          name, instance, offsets.size(), fmt::join(at, ", "), hex(ZELK_FATAL_DUPLICATE_INSTANCE, 8)));
      }
    }
  }

  // Runs even when the entries could not be walked. Sizes of 0 and all ones are skipped, since
  // judgeHeader() has already reported them and they say nothing about the block's length.
  void judgeDumpLength() {
    if (!a_.size || *a_.size == 0 || *a_.size == 0xFFFFFFFFu) {
      return;
    }
    uint32_t size = *a_.size;
    // A dump shorter than the header has its own error from judgeHeader() and is not reported
    // twice.
    if (dump_.size() < size && dump_.size() >= kHeaderSize) {
      std::string what = dumpEndsWalk_
                             ? fmt::format("; the walk reaches {}, where the dump has no entry header", hex(*dumpEndsWalk_))
                             : std::string();
      error("dump-shorter-than-size", static_cast<uint32_t>(dump_.size()),
            fmt::format("the dump holds {} bytes but Size is {}: the module reads block bytes that the dump does not "
                        "show{}",
                        hex(dump_.size()), hex(size), what));
    } else if (dump_.size() > size) {
      a_.notes.push_back(fmt::format("the dump holds {} bytes after the block's Size {}; the module never reads them",
                                     hex(dump_.size() - size), hex(size)));
    }
  }

  void missingTypes() {
    // After a walk that stopped early, a type not yet seen could still lie further on, so nothing
    // is claimed about it.
    if (!a_.walked || !a_.walkComplete) {
      return;
    }
    for (const zelkformat::EntryType& t : zelkformat::entryTypes()) {
      bool any = false, zero = false;
      for (const EntryInfo& e : a_.entries) {
        // Compared by address, so t has to be bound by reference; a copy would match no entry.
        if (e.type == &t) {
          any = true;
          zero = zero || e.instance == 0;
        }
      }
      if (!any) {
        // Absence is a note and not a problem, so it does not influence the verdict.
        a_.notes.push_back(fmt::format("no {} (group {}, type {}): {} {} EFI_NOT_FOUND", t.name, hex(t.group),
                                       hex(t.dataType), membersText(t), answer(t)));
      } else if (!zero) {
        a_.notes.push_back(fmt::format("no {} of instance 0: {} find nothing for instance 0{}", t.name, membersText(t),
                                       asksOnlyInstanceZero(t) ? ", the only instance they ask for" : ""));
      }
    }
  }

  void verdict() {
    auto has = [&](std::string_view kind) {
      return std::any_of(a_.problems.begin(), a_.problems.end(), [&](const Problem& p) { return p.kind == kind; });
    };
    if (headerPresent_ && has("version-unsupported")) {
      a_.verdict = "unusable: every member that reads the block halts with FATAL_VERSION_UNSUPPORTED";
    } else if (!a_.headerValid) {
      a_.verdict = "unusable: the header is invalid, every member that reads the block answers EFI_NOT_FOUND";
    } else if (has("zero-size-entry")) {
      a_.verdict = "unusable: every member that reads the block halts with FATAL_ZERO_SIZE_ENTRY";
    } else if (has("entry-header-past-block") || has("cursor-" + pastEnd_)) {
      a_.verdict = "unusable: the walk fails, every member that reads the block answers EFI_NOT_FOUND";
    } else if (!a_.usable()) {
      a_.verdict = "usable in part: some members fail, see the problems";
    } else if (!a_.problems.empty()) {
      a_.verdict = "usable, with warnings";
    } else {
      a_.verdict = "usable: the module walks every entry and its members find their fields";
    }
  }

  zelkformat::ByteReader dump_;
  const uint64_t last_;       // the last address of the mode's address space
  const std::string end_;     // "4 GiB": the end past it, as messages name it
  const std::string pastEnd_; // "past-4gib": the same in problem kinds
  Analysis a_;
  bool walkable_ = false;
  bool headerPresent_ = false;  // Signature and Size pass the tests made before Version
  std::optional<uint32_t> dumpEndsWalk_;
  // Totals by kind, including problems that were not listed.
  std::map<std::string, size_t> problemsOfKind_;
};


}  // namespace

// Warnings do not count, and a block without any problem is usable.
bool Analysis::usable() const {
  return std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return p.severity == Severity::Error; });
}

const EntryInfo* Analysis::entryAt(uint64_t offset) const {
  for (const EntryInfo& e : entries) {
    // Comparing the distance avoids adding offset and span. An entry at 0x20 with span 0x10 covers
    // 0x20 to 0x2F, and one with span 0 covers nothing.
    if (offset >= e.offset && offset - e.offset < e.span) {
      return &e;
    }
  }
  return nullptr;
}

Analysis analyzeBlock(std::span<const uint8_t> dump, uint64_t base, const zelkemu::Mode& mode) {
  return Analyzer(dump, base, mode).run();
}

}  // namespace zelktool
