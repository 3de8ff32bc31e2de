// The fixture builders live in the format library; this name stays for the
// emulator's users.
#pragma once

#include "host/format/Builders.h"
