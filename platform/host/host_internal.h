// What the host's own files share and nobody else needs.
#pragma once

#include <string>

#include "platform/host/host.h"

namespace quilm::host::detail {

// The factory registered under the class name, or an empty function.
ModuleFactory moduleFactoryFor(const std::string& className);

}  // namespace quilm::host::detail
