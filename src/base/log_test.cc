/*
 * Checks the structured text directly, and the time stamp through a line captured by a sink.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"

namespace base::log {
namespace {

TEST(Log, StructuredLines) {
  // The number and the error are formatted by the `Field` template; the space in "a b" is what
  // brings the quotes.
  EXPECT_EQ(FormatStructured(Level::Info, "node connected",
                             {{"connection_id", "c-1"}, {"attempt", 2}, {"err", base::Error("a b")}}),
            "INFO node connected connection_id=c-1 attempt=2 err=\"a b\"");
  EXPECT_EQ(FormatStructured(Level::Warn, "m", {{"body", ""}}), "WARN m body=\"\"");
}

TEST(Log, LinesStartWithLocalTime) {
  std::string got;
  // A sink is a plain function pointer, so the lambda captures nothing and reaches `got` through
  // `user`.
  SetSinkForTesting([](std::string_view line, void* user) { *static_cast<std::string*>(user) += line; },
                    &got);
  Logf("hello {}", 1);
  SetSinkForTesting(nullptr, nullptr);
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 1\n)"))) << got;
}

}  // namespace
}  // namespace base::log
