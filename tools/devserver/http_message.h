// Requests and answers as the handlers see them, free of the network library, so that the
// handlers compile without it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace devserver {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as received
  std::string path;    // percent-decoded path
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string peer;  // "address:port"
  bool peer_loopback = false;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When above 1: the body goes out in that many pieces with a pause between them.
  int slow_pieces = 0;
  // No answer at all: the connection is held open, silent, until the client gives up.
  bool no_answer = false;
  // When >= 0: the head and this many bytes of the body go out, then nothing more (the
  // connection held open, silent).
  int64_t stall_after_bytes = -1;
};

Response JsonResponse(int status, const base::Json& body);
// The error body of the API: {"error": code, "message": text[, "fields": {...}]}.
Response ErrorResponse(int status, std::string code, std::string message,
                       base::Json fields = nullptr);
Response NoContent();

}  // namespace devserver
