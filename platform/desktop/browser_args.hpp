// WebView2 browser arguments as WebKitGTK understands them: each argument that WebKitGTK has an
// equivalent for becomes a WebKit feature switch on the webview's settings; the rest (Edge-only
// features) have nothing to act on and are left alone.
#pragma once

#include <string_view>
#include <vector>

typedef struct _WebKitSettings WebKitSettings;

namespace pellacrest::platform::desktop {

struct WebviewFeature {
  std::string_view identifier;  // a WebKitFeature identifier
  bool enabled = false;
  bool operator==(const WebviewFeature&) const = default;
};

// The feature switches that the blank-separated arguments ask for, in argument order.
std::vector<WebviewFeature> webview_features(std::string_view browser_args);

// Sets those switches on a webview's settings; a feature this WebKitGTK does not know is skipped.
void apply_browser_args(WebKitSettings* settings, std::string_view browser_args);

}  // namespace pellacrest::platform::desktop
