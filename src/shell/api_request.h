// The records of the page's server API requests, and the rules of the proxy that sends them
// (App::ApiRequest and App::ReadBlob in api_request.cc). The page never holds the user's
// token: every request goes out through the session's client, which signs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace shell {

struct FormPartDTO {
  std::string name{};
  std::string filename{};
  std::string contentType{};
  std::string contentB64{};
  std::string value{};
  // The page gave "filename" or "contentB64" (either may be empty): a file part even when its
  // content is empty, so that an empty file uploads.
  bool namesFile = false;
};

struct ApiRequestDTO {
  std::string method{};
  std::string path{};
  std::map<std::string, std::string> headers{};
  std::string body{};
  std::vector<FormPartDTO> form{};
};

struct ApiResponseDTO {
  int status = 0;
  std::string bodyText{};
};

struct BlobDTO {
  std::string contentB64{};
  std::string mimeType{};
  int64_t size = 0;
};

inline constexpr std::chrono::seconds kProxyTimeout{60};
inline constexpr size_t kMaxApiResponseBytes = 32u << 20;
inline constexpr size_t kMaxBlobBytes = 64u << 20;
inline constexpr size_t kMaxBlobErrorBytes = 4096;

// Decodes the page's argument: keys matched without regard to case, unknown keys ignored,
// wrong value types refused.
base::Result<ApiRequestDTO> decodeApiRequestDTO(const base::Json& value);
base::Json ApiResponseJson(const ApiResponseDTO& r);
base::Json BlobJson(const BlobDTO& b);

// "GET", "POST", "PUT" or "DELETE", exactly.
bool allowedMethod(std::string_view method);
// Under /api/v1/ and without ".." anywhere, the query included, neither as written nor once its
// %XX escapes are decoded.
base::Status checkProxyPath(std::string_view path);

// The page's headers that are passed on: If-Match and Idempotency-Key, under their canonical
// names, empty values left out; two spellings of one header with different values are refused.
base::Result<std::map<std::string, std::string>> forwardedFrom(
    const std::map<std::string, std::string>& headers);

}  // namespace shell
