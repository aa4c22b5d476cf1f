#pragma once
// Moved to base/text.h; this name stays for code written before the move.
#include "base/text.h"
