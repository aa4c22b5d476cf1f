#pragma once
// Moved to base/bytes.h; this name stays for code written before the move.
#include "base/bytes.h"
