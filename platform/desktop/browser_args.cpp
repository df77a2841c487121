#include "platform/desktop/browser_args.hpp"

#include <algorithm>

#include <webkit2/webkit2.h>

namespace pellacrest::platform::desktop {

namespace {

struct Mapping {
  std::string_view argument;
  WebviewFeature feature;
};

// WebKitGTK aligns a hidden page's DOM timers to one second unless told otherwise; a page whose
// widget is unmapped, or whose toplevel is minimised or fully covered, counts as hidden, so the
// timer switch covers the background and occluded cases alike.
constexpr Mapping kMappings[] = {
    {"--disable-background-timer-throttling", {"HiddenPageDOMTimerThrottling", false}},
    {"--disable-renderer-backgrounding", {"PageVisibilityBasedProcessSuppression", false}},
};

}  // namespace

std::vector<WebviewFeature> webview_features(std::string_view browser_args) {
  std::vector<WebviewFeature> out;
  while (!browser_args.empty()) {
    auto start = browser_args.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    browser_args.remove_prefix(start);
    auto end = browser_args.find_first_of(" \t");
    std::string_view argument = browser_args.substr(0, end);
    browser_args.remove_prefix(end == std::string_view::npos ? browser_args.size() : end);
    for (const auto& mapping : kMappings) {
      if (mapping.argument == argument && std::find(out.begin(), out.end(), mapping.feature) == out.end()) {
        out.push_back(mapping.feature);
      }
    }
  }
  return out;
}

void apply_browser_args(WebKitSettings* settings, std::string_view browser_args) {
  auto wanted = webview_features(browser_args);
  if (settings == nullptr || wanted.empty()) return;
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    const char* identifier = webkit_feature_get_identifier(feature);
    if (identifier == nullptr) continue;
    for (const auto& w : wanted) {
      if (w.identifier == identifier) webkit_settings_set_feature_enabled(settings, feature, w.enabled ? TRUE : FALSE);
    }
  }
  webkit_feature_list_unref(all);
}

}  // namespace pellacrest::platform::desktop
