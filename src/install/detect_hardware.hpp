// The real hardware probe of the installer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "install/hardware.hpp"

namespace harlune::install {

// Asks a metrics collector for the machine's hardware record and converts
// it. Never fails: what cannot be read stays 0 or empty.
asio::awaitable<Hardware> DetectHardware(Context ctx);

}  // namespace harlune::install
