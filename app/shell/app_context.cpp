/*
 * Gathers the application's fixed facts into one AppContext. generated_context fills it, building
 * the page policy through main_content_security_policy, and framework_config then copies out the
 * four values the framework's builder takes.
 */
#include "app/shell/app_context.hpp"

#include <fmt/format.h>

#include "platform/desktop/origins.hpp"

namespace pellacrest::app {

std::string main_content_security_policy() {
  using namespace platform::desktop;
  // Our framework serves each of its schemes under one origin only, so each list names one.
  const std::string assets = asset_origin();
  const std::string app = app_origin();
  const std::string ipc = command_origin();
  // A directive listed here replaces default-src for its kind of load instead of adding to it, so
  // an origin must be repeated where it is needed: assets appears in both default-src and img-src.
  const std::vector<std::string> directives{
      fmt::format("default-src 'self' {} {}", assets, app),
      "script-src 'self' 'wasm-unsafe-eval' blob:",
      "worker-src 'self' blob:",
      "style-src 'self' 'unsafe-inline'",
      fmt::format("img-src 'self' data: blob: {} {}", assets, kServiceWebOrigin),
      "font-src 'self' data:",
      "media-src 'self' blob: data:",
      fmt::format("connect-src 'self' {} {} {} {} {}", ipc, kServiceWebOrigin, kServiceRelayOrigin,
                  kIdentityApiOrigin, kHostedSignInOrigin),
  };
  // The separator goes in before every directive but the first, so the policy has no trailing ";
  // ".
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

AppContext generated_context(const platform::desktop::AssetTable& assets) {
  AppContext context;
  context.product_name = "Pellacrest";
  context.version = "0.1.0";
  context.identifier = "com.brightmantle.pellacrest.hub";
  context.main_csp = main_content_security_policy();
  // Only the address is kept, and framework_config passes it on, so the table must outlive the
  // context and its configs.
  context.assets = &assets;
  context.permissions = application_permissions();
  context.grants = resolved_grants();
  context.deep_link_schemes = {"pellacrest"};
  context.package = PackageInfo{"Pellacrest", "0.1.0", "kesto-desktop-hub", "Brightmantle <support@pellacrest.app>",
                                "Pellacrest desktop receiver and omnichannel e-mail hub"};
  return context;
}

platform::desktop::AppConfig AppContext::framework_config() const {
  platform::desktop::AppConfig config;
  config.identifier = identifier;
  config.assets = assets;
  config.main_csp = main_csp;
  config.access = grants;
  return config;
}

}  // namespace pellacrest::app
