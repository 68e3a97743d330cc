// generate_file: saves a deliverable for the user, text or decoded binary, as
// output/<today>/<name> under the workspace, and answers with where it is.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/fs/fsguard.h"
#include "toolkit/tool.h"

namespace toolkit::fs {

// Today's local date as broken-down time; the tool only uses year, month and day.
using TodayFn = std::function<std::tm()>;

std::tm localToday();

// `today` names the date of the output folder; tests pass a fixed one.
std::unique_ptr<Tool> NewGenerateFileTool(std::shared_ptr<const FsGuard> guard,
                                          TodayFn today = localToday);

}  // namespace toolkit::fs
