// generate_file: saves a deliverable for the user, text or decoded binary, as
// output/<today>/<name> under the workspace, and answers with where it is.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

// Today's local date as broken-down time; the tool only uses year, month and day.
using TodayFn = std::function<std::tm()>;

std::tm localToday();

// `today` names the date of the output folder; tests pass a fixed one.
std::unique_ptr<Tool> NewGenerateFileTool(std::shared_ptr<const FsGuard> guard,
                                          TodayFn today = localToday);

// Standard Base64 with "=" padding; line feeds and carriage returns anywhere are ignored. A
// failure names the offset in `text` ("illegal base64 data at input byte 3").
base::Result<std::string> decodeBase64(std::string_view text);

}  // namespace toolkit::fs
