/*
 * Turns a navigation request into a verdict from the address text and two flags, keeping no state.
 * DecideNavigation tries the app page, then the page's own blobs, then web links, and falls
 * through to Refuse, so an address no test recognises loads nothing.
 */
#include "desktop/navigation_policy.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace desktop {

namespace {

// The scheme in lower case, or "" when `uri` has none.
std::string schemeOf(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme(uri.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return "";
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

bool IsAppAddress(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) &&
         uri[kAppOrigin.size()] == '/';
}

NavigationVerdict DecideNavigation(const NavigationRequest& request) {
  if (IsAppAddress(request.uri) && !request.new_window) return NavigationVerdict::Allow;
  // "blob:" followed by the page's origin: a file the page made, never another site's.
  if (request.uri.starts_with("blob:") && IsAppAddress(request.uri.substr(5)) &&
      request.link_click && !request.new_window)
    return NavigationVerdict::Save;
  std::string scheme = schemeOf(request.uri);
  bool web = scheme == "http" || scheme == "https";
  if (web && (request.new_window || request.link_click)) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

}  // namespace desktop
