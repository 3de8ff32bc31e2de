// The texts of the module's trace messages that the host tool quotes when it
// says what a block or a fatal code makes the module do, written once: each
// without its final newline, so that the module traces TEXT "\n" and the
// tool quotes "\"" TEXT "\\n\"". Literals, so that both join them to their
// neighbours at compile time.
#pragma once

// The entry search (search/EntrySearch.cpp).
#define ZELK_TEXT_BLOCK_INVALID "ZELK data is invalid or not present"
#define ZELK_TEXT_VERSION_UNSUPPORTED "ZELK version is not supported"
#define ZELK_TEXT_ENTRY_LIST_FULL "ZELK entry list full"
#define ZELK_TEXT_NO_ENTRY "ZelkEntry NOT found"
// The entry point (module/ZelkLumPei.cpp).
#define ZELK_TEXT_INSTALL_FAILED "InstallPpi fail"
