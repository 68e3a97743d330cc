#include "toolkit/params.h"

namespace toolkit {

std::string paramString(const base::Json&, std::string_view) {
  return "";
}
int64_t paramIntDefault(const base::Json&, std::string_view, int64_t def) {
  return def;
}
bool paramBoolDefault(const base::Json&, std::string_view, bool def) {
  return def;
}

}  // namespace toolkit
