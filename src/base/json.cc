#include "base/json.h"

#include <limits>
#include <optional>

#include "base/encoding.h"

namespace base {
namespace {

template <typename J>
std::string dumpCompact(const J& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  // "<", ">", "&" and the two line separators can only occur inside strings in JSON text, so
  // escaping them over the whole text touches nothing else.
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size();) i += AppendEscapedChar(raw, i, out);
  return out;
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
  std::string got = typeName(v);
  if (v.is_number()) got = "number " + v.dump();
  return Errorf("cannot decode {} into field {:?} of type {}", got, field, want);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// The code unit of the \uXXXX escape at text[i] (the backslash), or -1 when there is none.
int32_t unicodeEscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigitValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// JSON text may escape half of a surrogate pair alone ("\ud800"), which the library's parser
// refuses. ParseJson reads it as it reads invalid UTF-8, as U+FFFD: the escape is rewritten as
// "\ufffd", of the same length, so positions in error messages stay true. Returns nothing when
// no escape needs it. A backslash occurs only inside strings (anywhere else the text is not
// JSON at all), and every escape is stepped over whole, so "\\ud800" (an escaped backslash
// followed by text) is left alone.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    int32_t unit = unicodeEscapeAt(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, or a backslash that the parser will refuse
      continue;
    }
    if (unit <= 0xDBFF) {
      int32_t low = unicodeEscapeAt(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a whole pair
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

// The deepest nesting of arrays and objects that ParseJson accepts, the top-level value being
// level 1: one limit for every text the program reads from outside (frames, arguments, HTTP
// answers, state files, the page's calls). A deeper text is a parse error ("nesting deeper
// than 512 levels"), found while parsing, so no tree that code walks recursively (copying,
// writing, decoding) is ever deeper than this.
constexpr int MaxJsonDepth = 512;

// Builds the tree as the library's own parser does and stops the parse as soon as arrays and
// objects nest deeper than `MaxJsonDepth`. The library's parser itself is iterative, so a text
// of any depth reaches this check without recursion.
class depthLimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit depthLimitedBuilder(Json& root) : dom_(root, /*allow_exceptions=*/true) {}

  bool tooDeep() const { return tooDeep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  bool enter() {
    if (++depth_ <= MaxJsonDepth) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

size_t AppendEscapedChar(std::string_view text, size_t i, std::string& out) {
  char c = text[i];
  switch (c) {
    case '<':
      out += "\\u003c";
      return 1;
    case '>':
      out += "\\u003e";
      return 1;
    case '&':
      out += "\\u0026";
      return 1;
    default:
      break;
  }
  if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
      (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    return 3;
  }
  out += c;
  return 1;
}

std::string WriteJson(const Json& value) {
  return dumpCompact(value);
}
std::string WriteJson(const SortedJson& value) {
  return dumpCompact(value);
}
std::string QuoteJson(std::string_view text) {
  return dumpCompact(Json(std::string(text)));
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8SequenceLength(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  std::string fixed;
  if (!IsValidUtf8(text)) {
    fixed = ToValidUtf8(text);
    text = fixed;
  }
  if (auto replaced = replaceLoneSurrogates(text)) {
    fixed = std::move(*replaced);
    text = fixed;
  }
  try {
    Json value;
    depthLimitedBuilder builder(value);
    bool complete = Json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.tooDeep()) return Fail(Errorf("nesting deeper than {} levels", MaxJsonDepth));
    if (!complete) return Fail(Error("syntax error"));
    return value;
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) {
      msg = msg.substr(p + 2);
    }
    return Fail(Error(msg));
  }
}

Result<std::string> JsonString(const Json& v, std::string_view field) {
  if (!v.is_string()) return Fail(typeError(v, field, "string"));
  return v.get<std::string>();
}

Result<int64_t> JsonInt(const Json& v, std::string_view field) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return Fail(typeError(v, field, "int64"));
}

Result<bool> JsonBool(const Json& v, std::string_view field) {
  if (!v.is_boolean()) return Fail(typeError(v, field, "bool"));
  return v.get<bool>();
}

ObjectDecoder& ObjectDecoder::Add(std::string name, std::function<Status(const Json&)> read) {
  fields_.push_back(Entry{std::move(name), std::move(read)});
  return *this;
}

ObjectDecoder& ObjectDecoder::Field(std::string name, std::string* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    *out = TRY(JsonString(v, name));
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, int64_t* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    *out = TRY(JsonInt(v, name));
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, int* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    int64_t n = TRY(JsonInt(v, name));
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return Fail(typeError(v, name, "int"));
    }
    *out = static_cast<int>(n);
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, bool* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    *out = TRY(JsonBool(v, name));
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, double* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    if (!v.is_number()) return Fail(typeError(v, name, "float64"));
    *out = v.get<double>();
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, std::vector<std::string>* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    if (!v.is_array()) return Fail(typeError(v, name, "[]string"));
    std::vector<std::string> items;
    for (const Json& item : v) {
      items.push_back(item.is_null() ? std::string() : TRY(JsonString(item, name)));
    }
    *out = std::move(items);
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, std::vector<int64_t>* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    if (!v.is_array()) return Fail(typeError(v, name, "[]int64"));
    std::vector<int64_t> items;
    for (const Json& item : v) items.push_back(item.is_null() ? 0 : TRY(JsonInt(item, name)));
    *out = std::move(items);
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, std::map<std::string, std::string>* out) {
  return Add(name, [out, name](const Json& v) -> Status {
    if (!v.is_object()) return Fail(typeError(v, name, "map[string]string"));
    std::map<std::string, std::string> items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      items[it.key()] = it.value().is_null() ? std::string() : TRY(JsonString(it.value(), name));
    }
    *out = std::move(items);
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, Json* out) {
  return Add(name, [out](const Json& v) -> Status {
    *out = v;
    return Ok();
  });
}

ObjectDecoder& ObjectDecoder::Field(std::string name, std::function<Status(const Json&)> read) {
  return Add(std::move(name), std::move(read));
}

const ObjectDecoder::Entry* ObjectDecoder::Find(std::string_view key) const {
  for (const Entry& e : fields_) {
    if (e.name == key) return &e;
  }
  for (const Entry& e : fields_) {
    if (equalFold(e.name, key)) return &e;
  }
  return nullptr;
}

Status ObjectDecoder::Decode(const Json& value) const {
  if (value.is_null()) return Ok();
  if (!value.is_object()) {
    return Fail(Errorf("cannot decode {} into an object", typeName(value)));
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Entry* e = Find(it.key());
    if (!e) continue;
    if (it.value().is_null()) continue;  // null leaves the field as it is
    TRY(e->read(it.value()));
  }
  return Ok();
}

Status ObjectDecoder::DecodeText(std::string_view text) const {
  Json value = TRY(ParseJson(text));
  return Decode(value);
}

}  // namespace base
