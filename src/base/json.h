// The program's JSON conventions, in one place.
//
// Writing: compact UTF-8; "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026,
// \u2028, \u2029; bytes that are not valid UTF-8 written as U+FFFD. Records are built as
// `Json` (nlohmann::ordered_json: keys in the order they are set), maps as `SortedJson`
// (keys in ascending byte order).
//
// Reading: `Parse` accepts any JSON text (invalid UTF-8 inside it reads as U+FFFD) and keeps the
// members of objects in document order. `ObjectDecoder` fills the fields of a record: keys are
// matched to fields without regard to letter case (an exact match preferred), unknown keys are
// ignored, `null` leaves a field as it is, and a value of the wrong type fails the decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Compact text with the escapes above.
std::string WriteJson(const Json& value);
std::string WriteJson(const SortedJson& value);
// The JSON string literal (quotes included) for `text`, with the same escapes.
std::string QuoteJson(std::string_view text);

// Copies the character at text[i] to `out`, as an escape when it is one of "<", ">", "&",
// U+2028 or U+2029; returns how many bytes of `text` it took. For text already in JSON form.
size_t AppendEscapedChar(std::string_view text, size_t i, std::string& out);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string ToValidUtf8(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);

// Parses one JSON text. The error message describes the problem (for example
// "syntax error at byte 3: unexpected end of input").
Result<Json> ParseJson(std::string_view text);

// Fills record fields from a JSON object.
//
//   std::string id; int64_t agent = 0;
//   TRY(ObjectDecoder().Field("call_id", &id).Field("agent_id", &agent).Decode(value));
class ObjectDecoder {
 public:
  ObjectDecoder& Field(std::string name, std::string* out);
  ObjectDecoder& Field(std::string name, int64_t* out);
  ObjectDecoder& Field(std::string name, int* out);
  ObjectDecoder& Field(std::string name, bool* out);
  ObjectDecoder& Field(std::string name, double* out);
  ObjectDecoder& Field(std::string name, std::vector<std::string>* out);
  ObjectDecoder& Field(std::string name, std::vector<int64_t>* out);
  ObjectDecoder& Field(std::string name, std::map<std::string, std::string>* out);
  // Any JSON value, kept as it is (null included: the field then holds null).
  ObjectDecoder& Field(std::string name, Json* out);
  // A custom reader for nested records; it is not called for null.
  ObjectDecoder& Field(std::string name, std::function<Status(const Json&)> read);

  // `value` must be an object, or null (which sets nothing). Members are applied in document
  // order, so of two keys that match one field the later one wins.
  Status Decode(const Json& value) const;
  // Parses `text` and decodes it.
  Status DecodeText(std::string_view text) const;

 private:
  struct Entry {
    std::string name;
    std::function<Status(const Json&)> read;
  };
  ObjectDecoder& Add(std::string name, std::function<Status(const Json&)> read);
  const Entry* Find(std::string_view key) const;
  std::vector<Entry> fields_;
};

// Strict conversions used by the decoder; exposed for code that reads single values.
Result<std::string> JsonString(const Json& v, std::string_view field);
Result<int64_t> JsonInt(const Json& v, std::string_view field);
Result<bool> JsonBool(const Json& v, std::string_view field);

}  // namespace base
