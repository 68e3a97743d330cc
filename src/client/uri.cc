/*
 * Runs Boost.URL's parser, then a check of its own on the path that came out.
 */
#include "client/uri.h"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace client {

// The returned view points into `text`, which must outlive it.
boost::system::result<boost::urls::url_view> ParseURI(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return parsed;
  std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    return boost::urls::grammar::error::invalid;
  }
  return parsed;
}

}  // namespace client
