#include "nodeproto/result_text.h"

#include <fmt/format.h>

#include "base/json.h"
#include "nodeproto/identifiers.h"

namespace nodeproto {
namespace {

// Raw length is not enough: escaping can turn one byte into six.
bool fits(std::string_view text, size_t budget) {
  return base::QuoteJson(text).size() <= budget;
}

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string resultTruncationNote(size_t total) {
  return fmt::format("\n[result truncated: {} bytes total; blob transfer not supported yet]",
                     total);
}

std::string ResultText(std::string_view payload) {
  // The frame's encoder would write bytes that are not UTF-8 as U+FFFD; doing it here first
  // makes the text that is measured, cut and digested the very text that the server reads.
  std::string whole = base::ToValidUtf8(payload);
  std::string note = resultTruncationNote(whole.size());
  size_t budget = ResultTextLimit - note.size();
  if (fits(whole, budget)) return whole;
  std::string_view text = whole;
  while (!text.empty() && !fits(text, budget)) {
    size_t c = text.size() * 9 / 10;
    while (c > 0 && isContinuationByte(text[c])) --c;
    text = text.substr(0, c);
  }
  return std::string(text) + note;
}

CallResultBody NewCallResultBody(std::string_view callID, std::string_view status,
                                 std::chrono::system_clock::time_point completedAt,
                                 std::string_view payload) {
  CallResultBody b;
  b.CallID = callID;
  b.CompletedAt = FormatTime(completedAt);
  b.Result = ResultText(payload);
  b.ResultDigest = Sha256Hex(b.Result);
  b.ResultID = fmt::format("res-{}", callID);
  b.Status = status;
  return b;
}

}  // namespace nodeproto
