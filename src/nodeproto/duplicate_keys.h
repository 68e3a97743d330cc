// Detection of repeated top-level keys in a message body. A parsed tree keeps one of two equal
// keys silently, so the body is scanned as raw text before it is decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nodeproto {

// The first top-level key of the object in `body` that repeats an earlier one, compared exactly
// after unescaping (case matters; nested keys are not compared). nullopt when there is none,
// when `body` is not an object, or when a syntax error ends the scan first (the decoding that
// follows reports that error).
std::optional<std::string> HasDuplicateKeys(std::string_view body);

}  // namespace nodeproto
