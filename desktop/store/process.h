#pragma once
// Moved to base/process.h; this name stays for code written before the move.
#include "base/process.h"
