// The view's own lines in the system log: the player's component, "[ExpoMpv] " first, built only
// when their level is on.
#pragma once

#include <string>

#include "platform/foundation/log.h"

#define EXPO_MPV_LOG(level, ...) QUILM_LOG(Player, level, std::string("[ExpoMpv] ") + (__VA_ARGS__))
