/*
 * Scans the top-level members in order and remembers each unescaped key; the first one already in
 * the set ends the scan, so later repeats cannot replace it.
 */
#include "nodeproto/duplicate_keys.h"

#include <set>

#include "nodeproto/raw_json.h"

namespace nodeproto {

std::optional<std::string> HasDuplicateKeys(std::string_view body) {
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> duplicate;
  forEachRawMember(body, [&](const std::string& key, std::string_view) {
    if (!seen.insert(key).second) {
      duplicate = key;
      return false;
    }
    return true;
  });
  return duplicate;
}

}  // namespace nodeproto
