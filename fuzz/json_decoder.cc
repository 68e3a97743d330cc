// The JSON conventions' reader: ParseJson and ObjectDecoder with a field of every kind. Parsed
// values are at most 512 levels deep, so writing them recurses safely, and what is written
// parses again to the same value.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::ParseJson(text);
  if (!parsed) return 0;

  std::string written = base::WriteJson(*parsed);
  auto again = base::ParseJson(written);
  if (!again || base::WriteJson(*again) != written) std::abort();

  std::string s;
  int64_t i64 = 0;
  int i = 0;
  bool b = false;
  double d = 0;
  std::vector<std::string> strings;
  std::vector<int64_t> ints;
  std::map<std::string, std::string> layer;
  base::Json any;
  std::string nested;
  (void)base::ObjectDecoder()
      .Field("s", &s)
      .Field("i64", &i64)
      .Field("i", &i)
      .Field("b", &b)
      .Field("d", &d)
      .Field("strings", &strings)
      .Field("ints", &ints)
      .Field("layer", &layer)
      .Field("any", &any)
      .Field(
          "nested",
          [&](const base::Json& v) { return base::ObjectDecoder().Field("s", &nested).Decode(v); })
      .Decode(*parsed);
  return 0;
}
