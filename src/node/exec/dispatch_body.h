// The check that every call frame's body passes before the dispatcher acts on it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "nodeproto/messages.h"

namespace node {

// The decoded body, or the message of the protocol.error that refuses it: a repeated
// top-level key, a body that does not decode, and — with `fullIdentity` (offers and starts) —
// an incomplete identity, a digest that is not 64 lowercase hex digits, or not exactly one of
// args_json and args_blob_id; without it (cancels) a missing call_id.
std::expected<nodeproto::CallIdentity, std::string> checkCallBody(std::string_view body,
                                                                  bool fullIdentity);

}  // namespace node
