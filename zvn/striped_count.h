// The engine's events in flight are counted on the platform layer's striped
// count (platform/striped_count.h).
#pragma once

#include "platform/striped_count.h"

using Striped_Count_t = platform::StripedCount;
