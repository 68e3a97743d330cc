// The server API proxy: the page's requests go out through the session's client, narrowed to
// four methods, paths under /api/v1/, two forwarded headers besides the content type, and
// fixed size and time limits. The checks run in a fixed order (method, path, connection, form,
// headers, sending, reading, size), which decides the message the page sees first.
#include "shell/api_request.h"

#include <array>

#include "base/encoding.h"
#include "base/quote.h"
#include "client/http_request.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/multipart.h"

namespace shell {
namespace {

constexpr std::array<std::string_view, 4> allowedMethods = {"GET", "POST", "PUT", "DELETE"};
// The spelling here has to be the one client::canonicalHeaderKey returns, because forwardedFrom
// compares byte for byte after canonicalizing the page's key; an entry written "if-match" would
// match nothing.
constexpr std::array<std::string_view, 2> forwardedHeaders = {"If-Match", "Idempotency-Key"};

base::Status decodeFormPart(const base::Json& v, FormPartDTO& part) {
  TRY(base::ObjectDecoder()
          .Field("name", &part.name)
          .Field("filename", &part.filename)
          .Field("contentType", &part.contentType)
          .Field("contentB64", &part.contentB64)
          .Field("value", &part.value)
          .Decode(v));
  auto given = [&v](const char* key) { return v.contains(key) && !v.at(key).is_null(); };
  part.namesFile = given("filename") || given("contentB64");
  return base::Ok();
}

// The multipart body of the page's form and its content type.
base::Result<std::pair<std::string, std::string>> buildForm(const std::vector<FormPartDTO>& form) {
  auto writer = MultipartWriter::Create();
  if (!writer)
    return base::Fail(base::Wrapf(writer.error(), "shell: multipart: {}", writer.error()));
  MultipartWriter& w = *writer;
  for (const FormPartDTO& part : form) {
    if (!part.value.empty()) {
      if (auto st = w.WriteField(part.name, part.value); !st) {
        return base::Fail(
            base::Wrapf(st.error(), "shell: multipart field {}: {}", part.name, st.error()));
      }
      continue;
    }
    // A part that names a file is one even when empty; a part with neither is left out.
    if (part.contentB64.empty() && !part.namesFile) continue;
    auto content = base::DecodeBase64(part.contentB64);
    if (!content) {
      return base::Fail(base::Wrapf(content.error(), "shell: битая base64-часть {}: {}", part.name,
                                    content.error()));
    }
    std::vector<std::pair<std::string, std::string>> header = {
        {"Content-Disposition",
         fmt::format("form-data; name=\"{}\"; filename=\"{}\"", sanitizeMIMEHeaderToken(part.name),
                     sanitizeMIMEHeaderToken(part.filename))}};
    // A line break in the page's content type would start a header of its own in the form.
    if (!part.contentType.empty()) {
      header.emplace_back("Content-Type", dropControlCharacters(part.contentType));
    }
    if (auto st = w.WritePart(header, *content); !st) {
      return base::Fail(base::Wrapf(st.error(), "shell: multipart write: {}", st.error()));
    }
  }
  if (auto st = w.Close(); !st) {
    return base::Fail(base::Wrapf(st.error(), "shell: multipart close: {}", st.error()));
  }
  std::string contentType = w.FormDataContentType();
  return std::pair{std::string(w.TakeBody()), std::move(contentType)};
}

}  // namespace

base::Result<ApiRequestDTO> decodeApiRequestDTO(const base::Json& value) {
  ApiRequestDTO dto;
  auto readForm = [&dto](const base::Json& v) -> base::Status {
    if (!v.is_array()) {
      return base::Fail(base::Errorf("cannot decode {} into field \"form\" of type []FormPartDTO",
                                     v.type_name()));
    }
    // Starting from an empty list means that a repeated call replaces the parts and never mixes
    // two arrays.
    dto.form.clear();
    for (const base::Json& item : v) {
      FormPartDTO part;
      // One part that cannot be decoded fails the whole request; the list is not sent in part.
      TRY(decodeFormPart(item, part));
      dto.form.push_back(std::move(part));
    }
    return base::Ok();
  };
  base::ObjectDecoder decoder;
  decoder.Field("method", &dto.method)
      .Field("path", &dto.path)
      .Field("headers", &dto.headers)
      .Field("body", &dto.body)
      .Field("form", readForm);
  TRY(decoder.Decode(value));
  return dto;
}

base::Json ApiResponseJson(const ApiResponseDTO& r) {
  base::Json j = base::Json::object();
  j["status"] = r.status;
  // Bytes that are not UTF-8 reach the page as U+FFFD.
  j["bodyText"] = base::ToValidUtf8(r.bodyText);
  return j;
}

// The size counts the decoded bytes, not the base64 text: the bytes 00 ff 10 give size 3 and the
// four characters "AP8Q". Only the MIME type, which is the server's own text, needs the UTF-8
// repair.
base::Json BlobJson(const BlobDTO& b) {
  base::Json j = base::Json::object();
  j["contentB64"] = b.contentB64;
  j["mimeType"] = base::ToValidUtf8(b.mimeType);
  j["size"] = b.size;
  return j;
}

bool allowedMethod(std::string_view method) {
  for (std::string_view m : allowedMethods) {
    if (m == method) return true;
  }
  return false;
}

namespace {

// `text` with every %XX escape (either case) replaced by its byte; a "%" that does not start
// one stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    bool escape = text[i] == '%' && i + 2 < text.size();
    int hi = escape ? base::HexDigitValue(text[i + 1]) : -1;
    int lo = escape ? base::HexDigitValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// True when one of the '/'- (or '\\'-) separated parts of `text` is "..".
bool hasDotDotSegment(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/' && text[i] != '\\') continue;
    if (text.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

base::Status checkProxyPath(std::string_view path) {
  // A server decodes the path before it routes it, and a query value may be a path of its own
  // (`workspace/read?path=…`): the rule is judged on each once percent-decoded, so "%2e%2e",
  // ".%2E" or "%2F..%2F" are ".." as much as ".." is. Only a ".." that stands as a path segment
  // is refused: "v1..2.txt" is a name.
  auto refused = [&] { return base::Fail(base::Errorf("shell: путь не разрешён: {}", path)); };
  if (!path.starts_with("/api/v1/")) return refused();
  size_t q = path.find('?');
  if (hasDotDotSegment(percentDecoded(path.substr(0, q)))) return refused();
  if (q == std::string_view::npos) return base::Ok();
  std::string_view query = path.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (hasDotDotSegment(percentDecoded(pair.substr(0, eq)))) return refused();
    if (eq != std::string_view::npos && hasDotDotSegment(percentDecoded(pair.substr(eq + 1)))) {
      return refused();
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return base::Ok();
}

base::Result<std::map<std::string, std::string>> forwardedFrom(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : headers) {
    std::string canonical = client::canonicalHeaderKey(key);
    bool forwarded = false;
    for (std::string_view h : forwardedHeaders) forwarded = forwarded || h == canonical;
    // Empty values are dropped before the conflict check, so "IF-MATCH: 7" beside an empty
    // "If-Match" gives 7 and no error.
    if (!forwarded || value.empty()) continue;
    // emplace keeps the value already stored. A second spelling therefore passes only if it says
    // the same: 7 and 7 give one header, 7 and 8 fail.
    auto [it, inserted] = out.emplace(canonical, value);
    if (!inserted && it->second != value) {
      return base::Fail(base::Errorf("shell: конфликтующие значения заголовка {}", canonical));
    }
  }
  return out;
}

base::Result<ApiResponseDTO> App::ApiRequest(const base::Context& ctx, const ApiRequestDTO& req) {
  if (!allowedMethod(req.method)) {
    return base::Fail(base::Errorf("shell: метод {} не разрешён", base::Quote(req.method)));
  }
  TRY(checkProxyPath(req.path));
  auto c = session_->Client();
  if (!c) return base::Fail(ErrNotConnected);
  base::Context limited = ctx.WithTimeout(kProxyTimeout);

  std::string contentType;
  // The map is searched by exact key. A page that writes "content-type" sends no content type,
  // since forwardedFrom does not pass that header on either.
  if (auto it = req.headers.find("Content-Type"); it != req.headers.end()) contentType = it->second;
  std::optional<std::string> body;
  // A form takes precedence over the body text, and its content type replaces the page's because
  // it has to name the boundary. With neither form nor text, body stays nullopt.
  if (!req.form.empty()) {
    auto [formBody, formType] = TRY(buildForm(req.form));
    body = std::move(formBody);
    contentType = std::move(formType);
  } else if (!req.body.empty()) {
    body = req.body;
  }
  auto headers = TRY(forwardedFrom(req.headers));

  auto resp = c->Do(limited, req.method, req.path, contentType, std::move(body), headers);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "shell: {}", resp.error()));
  // One byte more than the limit is asked for, so that a body of exactly 32 MiB can be told from a
  // longer one without reading the rest.
  auto text = resp->ReadAtMost(kMaxApiResponseBytes + 1);
  // The response is closed before the result is looked at, so the failure returns below leave
  // nothing open.
  resp->Close();
  if (!text) return base::Fail(base::Wrapf(text.error(), "shell: чтение ответа: {}", text.error()));
  if (text->size() > kMaxApiResponseBytes) {
    return base::Fail(base::Error("shell: ответ превышает 32 MiB"));
  }
  // The status is passed on as it came: a 404 or 500 is a successful result here, and the page has
  // to look at the status itself.
  return ApiResponseDTO{.status = resp->status(), .bodyText = std::move(*text)};
}

base::Result<BlobDTO> App::ReadBlob(const base::Context& ctx, std::string_view path) {
  TRY(checkProxyPath(path));
  auto c = session_->Client();
  if (!c) return base::Fail(ErrNotConnected);
  base::Context limited = ctx.WithTimeout(kProxyTimeout);

  auto resp = c->Do(limited, "GET", path, "", std::nullopt, {});
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "shell: {}", resp.error()));
  if (resp->status() >= 400) {
    // The error text is what could be read of it; a failed read leaves it shorter.
    std::string text = resp->ReadAtMost(kMaxBlobErrorBytes).value_or("");
    resp->Close();
    return base::Fail(base::Errorf("shell: HTTP {}: {}", resp->status(), text));
  }
  auto content = resp->ReadAtMost(kMaxBlobBytes + 1);
  resp->Close();
  if (!content)
    return base::Fail(base::Wrapf(content.error(), "shell: чтение: {}", content.error()));
  if (content->size() > kMaxBlobBytes)
    return base::Fail(base::Error("shell: файл превышает 64 MiB"));
  return BlobDTO{.contentB64 = base::EncodeBase64(*content),
                 .mimeType = resp->headers().Get("Content-Type"),
                 .size = static_cast<int64_t>(content->size())};
}

}  // namespace shell
