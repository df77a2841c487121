// Links of the program's own schemes ("pellacrest://..."), as the desktop hands them over: on
// the command line of the first start, and in the argument lists that later copies forward,
// which raise the application event "deep-link://new-url" with a JSON array of link texts.
// Also the scheme's registration with the desktop: a Desktop Entry naming the program as the
// scheme's handler and, where no other program is the default, a default in mimeapps.list.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::platform::desktop {

inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

// A text that starts with a URL scheme (a letter, then letters, digits, "+", "-" or ".") and
// ":", whose scheme, in lower case, is one of `schemes`.
bool is_link_of(std::string_view text, std::span<const std::string> schemes);

class DeepLinks {
 public:
  // `argv` is the command line of this start, the program path first.
  DeepLinks(std::vector<std::string> schemes, std::span<const std::string> argv);

  const std::vector<std::string>& schemes() const { return schemes_; }
  // The links of this start's command line, in order.
  const std::vector<std::string>& start_links() const { return start_links_; }
  // A list forwarded by a later copy (the program path first): when it holds exactly one
  // argument after the path and that is a link of a declared scheme, emits the new-url event
  // with that link. Returns whether it did.
  bool handle_forwarded(App& app, std::span<const std::string> args) const;

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> start_links_;
};

// Keeps the facility with the application (managed state "deep-link"); `deep_links` finds it
// again, or null when none was installed.
void install_deep_links(App& app, std::shared_ptr<DeepLinks> links);
std::shared_ptr<DeepLinks> deep_links(const App& app);

struct SchemeRegistration {
  std::string identifier;  // the Desktop Entry is "<identifier>.desktop"
  std::string name;        // its Name
  std::filesystem::path executable;
  std::vector<std::string> schemes;
  std::filesystem::path data_home;    // the entry goes to <data_home>/applications/
  std::filesystem::path config_home;  // the defaults go to <config_home>/mimeapps.list
};

// The mimeapps.list text with `desktop_id` as the default of "x-scheme-handler/<scheme>" for
// each scheme that has no default yet (or an empty one); every other line stays as it was.
// None when nothing needs to change.
std::optional<std::string> mimeapps_with_defaults(std::string_view current, std::string_view desktop_id,
                                                  std::span<const std::string> schemes);

// Writes the Desktop Entry (when its text changed) and the defaults, both with the atomic
// writer. Returns a failure description, or none.
std::optional<std::string> register_link_schemes(const SchemeRegistration& registration);

}  // namespace pellacrest::platform::desktop
