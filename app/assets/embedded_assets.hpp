// The front end (web/dist-native) as compiled into the executable by app/tools/embed_assets:
// every file a Brotli stream under its "/path" key, plus the script hash list.
#pragma once

#include "platform/desktop/asset_protocol.hpp"

namespace pellacrest::app {

const platform::desktop::AssetTable& embedded_asset_table();

}  // namespace pellacrest::app
