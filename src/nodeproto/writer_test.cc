/*
 * Checks the exact frames and deadlines that the two write functions hand to a FrameWriter.
 * RecordingWriter stands in for the connection and keeps what it receives, so a test can inspect
 * the JSON text, the deadline, or the absence of a write.
 */
#include "nodeproto/writer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nodeproto {
namespace {

class RecordingWriter final : public FrameWriter {
 public:
  base::Status WriteText(const base::Context& ctx, std::string_view bytes) override {
    // The bytes are copied because the view points into a frame local to writeBuiltEnvelope, gone
    // once that returns.
    frames.emplace_back(bytes);
    deadlines.push_back(ctx.Deadline());
    return base::Ok();
  }
  std::vector<std::string> frames;
  std::vector<std::optional<base::Clock::time_point>> deadlines;
};

TEST(WriterTest, WritesANewEnvelopeWithinTenSeconds) {
  RecordingWriter w;
  auto before = base::Clock::now();
  ASSERT_TRUE(writeEnvelope(base::Context::Background(), w, "ping", "c-1", R"({"nonce":"ab"})"));
  ASSERT_EQ(w.frames.size(), 1u);
  auto env = parseInbound(w.frames[0]);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "ping");
  EXPECT_EQ(env->ConnectionID, "c-1");
  EXPECT_EQ(env->MessageID.size(), 36u);
  // The identifier is new on each call, so it is read back from the frame to build the expected
  // text.
  std::string id = env->MessageID;
  EXPECT_EQ(w.frames[0], R"({"v":1,"type":"ping","message_id":")" + id +
                             R"(","connection_id":"c-1","body":{"nonce":"ab"}})");
  ASSERT_TRUE(w.deadlines[0]);
  EXPECT_LE(*w.deadlines[0], base::Clock::now() + WriteTimeout);
  // Clock readings before and after the call bracket the deadline, since its exact start is
  // unknown to the test.
  EXPECT_GE(*w.deadlines[0], before + WriteTimeout);
}

TEST(WriterTest, CallerDeadlineIsKeptWhenShorter) {
  RecordingWriter w;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(2));
  ASSERT_TRUE(writeBuiltEnvelope(ctx, w, {1, "call.prepared", "resp-m", "c-1", "{}"}));
  EXPECT_EQ(
      w.frames[0],
      R"({"v":1,"type":"call.prepared","message_id":"resp-m","connection_id":"c-1","body":{}})");
  // The 2 s deadline passes through unchanged; the 10 s limit does not extend it.
  EXPECT_EQ(w.deadlines[0], ctx.Deadline());
}

TEST(WriterTest, EncodingFailureWritesNothing) {
  RecordingWriter w;
  // The body is not valid JSON, which makes encoding fail.
  auto st = writeEnvelope(base::Context::Background(), w, "node.status", "", "{oops");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("marshal node.status: ")) << st.error().message();
  EXPECT_TRUE(w.frames.empty());
}

}  // namespace
}  // namespace nodeproto
