/*
 * Builds the answers of the handlers: errors take the same JSON path as successes, and fields are
 * sent only when they are an object, so the default null leaves them out.
 */
#include "devserver/http_message.h"

namespace devserver {

Response JsonResponse(int status, const base::Json& body) {
  Response r;
  r.status = status;
  r.body = base::WriteJson(body);
  return r;
}

Response ErrorResponse(int status, std::string code, std::string message, base::Json fields) {
  base::Json body = base::Json::object();
  body["error"] = std::move(code);
  body["message"] = std::move(message);
  if (fields.is_object()) body["fields"] = std::move(fields);
  return JsonResponse(status, body);
}

Response NoContent() {
  Response r;
  r.status = 204;
  // With an empty type the transport sends no Content-Type header.
  r.content_type.clear();
  return r;
}

}  // namespace devserver
