#include "node/journal/journal_err.h"

#include <fmt/format.h>

namespace node {

const base::Error& ErrJournalRefusal = base::Error::Sentinel("journal refusal");

base::Error JournalErr::ToError() const {
  return base::Error::Wrap(ErrJournalRefusal, fmt::format("journal: {}: {}", Code, Msg));
}

std::optional<JournalErr> JournalErr::From(const base::Error& err) {
  // The refusal is the error whose direct cause is the bare identity; its own text holds the
  // code (which never contains ": ") and the message.
  const base::Error* cause = err.cause();
  if (cause && !cause->cause() && cause->joined().empty() && cause->Is(ErrJournalRefusal)) {
    std::string_view text = err.message();
    constexpr std::string_view prefix = "journal: ";
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      if (auto sep = text.find(": "); sep != std::string_view::npos) {
        return JournalErr{std::string(text.substr(0, sep)), std::string(text.substr(sep + 2))};
      }
    }
  }
  if (cause) {
    if (auto found = From(*cause)) return found;
  }
  for (const base::Error& e : err.joined()) {
    if (auto found = From(e)) return found;
  }
  return std::nullopt;
}

}  // namespace node
