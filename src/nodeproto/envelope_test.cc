/*
 * Checks the frame codec from both sides. Encoding is compared with exact frame texts, so key
 * order, spacing and escapes all count. Decoding is checked through error messages for refused
 * frames and through the fields of accepted ones, with the body compared as raw text.
 */
#include "nodeproto/envelope.h"

#include <gtest/gtest.h>

namespace nodeproto {
namespace {

// The initializers of env follow the member order of Envelope: version, type, message id,
// connection id, body.
struct EncodeCase {
  const char* name;
  Envelope env;
  std::string want;
};

// The rows with line separators and invalid UTF-8 use ordinary literals, because \xE2 must become
// a real byte; in a raw literal it would stay four characters.
TEST(EnvelopeTest, EncodesKeysInOrderWithCompactedEscapedBody) {
  const EncodeCase cases[] = {
      {"hello without connection",
       {1, "hello", "m-1", "", R"({"a":1})"},
       R"({"v":1,"type":"hello","message_id":"m-1","body":{"a":1}})"},
      {"with connection",
       {1, "ping", "m-2", "c-9", R"({"nonce":"ab"})"},
       R"({"v":1,"type":"ping","message_id":"m-2","connection_id":"c-9","body":{"nonce":"ab"}})"},
      {"white space dropped, order and numbers kept",
       {1, "x", "m", "", "{ \"b\" : 1.50 ,\n\"a\": [ 1, 2 ] }"},
       R"({"v":1,"type":"x","message_id":"m","body":{"b":1.50,"a":[1,2]}})"},
      {"white space inside strings kept",
       {1, "x", "m", "", R"({"a":" a b "})"},
       R"({"v":1,"type":"x","message_id":"m","body":{"a":" a b "}})"},
      {"html characters escaped",
       {1, "x", "m", "<c>", R"({"a":"<b>&"})"},
       R"({"v":1,"type":"x","message_id":"m","connection_id":"\u003cc\u003e","body":{"a":"\u003cb\u003e\u0026"}})"},
      {"line separators escaped",
       {1, "x", "m", "", "{\"a\":\"\xE2\x80\xA8\xE2\x80\xA9\"}"},
       R"({"v":1,"type":"x","message_id":"m","body":{"a":"\u2028\u2029"}})"},
      {"escapes kept",
       {1, "x", "m", "", R"({"a":"q\"\\"})"},
       R"({"v":1,"type":"x","message_id":"m","body":{"a":"q\"\\"}})"},
      {"invalid utf-8 replaced",
       {1, "x", "m", "", "{\"a\":\"\xFF\"}"},
       "{\"v\":1,\"type\":\"x\",\"message_id\":\"m\",\"body\":{\"a\":\"\xEF\xBF\xBD\"}}"},
      {"empty body is null",
       {1, "x", "m", "", ""},
       R"({"v":1,"type":"x","message_id":"m","body":null})"},
  };
  for (const auto& c : cases) {
    auto got = encodeEnvelope(c.env);
    // A failed result has no text to compare, so ASSERT stops here, while the EXPECT below lets
    // the remaining rows run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(EnvelopeTest, BodyThatIsNotJsonDoesNotEncode) {
  // The object breaks off after its colon, so compactBody fails and encodeEnvelope returns that
  // error before it builds any frame text.
  EXPECT_FALSE(encodeEnvelope({1, "x", "m", "", "{\"a\":"}));
}

struct ParseErrorCase {
  const char* frame;
  std::string want;  // whole message, or a prefix when it ends in ": "
};

// The order of checks shows in the rows: a missing v is reported as version 0, and 1.5 fails as a
// mistyped field before the version is compared.
TEST(ParseInboundTest, Errors) {
  const ParseErrorCase cases[] = {
      {R"({"v":2,"type":"ping"})", "node: неподдерживаемая версия протокола 2"},
      {R"({"type":"ping"})", "node: неподдерживаемая версия протокола 0"},
      {R"({"v":1})", "node: кадр без type"},
      {R"({"v":1,"type":""})", "node: кадр без type"},
      {R"({"v":"1","type":"ping"})", "node: некорректный кадр: "},
      {R"({"v":1.5,"type":"ping"})", "node: некорректный кадр: "},
      {R"({"v":1,"type":7})", "node: некорректный кадр: "},
      {R"([1])", "node: некорректный кадр: "},
      {R"(null)", "node: некорректный кадр: "},
      {R"({"v":1,)", "node: некорректный кадр: "},
      {"", "node: некорректный кадр: "},
  };
  for (const auto& c : cases) {
    auto got = parseInbound(c.frame);
    ASSERT_FALSE(got) << c.frame;
    // Rows that end in ": " fix only the program's own prefix, which leaves the decoder free in
    // its wording.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(c.want))
          << c.frame << " -> " << got.error().message();
      // A message equal to the bare prefix would pass starts_with, so the length proves that a
      // reason follows.
      EXPECT_GT(got.error().message().size(), c.want.size()) << "decoder message missing";
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.frame;
    }
  }
}

// The value starts at its brace, without the space after the colon, but the spaces inside and the
// spelling 1.0 survive.
TEST(ParseInboundTest, KeepsBodyBytesAndMatchesKeysLeniently) {
  auto env = parseInbound(
      R"({"V":1,"Type":"call.offer","MESSAGE_ID":"m-1","connection_id":"c-1","extra":{"x":[1]},)"
      R"("Body": { "b" : 2, "a" : 1.0 }})");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Type, "call.offer");
  EXPECT_EQ(env->MessageID, "m-1");
  EXPECT_EQ(env->ConnectionID, "c-1");
  EXPECT_EQ(env->Body, R"({ "b" : 2, "a" : 1.0 })");
}

TEST(ParseInboundTest, NullAndAbsentLeaveFieldsEmpty) {
  auto env = parseInbound(R"({"v":1,"type":"pong","message_id":null,"body":null})");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->MessageID, "");
  EXPECT_EQ(env->Body, "");
  // This frame omits both members instead of setting them to null, and the result is the same
  // empty text.
  env = parseInbound(R"({"v":1,"type":"pong"})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Body, "");
  EXPECT_EQ(env->ConnectionID, "");
}

// The whole frame is repaired before parsing, so the raw body also carries EF BF BD where FE
// stood.
TEST(ParseInboundTest, InvalidUtf8ReadsAsReplacementCharacter) {
  auto env = parseInbound("{\"v\":1,\"type\":\"t\xFF\",\"body\":{\"a\":\"\xFE\"}}");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Type, "t\xEF\xBF\xBD");
  EXPECT_EQ(env->Body, "{\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace nodeproto
