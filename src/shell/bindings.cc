/*
 * Makes App's methods callable by name with JSON: each table entry checks the number of arguments,
 * converts them from left to right in most cases, calls the method and turns its result into JSON.
 * The first failure ends the call and travels back as the error, so a method runs only when its
 * arguments have been read. The handlers index the array without checks of their own and rely on
 * the count check that runs before them.
 */
#include "shell/bindings.h"

#include "shell/activity.h"
#include "shell/app.h"
#include "shell/errors.h"

namespace shell {
namespace {

// Wraps ErrBadArguments, so callers can test for it with base::Is, and puts the method in the
// text, as in "App.Connect: ...".
base::Error badArguments(std::string_view method, std::string_view what) {
  return base::Wrapf(ErrBadArguments, "{}: {}", ErrBadArguments,
                     fmt::format("App.{}: {}", method, what));
}

// Takes the index from zero but names the argument from one, so i = 1 reads "аргумент 2".
base::Error badArgument(std::string_view method, size_t i, const base::Error& cause) {
  return badArguments(method, fmt::format("аргумент {}: {}", i + 1, cause.message()));
}

}  // namespace

std::string appMethodName(std::string_view method) {
  return std::string(kAppServiceName) + "." + std::string(method);
}

// The count must match exactly; a trailing argument cannot be left out, though null may stand in
// its place where the reader allows it. A method without arguments still needs an empty array.
// Connect with one argument fails with "ожидается аргументов: 2, передано: 1".
base::Status expectArgs(std::string_view method, const base::Json& args, size_t count) {
  if (!args.is_array()) {
    return base::Fail(badArguments(method, "ожидается массив аргументов"));
  }
  if (args.size() != count) {
    return base::Fail(badArguments(
        method, fmt::format("ожидается аргументов: {}, передано: {}", count, args.size())));
  }
  return base::Ok();
}

// Null counts as an empty string, so the method cannot tell the two apart: CheckUpdate(null) asks
// for the channel's address just as CheckUpdate("") does. Other types are refused. The index must
// lie within an array that expectArgs has passed.
base::Result<std::string> stringArg(std::string_view method, const base::Json& args, size_t i) {
  const base::Json& v = args.at(i);
  if (v.is_null()) return std::string();
  auto s = base::JsonString(v, fmt::format("arg{}", i + 1));
  if (!s) return base::Fail(badArgument(method, i, s.error()));
  return s;
}

// Null counts as false, which is the careful choice for the flags read here: an update without
// confirmation, a revert without force.
base::Result<bool> boolArg(std::string_view method, const base::Json& args, size_t i) {
  const base::Json& v = args.at(i);
  if (v.is_null()) return false;
  auto b = base::JsonBool(v, fmt::format("arg{}", i + 1));
  if (!b) return base::Fail(badArgument(method, i, b.error()));
  return b;
}

std::vector<Method> App::Methods() {
  // The methods capture `this`: App outlives the host that calls them (graph.h owns both).
  std::vector<Method> out;
  // Wraps a handler so that the count check runs first. The entry owns a copy of the name and the
  // handler, because it is called long after this function has returned; `out` is taken by
  // reference, which is fine as bind itself is used only in here.
  auto bind =
      [&](std::string_view name, size_t count,
          std::function<base::Result<base::Json>(const base::Context&, const base::Json&)> fn) {
        out.push_back(Method{
            appMethodName(name),
            [name = std::string(name), count, fn = std::move(fn)](
                const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
              TRY(expectArgs(name, args, count));
              return fn(ctx, args);
            }});
      };
  // For methods that return no value: success becomes null, a failure keeps its error. It captures
  // nothing, so handlers can hold copies of it.
  auto done = [](const base::Status& st) -> base::Result<base::Json> {
    if (!st) return base::Fail(st.error());
    return base::Json(nullptr);
  };

  bind("Status", 0, [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    return ToolsStatusJson(Status());
  });
  bind("Connect", 2,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         // One statement per argument fixes the order of the checks: when both are wrong, the
         // address is the one reported.
         std::string address = TRY(stringArg("Connect", args, 0));
         std::string token = TRY(stringArg("Connect", args, 1));
         return client::SessionStateJson(TRY(Connect(ctx, address, token)));
       });
  bind("Logout", 0,
       [this, done](const base::Context&, const base::Json&) { return done(Logout()); });
  bind("SetToolsEnabled", 1,
       [this, done](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
         bool enabled = TRY(boolArg("SetToolsEnabled", args, 0));
         return done(SetToolsEnabled(enabled));
       });
  bind("ServerPages", 0,
       [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
         // Starts as an array and not as null, so that an empty list reaches the page as [].
         base::Json list = base::Json::array();
         for (const auto& s : TRY(ServerPages())) list.push_back(ServerPageSectionJson(s));
         return list;
       });
  bind("OpenServerPage", 1,
       [this, done](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
         std::string path = TRY(stringArg("OpenServerPage", args, 0));
         return done(OpenServerPage(path));
       });
  bind("QuitApp", 0, [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
    QuitApp();
    return base::Json(nullptr);
  });
  bind("ApiRequest", 1,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         // The single argument is an object with the whole request; it is decoded completely
         // before anything is sent, and a bad field is reported as an error of argument 1.
         auto req = decodeApiRequestDTO(args.at(0));
         if (!req) return base::Fail(badArgument("ApiRequest", 0, req.error()));
         return ApiResponseJson(TRY(ApiRequest(ctx, *req)));
       });
  bind("ReadBlob", 1,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         std::string path = TRY(stringArg("ReadBlob", args, 0));
         return BlobJson(TRY(ReadBlob(ctx, path)));
       });
  bind("DownloadFile", 2,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         std::string path = TRY(stringArg("DownloadFile", args, 0));
         std::string name = TRY(stringArg("DownloadFile", args, 1));
         return TransferJson(TRY(DownloadFile(ctx, path, name)));
       });
  bind("TransferProgress", 3,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         std::string id = TRY(stringArg("TransferProgress", args, 0));
         // Numbers have no helper with a default for null like the strings; JsonInt decides alone
         // what it accepts. "arg2" and index 1 both mean the second argument.
         auto seen = base::JsonInt(args.at(1), "arg2");
         if (!seen) return base::Fail(badArgument("TransferProgress", 1, seen.error()));
         std::string state = TRY(stringArg("TransferProgress", args, 2));
         return TransferJson(TRY(TransferProgress(ctx, id, *seen, state)));
       });
  bind("CancelTransfer", 1,
       [this, done](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
         std::string id = TRY(stringArg("CancelTransfer", args, 0));
         return done(CancelTransfer(id));
       });
  bind("RunningDownloads", 0,
       [this](const base::Context&, const base::Json&) -> base::Result<base::Json> {
         // With no download under way the page gets [] here too.
         base::Json list = base::Json::array();
         for (const TransferDTO& t : RunningDownloads()) list.push_back(TransferJson(t));
         return list;
       });
  bind("UploadFile", 5,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         std::string path = TRY(stringArg("UploadFile", args, 0));
         std::string folder = TRY(stringArg("UploadFile", args, 1));
         std::string name = TRY(stringArg("UploadFile", args, 2));
         std::string type = TRY(stringArg("UploadFile", args, 3));
         // The size comes last and is read as an integer; all five arguments must be readable
         // before the transfer is started.
         auto size = base::JsonInt(args.at(4), "arg5");
         if (!size) return base::Fail(badArgument("UploadFile", 4, size.error()));
         return TransferJson(TRY(UploadFile(ctx, path, folder, name, type, *size)));
       });
  bind("UploadPiece", 2,
       [this, done](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         std::string id = TRY(stringArg("UploadPiece", args, 0));
         // Handed on as the Base64 text that the page sent; nothing is decoded at this level.
         std::string piece = TRY(stringArg("UploadPiece", args, 1));
         return done(UploadPiece(ctx, id, piece));
       });
  bind("FinishUpload", 1,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         std::string id = TRY(stringArg("FinishUpload", args, 0));
         return ApiResponseJson(TRY(FinishUpload(ctx, id)));
       });
  bind("CheckUpdate", 1,
       [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
         std::string url = TRY(stringArg("CheckUpdate", args, 0));
         return UpdateCheckJson(TRY(CheckUpdate(url)));
       });
  bind("ApplyUpdate", 3,
       [this](const base::Context&, const base::Json& args) -> base::Result<base::Json> {
         std::string url = TRY(stringArg("ApplyUpdate", args, 0));
         // With null or false here the call still goes through to ApplyUpdate, which gets confirm
         // = false and decides itself what to answer.
         bool confirm = TRY(boolArg("ApplyUpdate", args, 1));
         std::string expected = TRY(stringArg("ApplyUpdate", args, 2));
         return UpdateApplyJson(TRY(ApplyUpdate(url, confirm, expected)));
       });
  bind("ListActivity", 2,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         // Null leaves the page size at 0, which goes to decodeActivityFilter as "not given".
         int64_t pageSize = 0;
         if (!args.at(1).is_null()) {
           auto n = base::JsonInt(args.at(1), "arg2");
           if (!n) return base::Fail(badArgument("ListActivity", 1, n.error()));
           pageSize = *n;
         }
         // The filter is built from both arguments, which is why the second was read first. If
         // both are wrong, the error names argument 2.
         auto filter = decodeActivityFilter(args.at(0), pageSize);
         if (!filter) return base::Fail(badArgument("ListActivity", 0, filter.error()));
         return ActivityPageJson(TRY(ListActivity(ctx, *filter)));
       });
  bind("RevertActivity", 2,
       [this](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
         std::string callID = TRY(stringArg("RevertActivity", args, 0));
         bool force = TRY(boolArg("RevertActivity", args, 1));
         std::string path = TRY(RevertActivity(ctx, callID, force));
         // "reverted" can be a constant, since a refusal has already left through TRY as an error;
         // the path tells the page which file was put back.
         return base::Json{{"reverted", true}, {"path", path}};
       });
  bind("ClearActivity", 0,
       [this](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
         // The answer is the bare number of removed records, not an object.
         return base::Json(TRY(ClearActivity(ctx)));
       });
  return out;
}

}  // namespace shell
