// Reading of multipart/form-data bodies (uploads).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace devserver {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for file parts
  std::string content_type;
  std::string data;
};

// Parses a body given its Content-Type header. At most 64 parts are accepted.
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type,
                                                   std::string_view body);

}  // namespace devserver
