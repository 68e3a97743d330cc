#include "toolkit/fs/edit_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "toolkit/fs/atomic_write.h"
#include "toolkit/fs/beneath.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/helpers.h"
#include "toolkit/fs/preimage.h"
#include "toolkit/params.h"
#include "toolkit/safe_open.h"

namespace toolkit::fs {
namespace {

// One character of a UTF-8 text: its code point, or -1 for a byte that does not begin a valid
// sequence (such a byte counts as a character of its own), and its length in bytes.
struct Rune {
  int32_t cp;
  size_t len;
};

Rune decodeAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  int32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (len > s.size() - i) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// White space as Unicode defines it (the White_Space property).
bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// `s` without the white space at both ends.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decodeAt(s, begin);
    if (!isSpace(r.cp)) break;
    begin += r.len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = decodeAt(s, start);
    if (start + r.len != end || !isSpace(r.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string spliced(std::string_view content, size_t at, size_t len, std::string_view repl) {
  std::string out;
  out.reserve(content.size() - len + repl.size());
  out.append(content.substr(0, at)).append(repl).append(content.substr(at + len));
  return out;
}

// The normalised form of a text, and for each of its bytes the offset of the original
// character it comes from; origin[text.size()] is the original's length.
struct Normalized {
  std::string text;
  std::vector<size_t> origin;

  // True when normalised offset i lies between two original characters rather than inside the
  // four spaces that stand for one tab.
  bool boundary(size_t i) const { return i == 0 || i == text.size() || origin[i] != origin[i - 1]; }
};

Normalized normalize(std::string_view s) {
  static constexpr std::string_view kLeftDouble = "\u201C", kRightDouble = "\u201D";
  static constexpr std::string_view kLeftSingle = "\u2018", kRightSingle = "\u2019";
  Normalized n;
  n.text.reserve(s.size());
  n.origin.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    std::string_view rest = s.substr(i);
    auto put = [&](std::string_view out, size_t consumed) {
      for (char c : out) {
        n.text.push_back(c);
        n.origin.push_back(i);
      }
      i += consumed;
    };
    if (rest.starts_with(kLeftDouble) || rest.starts_with(kRightDouble)) {
      put("\"", 3);
    } else if (rest.starts_with(kLeftSingle) || rest.starts_with(kRightSingle)) {
      put("'", 3);
    } else if (rest[0] == '\t') {
      put("    ", 1);
    } else {
      put(rest.substr(0, 1), 1);
    }
  }
  n.origin.push_back(s.size());
  return n;
}

}  // namespace

std::string normalizeQuotes(std::string_view text) {
  return normalize(text).text;
}

std::optional<std::string> fuzzyReplace(std::string_view content, std::string_view old_text,
                                        std::string_view new_text) {
  if (old_text.empty()) return std::nullopt;
  if (size_t at = content.find(old_text); at != std::string_view::npos) {
    return spliced(content, at, old_text.size(), new_text);
  }
  // An old text of white space alone names no place once trimmed: every position would match.
  // The tolerant steps below are skipped for it, so only an exact occurrence is replaced.
  std::string_view trimmed_old = trimSpace(old_text);
  if (trimmed_old.empty()) return std::nullopt;
  std::string_view trimmed_content = trimSpace(content);
  if (size_t at = trimmed_content.find(trimmed_old); at != std::string_view::npos) {
    size_t offset = static_cast<size_t>(trimmed_content.data() - content.data()) + at;
    return spliced(content, offset, trimmed_old.size(), new_text);
  }
  Normalized norm_content = normalize(content);
  std::string norm_old = normalizeQuotes(old_text);
  // An occurrence that begins or ends inside the four spaces of one tab names only part of that
  // tab; it is passed over, so a tab is replaced whole or not at all.
  for (size_t at = norm_content.text.find(norm_old); at != std::string::npos;
       at = norm_content.text.find(norm_old, at + 1)) {
    size_t end = at + norm_old.size();
    if (!norm_content.boundary(at) || !norm_content.boundary(end)) continue;
    size_t from = norm_content.origin[at];
    return spliced(content, from, norm_content.origin[end] - from, new_text);
  }
  return std::nullopt;
}

namespace {

constexpr char kDescription[] =
    "Performs exact string replacements in files.\n"
    "\n"
    "Usage:\n"
    "- You MUST use read_file at least once before editing a file. The tool tracks which files "
    "you have read and will warn if you edit an unread file.\n"
    "- When editing text from read_file output, preserve the exact indentation (tabs/spaces) as "
    "it appears AFTER the line number prefix. The prefix format is: line number + colon + space "
    "(e.g. `1: `). Everything after that space is the actual file content.\n"
    "- ALWAYS prefer editing existing files. NEVER create new files unless explicitly required.\n"
    "\n"
    "Matching rules:\n"
    "- The edit will FAIL if `old_string` is not found in the file (error: \"old_string not "
    "found\"). Ensure you are using the exact text from the file, including whitespace and "
    "indentation.\n"
    "- The edit will FAIL if `old_string` is found multiple times (error: \"Found multiple "
    "matches\"). Provide more surrounding lines in `old_string` to make the match unique, or set "
    "`replace_all=true`.\n"
    "- Include 3-5 lines of surrounding context in `old_string` to ensure unique matching.\n"
    "- Use `replace_all=true` to change every occurrence of `old_string` in the file. This is "
    "useful for renaming variables or updating repeated patterns.\n"
    "- `old_string` and `new_string` must be different.";

base::Json schema() {
  auto prop = [](const char* type, const char* description) {
    return base::Json{{"type", type}, {"description", description}};
  };
  base::Json props = base::Json::object();
  props["path"] = prop("string", "Path to the file to edit (relative to workspace or absolute)");
  props["old_string"] = prop("string",
                             "The exact text to find and replace. Include 3-5 lines of "
                             "surrounding context for unique matching.");
  props["new_string"] =
      prop("string", "The text to replace it with (must be different from old_string)");
  props["replace_all"] = prop("boolean",
                              "Replace all occurrences of old_string (default false). Use for "
                              "renaming variables or updating repeated patterns.");
  base::Json s = base::Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["required"] = base::Json::array({"path", "old_string", "new_string"});
  return s;
}

// Non-overlapping occurrences, counted from the left.
int64_t countOccurrences(std::string_view content, std::string_view old_text) {
  int64_t n = 0;
  for (size_t at = content.find(old_text); at != std::string_view::npos;
       at = content.find(old_text, at + old_text.size())) {
    ++n;
  }
  return n;
}

// Every occurrence replaced. The result's size is known from the count, so its memory is taken
// at once: a result too large to hold fails here, as an exception the tool turns into text,
// instead of growing until the system runs out.
std::string replaceAll(std::string_view content, std::string_view old_text,
                       std::string_view new_text, int64_t count) {
  std::string out;
  out.reserve(content.size() - static_cast<size_t>(count) * old_text.size() +
              static_cast<size_t>(count) * new_text.size());
  size_t from = 0;
  for (size_t at = content.find(old_text); at != std::string_view::npos;
       at = content.find(old_text, from)) {
    out.append(content.substr(from, at - from)).append(new_text);
    from = at + old_text.size();
  }
  out.append(content.substr(from));
  return out;
}

int64_t lineCount(std::string_view text) {
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

class EditFileTool : public BaseTool {
 public:
  explicit EditFileTool(std::shared_ptr<const FsGuard> guard) : guard_(std::move(guard)) {
    TName = "edit_file";
    TDescription = kDescription;
    TParameters = schema();
  }

  base::Result<std::string> Execute(const CallContext& ctx, const base::Json& params) override {
    return ExecuteGuarded(ctx, [&] { return run(ctx, params); });
  }

 private:
  std::string run(const CallContext& ctx, const base::Json& params) const {
    std::string path = paramString(params, "path");
    std::string old_text = paramString(params, "old_string");
    std::string new_text = paramString(params, "new_string");
    bool replace_all = paramBoolDefault(params, "replace_all", false);
    if (path.empty() || old_text.empty()) return "Error: path and old_string are required";
    auto resolved = guard_->ResolveAndCheckWrite(path);
    if (!resolved) return resolved.error().message();

    auto table = FileStatesFromContext(ctx);
    PathLockHold hold(table, *resolved);
    std::string warning = table->CheckReadBeforeEdit(*resolved);

    // Read and replaced through the folder that holds the file, opened as the kernel resolves
    // it beneath the workspace.
    auto at = PathBeneath::Of(*guard_, *resolved);
    if (!at) {
      return fmt::format("Error: Cannot read file: safe open {}: {}", *resolved,
                         std::strerror(at.error()));
    }
    auto entry = at->Parent();
    if (!entry) {
      return fmt::format("Error: Cannot read file: safe open {}: {}", *resolved,
                         std::strerror(entry.error()));
    }
    auto content = SafeReadFileAt(entry->dir.get(), entry->name, *resolved);
    if (!content) return fmt::format("Error: Cannot read file: {}", content.error().message());
    if (old_text == new_text) {
      return "Error: old_string and new_string are identical, no changes needed";
    }

    int64_t count = countOccurrences(*content, old_text);
    if (count >= 2 && !replace_all) {
      return fmt::format(
          "Error: old_string matches {} locations in {}. Provide more surrounding lines in "
          "old_string to identify the unique target, or pass replace_all=true to replace every "
          "occurrence.",
          count, path);
    }
    std::string updated;
    if (count == 0) {
      auto replaced = fuzzyReplace(*content, old_text, new_text);
      if (!replaced) {
        return fmt::format(
            "Error: old_string not found in {}. The exact text was not found. Ensure you're "
            "using the exact text from the file, including whitespace and indentation.",
            path);
      }
      updated = std::move(*replaced);
      count = 1;
    } else if (replace_all) {
      updated = replaceAll(*content, old_text, new_text, count);
    } else {
      updated = *fuzzyReplace(*content, old_text, new_text);  // the one exact occurrence
    }

    // The edited file keeps its permission bits (an executable script stays executable).
    mode_t perm = permissionsAt(entry->dir.get(), entry->name, 0644);
    (void)TakePreimage(ctx, *at, updated);
    if (auto st =
            atomicWriteFileAt(ctx.ctx, entry->dir.get(), entry->name, *resolved, updated, perm);
        !st) {
      return fmt::format("Error: Cannot write file: {}", st.error().message());
    }
    table->RecordWrite(*resolved);

    std::string done =
        fmt::format("Successfully edited {} ({} replacement{}, {} lines \u2192 {} lines)", path,
                    count, plural(count), lineCount(old_text), lineCount(new_text));
    return warning.empty() ? done : warning + "\n" + done;
  }

  std::shared_ptr<const FsGuard> guard_;
};

}  // namespace

std::unique_ptr<Tool> NewEditFileTool(std::shared_ptr<const FsGuard> guard) {
  return std::make_unique<EditFileTool>(std::move(guard));
}

}  // namespace toolkit::fs
