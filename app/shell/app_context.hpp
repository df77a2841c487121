// The fixed build-time facts the framework starts with: product, version and identifier, the
// main content security policy, the asset table, the permission tables, the deep-link scheme
// list and the package information. Built once, on the context thread, then read only.
#pragma once

#include <string>
#include <vector>

#include "app/commands/permission_tables.hpp"
#include "app/sign_in_build_values.hpp"
#include "receiver/service_build_values.hpp"
#include "platform/desktop/asset_protocol.hpp"
#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

// Deployment settings of the organisation service, written into the main policy.
inline constexpr std::string_view kServiceWebOrigin = receiver::build::kServiceWebOrigin;
inline constexpr std::string_view kServiceRelayOrigin = receiver::build::kServiceRelayUrl;
inline constexpr std::string_view kIdentityApiOrigin = "https://idp.pellacrest.app";
inline constexpr std::string_view kHostedSignInOrigin = build::kSignInUrl;

struct PackageInfo {
  std::string name;
  std::string version;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string main_csp;
  const platform::desktop::AssetTable* assets = nullptr;
  std::vector<Permission> permissions;
  platform::desktop::AccessTable grants;
  std::vector<std::string> deep_link_schemes;
  PackageInfo package;

  // What the framework's application builder takes.
  platform::desktop::AppConfig framework_config() const;
};

// The policy of every HTML page served from the asset table (replaced for receiver pages).
std::string main_content_security_policy();

AppContext generated_context(const platform::desktop::AssetTable& assets);

}  // namespace pellacrest::app
