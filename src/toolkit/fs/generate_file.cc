/*
 * Implements a tool that writes text or decoded base64 into a dated folder under "output" and
 * reports the path and size. A call reduces the file name to its last element, has the guard
 * approve the resulting path, keeps a preimage, makes the folders and then writes the file
 * atomically. Folders and file are reached beneath the root that the guard approved. Failures
 * along the way come back as "Error: ..." texts, not as a failed result.
 */
#include "toolkit/fs/generate_file.h"

#include <exception>

#include <fmt/format.h>

#include "base/encoding.h"
#include "platform/sys_error.h"
#include "toolkit/fs/atomic_write.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/fs/helpers.h"
#include "toolkit/fs/preimage.h"
#include "toolkit/params.h"

namespace toolkit::fs {
namespace {

constexpr char kDescription[] =
    "Generate a downloadable file for the user.\n"
    "\n"
    "The file is saved in the output directory of the workspace (organized by date) and a "
    "download reference is returned. Use this when you need to create a file the user can "
    "download \u2014 reports, exports, generated documents, etc.\n"
    "\n"
    "Difference from write_file:\n"
    "- write_file: saves to an arbitrary path in the workspace (for project files, code, etc.)\n"
    "- generate_file: saves to the output/ directory with a download URL (for user-facing "
    "deliverables)\n"
    "\n"
    "Options:\n"
    "- `is_binary`: set to true and provide base64-encoded content for binary files (images, "
    "spreadsheets, etc.)\n"
    "- `mime_type`: optional, auto-detected from the file extension if omitted";

base::Json schema() {
  auto prop = [](const char* type, const char* description) {
    return base::Json{{"type", type}, {"description", description}};
  };
  base::Json props = base::Json::object();
  props["filename"] = prop("string", "Name of the output file");
  props["content"] = prop("string", "File content (text or base64 for binary)");
  props["mime_type"] =
      prop("string", "MIME type of the file (optional, auto-detected by extension)");
  props["is_binary"] = prop("boolean", "Set to true if content is base64-encoded binary data");
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  // Presence is all this asks for; `run` still has to refuse empty values itself.
  s["required"] = base::Json::array({"filename", "content"});
  return s;
}

// The last element of the cleaned name: folders in it are dropped.
std::string lastElement(const std::string& filename) {
  std::string clean = cleanPath(filename);
  // After cleaning, only "/" still ends in a slash, so finding no other character means the name
  // was nothing but the root.
  size_t end = clean.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = clean.find_last_of('/', end);
  // For "reports/q1.csv" the slash is at 7, so the name starts at 8 and "q1.csv" is returned.
  // Without a slash it starts at 0.
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  return clean.substr(from, end + 1 - from);
}

class GenerateFileTool : public BaseTool {
 public:
  GenerateFileTool(std::shared_ptr<const FsGuard> guard, TodayFn today)
      : guard_(std::move(guard)), today_(std::move(today)) {
    TName = "generate_file";
    TDescription = kDescription;
    TParameters = schema();
  }

  base::Result<std::string> Execute(const CallContext& ctx, const base::Json& params) override {
    // The lambda borrows `ctx` and `params` by reference, so it must not be kept beyond this call.
    return ExecuteGuarded(ctx, [&] { return run(ctx, params); });
  }

 private:
  std::string run(const CallContext& ctx, const base::Json& params) const {
    std::string filename = paramString(params, "filename");
    std::string content = paramString(params, "content");
    paramString(params, "mime_type");  // accepted for the model's sake; the bytes decide
    bool is_binary = paramBoolDefault(params, "is_binary", false);
    if (filename.empty()) return "Error: filename is required";
    // Tested before any decoding, so an empty file cannot be requested, neither as text nor as
    // base64.
    if (content.empty()) return "Error: content is required";

    // A name that ends in "." or ".." (or is only slashes) names a folder, not a file: joined on,
    // it would climb out of the dated folder and write over "output" itself.
    std::string name = lastElement(filename);
    // The name is already cleaned here: "a/.." arrives as "." and is refused, while "a/../b.txt"
    // arrives as "b.txt" and passes.
    if (name == "." || name == ".." || name == "/") {
      return fmt::format("Error: invalid filename: {}", filename);
    }
    // Asked anew on every call, so a tool object that lives past midnight moves on to the next
    // day's folder.
    std::tm day = today_();
    // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two additions; January, month 0,
    // prints as "01". The path stays relative so that the guard joins it under the workspace.
    std::string rel = fmt::format("output/{:04}-{:02}-{:02}/{}", day.tm_year + 1900, day.tm_mon + 1,
                                  day.tm_mday, name);

    // The guard follows links, so if "output" is a link, the place it leads to is what gets
    // judged.
    auto resolved = guard_->ResolveAndCheckWrite(rel);
    if (!resolved) return fmt::format("Error: {}", resolved.error().message());
    // The dated folder and the file are made beneath the workspace as the kernel resolves it.
    auto at = PathBeneath::Of(*guard_, *resolved, /*makeRoot=*/true);
    if (!at) {
      return fmt::format(
          "Error: cannot create output directory: {}",
          platform::SysError("mkdir", guard_->RootOf(*resolved), at.error()).message());
    }
    std::string data;
    if (is_binary) {
      auto decoded = base::DecodeBase64(content);
      // Bad base64 returns here, before the preimage is taken and before `MakeParents` and the
      // write.
      if (!decoded) return fmt::format("Error: invalid base64 content: {}", decoded.error());
      data = std::move(*decoded);
    } else {
      data = std::move(content);
    }
    // What was there (usually nothing) is kept before the folder and the file are made.
    (void)TakePreimage(ctx, *at, data);
    auto entry = at->MakeParents(0755);
    if (!entry) {
      return fmt::format("Error: cannot create output directory: {}", entry.error().message());
    }
    // The file is named relative to the directory handle in `entry`, not by its full path. `entry`
    // owns that handle and has to stay alive until the write is done.
    if (auto st = atomicWriteFileAt(ctx.ctx, entry->dir.get(), entry->name, *resolved, data, 0644);
        !st) {
      return fmt::format("Error: cannot write file: {}", st.error().message());
    }
    // The size is that of the bytes written: the base64 text "TWFu" counts as 3, not 4. The path
    // shown is the relative one, not the resolved one.
    return fmt::format(
        "File generated successfully.\nPath: {}\nSize: {} bytes\n\nThe user can download this "
        "file \u2014 instruct them to use the chat interface or provide a download link in your "
        "response.",
        rel, data.size());
  }

  std::shared_ptr<const FsGuard> guard_;
  TodayFn today_;
};

}  // namespace

// `localtime_r` fills the caller's own struct, whereas `localtime` would share one static buffer
// between threads.
std::tm localToday() {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  ::localtime_r(&now, &day);
  return day;
}

std::unique_ptr<Tool> NewGenerateFileTool(std::shared_ptr<const FsGuard> guard, TodayFn today) {
  return std::make_unique<GenerateFileTool>(std::move(guard), std::move(today));
}

}  // namespace toolkit::fs
