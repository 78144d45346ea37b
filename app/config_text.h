// The one-line description of a receiver or sender shown at start-up.
#pragma once

#include <string>

#include "common/proxy_datadefs.h"

namespace tarvex {

std::string ConfigToText(const TConfigData& config, bool isSender);

}  // namespace tarvex
