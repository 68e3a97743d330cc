// The result text of call.result. A frame may be at most 512 KiB as the server reads it, so a
// stored payload whose JSON form does not fit is cut at a character boundary and followed by a
// note that names its full size.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "nodeproto/messages.h"

namespace nodeproto {

inline constexpr size_t ResultTextLimit = 524288;

// The note appended to a cut result, for a payload of `total` bytes.
std::string resultTruncationNote(size_t total);

// `payload` read as text (every byte that is not part of valid UTF-8 becomes U+FFFD, as the
// frame's encoder would write it), unchanged when its JSON string form (quotes and escapes
// included) fits the limit less the note; otherwise its longest prefix found by repeatedly
// keeping nine tenths (never splitting a UTF-8 character) whose JSON form fits, followed by the
// note, which names the size of the text read.
std::string ResultText(std::string_view payload);

// The call.result body of a terminal call: the result text, its digest (over the text as sent,
// note included), "res-" + call id, and the time of the call's last journal update.
CallResultBody NewCallResultBody(std::string_view callID, std::string_view status,
                                 std::chrono::system_clock::time_point completedAt,
                                 std::string_view payload);

}  // namespace nodeproto
