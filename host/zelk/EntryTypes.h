// The entry types that the module's members read, by group and data type:
// the format library's entry catalogue.
#pragma once

#include "host/format/EntryCatalogue.h"

namespace zelktool {

using zelkformat::EntryType;
using zelkformat::entryTypes;
using zelkformat::findEntryType;

}  // namespace zelktool
