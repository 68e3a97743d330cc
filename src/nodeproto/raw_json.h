// A small reader over JSON text for the two things a parsed tree forgets: keys that repeat at
// the top level of an object, and the exact bytes of a member's value. It reads only as much
// structure as those need; whether the whole text is valid JSON is the full parser's question.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nodeproto {

// Calls `member` for each top-level member of the object in `text`, in document order, with the
// unescaped key and the raw bytes of the value (nested values whole), until it returns false.
// Returns false when `text` does not start with an object or a member is not well formed; the
// members before that have already been reported.
bool forEachRawMember(
    std::string_view text,
    const std::function<bool(const std::string& key, std::string_view value)>& member);

// The unescaped contents of the JSON string literal at the start of `text` (after white space),
// and how many bytes it took; nullopt when there is no well-formed string there.
struct RawString {
  std::string Value;
  size_t Length = 0;
};
std::optional<RawString> readRawString(std::string_view text);

}  // namespace nodeproto
