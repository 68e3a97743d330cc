// The user's profile and the avatar images.
#include "devserver/api.h"
#include "devserver/util.h"

namespace devserver {
namespace {

using base::Json;

// The complete set of profile keys. Reading, updating and validating all loop over it, so a key in
// a request that is not listed here is ignored and never stored.
const char* kProfileKeys[] = {"display_name", "language",  "tech_level",  "answer_preference",
                              "main_tasks",   "irritants", "preferences", "profile_freeform",
                              "email",        "timezone"};
constexpr size_t kMaxFieldLength = 4000;

// Builds an object that has every known key. One that is missing or holds something other than a
// string comes out as an empty string, so clients need not test for absent keys.
Json profileJson(const User& u) {
  Json p = Json::object();
  for (const char* key : kProfileKeys) {
    auto it = u.profile.find(key);
    p[key] = it != u.profile.end() && it->is_string() ? *it : Json("");
  }
  return p;
}

Response updateProfile(ApiCall& call) {
  Response err;
  auto body = call.JsonBody(&err);
  if (!body) return err;
  Json fields = Json::object();
  // Works on a copy of the current values. The user's profile is replaced only at the end, so a
  // request with one bad field changes nothing.
  Json next = profileJson(call.user);
  for (const char* key : kProfileKeys) {
    std::string value;
    // Each key is decoded on its own, so a wrong type in one does not hide errors in the others. A
    // body with a numeric language and a malformed email gets both reported.
    auto st = base::ObjectDecoder().Field(key, &value).Decode(*body);
    if (!st) {
      fields[key] = "must be a string";
      continue;
    }
    bool given = false;
    // An omitted key and an empty string both leave value empty, so the body's keys are searched
    // to tell them apart. Omitted keys keep their stored value, while an explicit empty string
    // clears the field.
    for (auto it = body->begin(); it != body->end(); ++it) given |= it.key() == key;
    if (!given) continue;
    if (value.size() > kMaxFieldLength) fields[key] = "too long";
    next[key] = value;
  }
  std::string email = next["email"];
  // A rough check: an address needs an @ and must have no space. Empty is allowed, since the field
  // is optional.
  if (!email.empty() &&
      (email.find('@') == std::string::npos || email.find(' ') != std::string::npos)) {
    fields["email"] = "not an e-mail address";
  }
  if (!fields.empty()) return BadRequest("invalid profile", fields);
  call.user.profile = next;
  return JsonResponse(200, next);
}

}  // namespace

std::optional<Response> HandleProfileApi(ApiCall& call) {
  if (!call.Match({"profile"})) return std::nullopt;
  if (call.req.method == "GET") return JsonResponse(200, profileJson(call.user));
  if (call.req.method == "PUT") return updateProfile(call);
  return MethodNotAllowed();
}

// /avatars/{kind}/{id}/{size}: an SVG with the first letter of the name on a colour of its own.
Response AvatarImage(App& app, const std::vector<std::string>& seg) {
  if (seg.size() != 4 || (seg[1] != "users" && seg[1] != "agents"))
    return NotFound("avatar not found");
  auto id = ParseInt(seg[2]);
  auto size = ParseInt(seg[3]);
  if (!id || !size || *size < 1 || *size > 1024) return NotFound("avatar not found");
  std::string name;
  State& st = app.state;
  if (seg[1] == "users") {
    if (const User* u = st.UserById(*id)) name = u->profile.value("display_name", u->username);
  } else if (const Agent* a = st.AgentById(*id)) {
    name = a->name;
  }
  if (name.empty()) return NotFound("avatar not found");
  // The first character, whole even when it takes several bytes.
  size_t len = 1;
  unsigned char c0 = static_cast<unsigned char>(name[0]);
  // In UTF-8 the lead byte gives the length of the character. For "Демо" the first byte is 0xD0,
  // which lies between 0xC0 and 0xE0, so two bytes are taken; cutting after one would put invalid
  // text into the SVG.
  if (c0 >= 0xF0)
    len = 4;
  else if (c0 >= 0xE0)
    len = 3;
  else if (c0 >= 0xC0)
    len = 2;
  std::string letter = name.substr(0, std::min(len, name.size()));
  // These characters have a meaning in XML and would break the markup if inserted as they are.
  if (letter == "<" || letter == "&" || letter == ">") letter = "?";
  static const char* kColors[] = {"#5b8def", "#e0645c", "#43a36b", "#d39a2c", "#8e6bd3"};
  Response r;
  r.content_type = "image/svg+xml";
  r.headers.emplace_back("Cache-Control", "max-age=3600");
  // The drawing is laid out on a fixed 64 by 64 view box, so the size only scales it. The colour
  // follows from the id: 7 % 5 is 2, the third entry, and the same id keeps its colour.
  r.body = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 64 "
      "64\">"
      "<rect width=\"64\" height=\"64\" rx=\"32\" fill=\"{1}\"/>"
      "<text x=\"32\" y=\"42\" font-size=\"30\" text-anchor=\"middle\" fill=\"#fff\" "
      "font-family=\"sans-serif\">{2}</text></svg>",
      *size, kColors[*id % 5], letter);
  return r;
}

}  // namespace devserver
