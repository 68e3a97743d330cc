// A journal refusal with a protocol meaning: a code the server understands and a message for
// it. As an error its text is "journal: <code>: <message>"; callers recognise it through any
// wrapping and pass code and message on.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "nodeproto/protocol.h"

namespace node {

// The identity that every JournalErr carries: Is(err, ErrJournalRefusal).
extern const base::Error& ErrJournalRefusal;

struct JournalErr {
  nodeproto::ErrorCode Code;
  std::string Msg;

  base::Error ToError() const;
  // The refusal inside `err` (through wrappings and joins), if there is one.
  static std::optional<JournalErr> From(const base::Error& err);
};

}  // namespace node
