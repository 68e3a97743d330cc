/*
 * Turns loosely typed JSON parameters into strings, integers and booleans without failing. Each
 * reader looks its key up through one helper, so parameters that are no object behave like an
 * absent key, then converts the kinds it accepts and otherwise returns the default.
 */
#include "toolkit/params.h"

#include <cmath>
#include <limits>

namespace toolkit {
namespace {

// The member `key` of an object, or null when params is no object or lacks it.
const base::Json* member(const base::Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// Truncation toward zero that stays inside the 64-bit range instead of overflowing.
int64_t truncateDouble(double v) {
  // The largest int64_t has no exact double, but 2^63 has, hence >= here and < below: -2^63 itself
  // still fits. NaN would pass both comparisons, so callers must exclude it first.
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool parseInt(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  // Accumulate as a negative number so that the most negative value parses too.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Tests before multiplying, as overflow would be undefined. With v at -922337203685477580 the
    // digit 8 is accepted and gives the minimum exactly; for 9 the bound becomes
    // -922337203685477579 and the text is rejected.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign is
    // out of range.
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  *out = v;
  return true;
}

}  // namespace

std::string paramString(const base::Json& params, std::string_view key) {
  const base::Json* v = member(params, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get_ref<const std::string&>();
}

int64_t paramIntDefault(const base::Json& params, std::string_view key, int64_t def) {
  const base::Json* v = member(params, key);
  if (v == nullptr) return def;
  // Must come before the test for integers, which is true for unsigned numbers as well; reading a
  // large one as int64_t would turn it negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    return std::isfinite(d) ? truncateDouble(d) : def;
  }
  if (v->is_string()) {
    int64_t out = 0;
    return parseInt(v->get_ref<const std::string&>(), &out) ? out : def;
  }
  return def;
}

bool paramBoolDefault(const base::Json& params, std::string_view key, bool def) {
  const base::Json* v = member(params, key);
  if (v == nullptr) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_string()) return def;
  std::string s = v->get<std::string>();
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (s == "true" || s == "yes" || s == "1") return true;
  if (s == "false" || s == "no" || s == "0") return false;
  return def;
}

}  // namespace toolkit
