// Where the web view may go. It shows only the embedded page (kAppOrigin); web links leave for
// the user's browser; files the page makes itself are saved where the user chooses; every other
// navigation (a dropped file or link, a script or form sending
// the view elsewhere, a redirect, another scheme) is refused.
#pragma once

#include <string_view>

namespace desktop {

inline constexpr std::string_view kAppOrigin = "dozerezad://app";

enum class NavigationVerdict {
  Allow,           // load it in the view
  OpenExternally,  // hand the address to the system browser, load nothing
  Refuse,          // load nothing
  Save,            // the page's own file (a blob of the page followed as a link, as an export
                   // is): saved where the user chooses
};

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;  // target=_blank or window.open
  bool link_click = false;  // the user followed a link (not a drop, script, form or redirect)
};

NavigationVerdict DecideNavigation(const NavigationRequest& request);

// Whether `uri` belongs to the embedded page: "dozerezad://app/" and below.
bool IsAppAddress(std::string_view uri);

}  // namespace desktop
