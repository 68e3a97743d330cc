// The server's web pages that the desktop opens in the user's browser, and the check that keeps
// the page from opening anything else.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace shell {

struct ServerPageSection {
  std::string path;
  std::string title;
  std::string hint;  // left out of the JSON when empty
  bool admin = false;
};

base::Json ServerPageSectionJson(const ServerPageSection& s);

// The settings pages in the order the page lists them.
std::span<const ServerPageSection> serverPageSections();

// The table's entries that the user may open, in table order.
std::vector<ServerPageSection> visibleServerPages(bool isAdmin);

// A page of the table that the user may open, or the models page of one agent
// ("/agents/<digits>/models") for anyone.
bool allowedServerPagePath(std::string_view path, bool isAdmin);

// Why the page was refused.
base::Error pageDeniedError(std::string_view path, bool isAdmin);

}  // namespace shell
