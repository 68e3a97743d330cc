// Streamed downloads against the development server: a file of any size goes to the chosen
// file (or into the browser host's answer) piece by piece, with the host's memory flat; a
// cancel or a failure leaves neither a partial file nor a temporary one; one transfer per file.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/encoding.h"
#include "base/sha256_hex.h"
#include "client/testing/memory_secret_store.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/testing/fakes.h"
#include "testing/devserver.h"
#include "testing/peak_memory.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The development server's generated content (its control API's workspace/generated).
char generatedByte(uint64_t i, uint8_t seed) {
  return static_cast<char>(((static_cast<uint32_t>(i) * 2654435761u) >> 24) ^ seed);
}

// Compares the file with the generated content piece by piece; the first differing offset, or
// -1 when equal (a shorter or longer file differs at its end).
int64_t firstDifference(const std::string& path, int64_t size, uint8_t seed) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  int64_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize k = 0; k < in.gcount(); ++k, ++at) {
      if (at >= size || buf[static_cast<size_t>(k)] != generatedByte(at, seed)) return at;
    }
  }
  return at == size ? -1 : at;
}

class TransfersDevserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = dztest::DevServer::Start();
    ASSERT_NE(server_, nullptr) << "quillmere-devserver did not start from " << dztest::BinDir();
    char tmpl[] = "/tmp/dz-transfers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(downloads());
    session_ = client::NewSession(std::make_shared<client::testing::MemorySecretStore>(),
                                  client::ConnectionStore(dir_ + "/connection.json"));
    app_ = App::New(std::make_shared<testing::FakeExecutor>(), session_, nullptr);
    auto st = app_->Connect(ctx(), server_->url, server_->token_demo);
    ASSERT_TRUE(st) << st.error().message();
    app_->SetSaveTargetChooser(
        [this](const base::Context&,
               std::string_view name) -> base::Result<std::optional<std::string>> {
          offered_.emplace_back(name);
          if (dismiss_) return std::optional<std::string>();
          return std::optional<std::string>(downloads() + "/saved.bin");
        });
  }
  void TearDown() override {
    app_.reset();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  base::Context ctx() { return base::Context::Background(); }
  std::string downloads() const { return dir_ + "/downloads"; }
  std::vector<std::string> savedNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(downloads())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void generate(const std::string& path, int64_t size, int seed) {
    auto r =
        server_->Control("POST", "/__control/workspace/generated",
                         Json{{"agent_id", 1}, {"path", path}, {"size", size}, {"seed", seed}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
  }
  static std::string readPath(const std::string& file) {
    return "/api/v1/agents/1/workspace/read?path=" + file;
  }
  // Follows the transfer until it ends; the states and byte counts seen on the way.
  TransferDTO follow(const TransferDTO& start, std::vector<int64_t>* seen = nullptr) {
    TransferDTO t = start;
    while (t.state == kTransferRunning || t.state == kTransferWaiting ||
           t.state == kTransferChoosing) {
      auto next = app_->TransferProgress(ctx(), t.id, t.done, t.state);
      EXPECT_TRUE(next) << next.error().message();
      if (!next) break;
      if (seen && next->done != t.done) seen->push_back(next->done);
      t = *next;
    }
    return t;
  }

  std::unique_ptr<dztest::DevServer> server_;
  std::string dir_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<App> app_;
  std::vector<std::string> offered_;
  bool dismiss_ = false;
};

TEST_F(TransfersDevserverTest, A200MBFileIsWrittenAsItArrivesWithTheHostsPeakFlat) {
  constexpr int64_t kSize = 200'000'000;
  generate("big/huge.bin", kSize, 7);
  const int64_t before = dztest::PeakResidentBytes();
  ASSERT_GT(before, 0);

  auto started = app_->DownloadFile(ctx(), readPath("big%2Fhuge.bin"), "big/huge.bin");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(offered_, std::vector<std::string>{"huge.bin"});  // the last name alone
  EXPECT_EQ(started->state, kTransferRunning);
  std::vector<int64_t> seen;
  TransferDTO end = follow(*started, &seen);
  ASSERT_EQ(end.state, kTransferDone) << end.error;
  EXPECT_EQ(end.done, kSize);
  EXPECT_EQ(end.total, kSize);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(seen.size(), 2u);  // progress on the way, not only the end
  const int64_t rise = dztest::PeakResidentBytes() - before;

  EXPECT_EQ(savedNames(), std::vector<std::string>{"saved.bin"});  // no temporary left
  EXPECT_EQ(firstDifference(downloads() + "/saved.bin", kSize, 7), -1);
  if (dztest::kPeakIsTheProgramsOwn) {
    EXPECT_LT(rise, 50 << 20) << "peak resident memory rose by " << rise << " bytes";
  }
  std::printf("peak resident memory rise for a 200 MB download: %lld KiB\n",
              static_cast<long long>(rise / 1024));
}

// A transfer held before its answer: a second click finds it, a cancel ends it, and the
// temporary file already made beside the target goes with it.
TEST_F(TransfersDevserverTest, OneTransferPerFileAndACancelLeavesNoFile) {
  generate("held.bin", 1000, 1);
  std::ofstream(downloads() + "/saved.bin") << "what was there";
  ASSERT_EQ(server_
                ->Control("POST", "/__control/api/fault",
                          Json{{"path", "/api/v1/agents/1/workspace/read"}, {"no_answer", true}})
                .status,
            200);
  auto first = app_->DownloadFile(ctx(), readPath("held.bin"), "held.bin");
  ASSERT_TRUE(first) << first.error().message();
  auto second = app_->DownloadFile(ctx(), readPath("held.bin"), "held.bin");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_TRUE(second->existing);
  EXPECT_EQ(offered_.size(), 1u);  // no second dialog

  ASSERT_TRUE(app_->CancelTransfer(first->id));
  TransferDTO end = follow(*first);
  EXPECT_EQ(end.state, kTransferCancelled);
  EXPECT_EQ(savedNames(), std::vector<std::string>{"saved.bin"});
  std::ifstream in(downloads() + "/saved.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "what was there");

  // Ended, the file can be fetched again: a new transfer.
  ASSERT_EQ(server_->Control("POST", "/__control/api/fault", Json{{"clear", true}}).status, 200);
  auto again = app_->DownloadFile(ctx(), readPath("held.bin"), "held.bin");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, first->id);
  EXPECT_EQ(follow(*again).state, kTransferDone);
  EXPECT_EQ(firstDifference(downloads() + "/saved.bin", 1000, 1), -1);
}

TEST_F(TransfersDevserverTest, AFailedOrDismissedDownloadLeavesTheTargetAsItWas) {
  std::ofstream(downloads() + "/saved.bin") << "old";
  struct Case {
    const char* name;
    std::string path;
    std::string state, error;
  } cases[] = {
      {"missing on the server", readPath("nope.bin"), std::string(kTransferFailed),
       R"(shell: HTTP 404: {"error":"not_found","message":"file not found"})"},
      {"a folder", readPath("notes"), std::string(kTransferFailed), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = app_->DownloadFile(ctx(), c.path, "x.bin");
    ASSERT_TRUE(t) << t.error().message();
    TransferDTO end = follow(*t);
    EXPECT_EQ(end.state, c.state);
    if (!c.error.empty()) {
      EXPECT_EQ(end.error, c.error);
    }
    EXPECT_TRUE(end.error.starts_with("shell: HTTP 4")) << end.error;
    EXPECT_EQ(savedNames(), std::vector<std::string>{"saved.bin"});
  }

  ASSERT_EQ(server_->Control("DELETE", "/__control/api/requests").status, 200);
  dismiss_ = true;
  auto dismissed = app_->DownloadFile(ctx(), readPath("notes%2Fplan.txt"), "plan.txt");
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(dismissed->state, kTransferCancelled);
  EXPECT_EQ(server_->Control("GET", "/__control/api/requests").json["requests"], Json::object());
  std::ifstream in(downloads() + "/saved.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(TransfersDevserverTest, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(app_->DownloadFile(ctx(), "/api/v1/agents/1/workspace/read?path=..%2Fx", "x")
                .error()
                .message(),
            "shell: путь не разрешён: /api/v1/agents/1/workspace/read?path=..%2Fx");
  EXPECT_EQ(app_->DownloadFile(ctx(), "/files/x", "x").error().message(),
            "shell: путь не разрешён: /files/x");
  EXPECT_EQ(app_->TransferProgress(ctx(), "nope", 0, "").error().message(),
            "shell: нет такой передачи: nope");
  EXPECT_TRUE(app_->CancelTransfer("nope"));
  ASSERT_TRUE(app_->Logout());
  auto out = app_->DownloadFile(ctx(), readPath("a"), "a");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrNotConnected));
}

// The browser host's way: the answer is an address with a one-time token; what is served into
// the sink is the file's bytes; the browser leaving midway ends the transfer as cancelled.
class Sink : public DownloadSink {
 public:
  base::Status Begin(std::string_view name, std::string_view type, int64_t total) override {
    begun = std::string(name) + " " + std::string(type) + " " + std::to_string(total);
    return base::Ok();
  }
  base::Status Write(std::string_view piece) override {
    bytes += piece;
    if (stopAfter >= 0 && static_cast<int64_t>(bytes.size()) >= stopAfter) {
      return base::Fail(base::Error("write: Broken pipe"));
    }
    return base::Ok();
  }
  std::string begun, bytes;
  int64_t stopAfter = -1;
};

TEST_F(TransfersDevserverTest, TheBrowserHostServesAFileOnceByItsToken) {
  generate("bin/blob.bin", 3 << 20, 9);
  app_->SetDownloadAddressPrefix("http://127.0.0.1:1/download/");
  auto t = app_->DownloadFile(ctx(), readPath("bin%2Fblob.bin"), "blob.bin");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->state, kTransferWaiting);
  ASSERT_TRUE(t->url.starts_with("http://127.0.0.1:1/download/"));
  std::string token = t->url.substr(std::string("http://127.0.0.1:1/download/").size());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(offered_.empty());  // no dialog in the browser host

  Sink sink;
  EXPECT_EQ(app_->ServeDownload(ctx(), token + "0", sink).error().message(),
            "shell: ссылка скачивания недействительна");
  ASSERT_TRUE(app_->ServeDownload(ctx(), token, sink));
  EXPECT_EQ(sink.begun, "blob.bin application/octet-stream " + std::to_string(3 << 20));
  ASSERT_EQ(sink.bytes.size(), size_t{3} << 20);
  for (size_t i = 0; i < sink.bytes.size(); ++i) {
    ASSERT_EQ(sink.bytes[i], generatedByte(i, 9)) << "at " << i;
  }
  EXPECT_EQ(follow(*t).state, kTransferDone);
  Sink again;
  EXPECT_EQ(app_->ServeDownload(ctx(), token, again).error().message(),
            "shell: ссылка скачивания недействительна");  // spent

  // A browser that goes away midway: the write fails, the transfer is failed, not done.
  auto cut = app_->DownloadFile(ctx(), readPath("bin%2Fblob.bin"), "blob.bin");
  ASSERT_TRUE(cut);
  Sink leaving;
  leaving.stopAfter = 1 << 20;
  auto served = app_->ServeDownload(
      ctx(), cut->url.substr(std::string("http://127.0.0.1:1/download/").size()), leaving);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "write: Broken pipe");
  EXPECT_EQ(follow(*cut).state, kTransferFailed);

  // A cancel before the address is followed ends it and spends the token.
  auto unused = app_->DownloadFile(ctx(), readPath("bin%2Fblob.bin"), "blob.bin");
  ASSERT_TRUE(unused);
  ASSERT_TRUE(app_->CancelTransfer(unused->id));
  EXPECT_EQ(follow(*unused).state, kTransferCancelled);
  Sink late;
  EXPECT_FALSE(app_->ServeDownload(
      ctx(), unused->url.substr(std::string("http://127.0.0.1:1/download/").size()), late));
}

// An upload handed over piece by piece, as the page does: `size` generated bytes in pieces of
// `piece` bytes; the transfer's id.
std::string uploadGenerated(App& app, const std::string& folder, const std::string& name,
                            int64_t size, uint8_t seed, size_t piece = 1 << 20) {
  auto t = app.UploadFile(base::Context::Background(), "/api/v1/agents/1/workspace/upload", folder,
                          name, "application/octet-stream", size);
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return "";
  std::string bytes;
  for (int64_t at = 0; at < size;) {
    bytes.clear();
    for (size_t k = 0; k < piece && at < size; ++k, ++at) bytes += generatedByte(at, seed);
    auto st = app.UploadPiece(base::Context::Background(), t->id, base::EncodeBase64(bytes));
    if (!st) break;  // the upload has ended: FinishUpload says how
  }
  return t->id;
}

TEST_F(TransfersDevserverTest, A200MBUploadGoesPieceByPieceWithTheHostsPeakFlat) {
  constexpr int64_t kSize = 200'000'000;
  ASSERT_EQ(
      server_->Control("POST", "/__control/workspace/limits", Json{{"max_upload_bytes", 256 << 20}})
          .status,
      200);
  const int64_t before = dztest::PeakResidentBytes();
  std::string id = uploadGenerated(*app_, "notes", "up.bin", kSize, 4);
  auto answer = app_->FinishUpload(ctx(), id);
  const int64_t rise = dztest::PeakResidentBytes() - before;
  ASSERT_TRUE(answer) << answer.error().message() << server_->Stderr();
  EXPECT_EQ(answer->status, 201) << answer->bodyText;
  EXPECT_EQ(base::ParseJson(answer->bodyText).value()["size"], kSize);
  if (dztest::kPeakIsTheProgramsOwn) {
    EXPECT_LT(rise, 50 << 20) << "peak resident memory rose by " << rise << " bytes";
  }
  std::printf("peak resident memory rise for a 200 MB upload: %lld KiB\n",
              static_cast<long long>(rise / 1024));

  // The server holds exactly those bytes: fetched back the streamed way and compared.
  auto back = app_->DownloadFile(ctx(), readPath("notes%2Fup.bin"), "up.bin");
  ASSERT_TRUE(back);
  ASSERT_EQ(follow(*back).state, kTransferDone);
  EXPECT_EQ(firstDifference(downloads() + "/saved.bin", kSize, 4), -1);
}

TEST_F(TransfersDevserverTest, AnUploadThatIsCancelledShortOrLongStoresNothing) {
  auto stored = [&](const std::string& path) {
    Json tree =
        dztest::Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/workspace/tree").Json();
    for (const Json& e : tree["entries"]) {
      if (e["path"] == path) return true;
    }
    return false;
  };
  // Cancelled after its first pieces.
  auto t =
      app_->UploadFile(ctx(), "/api/v1/agents/1/workspace/upload", "", "cut.bin", "", 10 << 20);
  ASSERT_TRUE(t);
  ASSERT_TRUE(app_->UploadPiece(ctx(), t->id, base::EncodeBase64(std::string(1 << 20, 'x'))));
  ASSERT_TRUE(app_->CancelTransfer(t->id));
  EXPECT_FALSE(app_->UploadPiece(ctx(), t->id, base::EncodeBase64("x")));
  auto cancelled = app_->FinishUpload(ctx(), t->id);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "shell: загрузка отменена");
  EXPECT_FALSE(stored("cut.bin"));

  // Fewer bytes than it said: the form is never completed.
  auto shorter =
      app_->UploadFile(ctx(), "/api/v1/agents/1/workspace/upload", "", "short.bin", "", 5);
  ASSERT_TRUE(shorter);
  ASSERT_TRUE(app_->UploadPiece(ctx(), shorter->id, base::EncodeBase64("abc")));
  auto shortAnswer = app_->FinishUpload(ctx(), shorter->id);
  ASSERT_FALSE(shortAnswer);
  EXPECT_NE(shortAnswer.error().message().find("shell: файл короче заявленного: 3 из 5 байт"),
            std::string::npos)
      << shortAnswer.error().message();
  EXPECT_FALSE(stored("short.bin"));

  // More bytes than it said: refused, and the upload ends.
  auto longer = app_->UploadFile(ctx(), "/api/v1/agents/1/workspace/upload", "", "long.bin", "", 2);
  ASSERT_TRUE(longer);
  EXPECT_EQ(app_->UploadPiece(ctx(), longer->id, base::EncodeBase64("abc")).error().message(),
            "shell: файл длиннее заявленного");
  EXPECT_FALSE(app_->FinishUpload(ctx(), longer->id));
  EXPECT_FALSE(stored("long.bin"));

  // Hostile pieces.
  auto bad = app_->UploadFile(ctx(), "/api/v1/agents/1/workspace/upload", "", "b.bin", "", 100);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(app_->UploadPiece(ctx(), bad->id, "!!!!")
                  .error()
                  .message()
                  .starts_with("shell: битая base64-часть файла: "));
  EXPECT_EQ(app_->UploadPiece(ctx(), bad->id, std::string(6 << 20, 'A')).error().message(),
            "shell: часть файла больше 4194304 байт");
  ASSERT_TRUE(app_->CancelTransfer(bad->id));
  EXPECT_EQ(app_->UploadFile(ctx(), "/api/v1/../x", "", "a", "", 1).error().message(),
            "shell: путь не разрешён: /api/v1/../x");
}

// The server's refusal is its answer, as ApiRequest gives it; an empty file and a name with
// quotes and a line break go as the form the server takes.
TEST_F(TransfersDevserverTest, TheServersAnswerComesBackAsItIs) {
  ASSERT_EQ(server_->Control("POST", "/__control/workspace/limits", Json{{"max_upload_bytes", 10}})
                .status,
            200);
  std::string id = uploadGenerated(*app_, "", "big.bin", 11, 1);
  auto refused = app_->FinishUpload(ctx(), id);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(base::ParseJson(refused->bodyText).value()["error"], "too_large");

  auto empty = app_->UploadFile(ctx(), "/api/v1/agents/1/workspace/upload", "notes", "a\"b\nc.txt",
                                "text/plain\r\nX-Bad: 1", 0);
  ASSERT_TRUE(empty);
  auto made = app_->FinishUpload(ctx(), empty->id);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->status, 201) << made->bodyText;
  Json answer = base::ParseJson(made->bodyText).value();
  EXPECT_EQ(answer["path"], "notes/abc.txt");
  EXPECT_EQ(answer["size"], 0);
}

// The browser host's answer names the file: an ASCII fallback with nothing that could end the
// parameter or the header, and the UTF-8 name percent-encoded.
TEST(AttachmentDisposition, NamesTheFileWhateverItHolds) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"plan.txt", R"(attachment; filename="plan.txt"; filename*=UTF-8''plan.txt)"},
      {"отчёт 1.csv",
       R"(attachment; filename="__________ 1.csv"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%201.csv)"},
      {"a\"b\\c;d%e.bin",
       R"(attachment; filename="a_b_c_d_e.bin"; filename*=UTF-8''a%22b%5Cc%3Bd%25e.bin)"},
      {"x\r\nSet-Cookie: y",
       R"(attachment; filename="x__Set-Cookie: y"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y)"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttachmentDisposition(c.name), c.want) << c.name;
}

// A server that stalls, before its answer or in the middle of it: once nothing has moved for
// the idle limit the download ends as failed with the stall text, the target keeps what it
// held and no temporary is left.
TEST_F(TransfersDevserverTest, ADownloadTheServerStallsEndsAsStalledAndLeavesNoFile) {
  generate("stall.bin", 4 << 20, 3);
  app_->SetTransferIdleLimit(std::chrono::milliseconds(300));
  const std::string read = "/api/v1/agents/1/workspace/read";
  struct Case {
    const char* name;
    Json fault;
    std::string error;
    int64_t done;
  } cases[] = {
      {"no answer at all", {{"no_answer", true}}, "shell: client: сервер не отвечает", 0},
      {"the head alone",
       {{"stall_after_bytes", 0}},
       "shell: чтение: client: сервер не отвечает",
       0},
      {"a quarter of the body",
       {{"stall_after_bytes", 1 << 20}},
       "shell: чтение: client: сервер не отвечает",
       1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(downloads() + "/saved.bin") << "old";
    Json fault = c.fault;
    fault["path"] = read;
    fault["times"] = 1;
    ASSERT_EQ(server_->Control("POST", "/__control/api/fault", fault).status, 200);
    auto t = app_->DownloadFile(ctx(), readPath("stall.bin"), "stall.bin");
    ASSERT_TRUE(t) << t.error().message();
    TransferDTO end = follow(*t);
    EXPECT_EQ(end.state, kTransferFailed);
    EXPECT_EQ(end.error, c.error);
    EXPECT_EQ(end.done, c.done);
    EXPECT_EQ(savedNames(), std::vector<std::string>{"saved.bin"});
    std::ifstream in(downloads() + "/saved.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  }

  // The browser host's way: the served answer ends with the same error, the transfer failed.
  app_->SetDownloadAddressPrefix("http://127.0.0.1:1/download/");
  ASSERT_EQ(server_
                ->Control("POST", "/__control/api/fault",
                          Json{{"path", read}, {"stall_after_bytes", 1 << 20}, {"times", 1}})
                .status,
            200);
  auto t = app_->DownloadFile(ctx(), readPath("stall.bin"), "stall.bin");
  ASSERT_TRUE(t) << t.error().message();
  Sink sink;
  auto served = app_->ServeDownload(
      ctx(), t->url.substr(std::string("http://127.0.0.1:1/download/").size()), sink);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "shell: чтение: client: сервер не отвечает");
  EXPECT_EQ(sink.bytes.size(), size_t{1} << 20);
  TransferDTO end = follow(*t);
  EXPECT_EQ(end.state, kTransferFailed);
  EXPECT_EQ(end.error, "shell: чтение: client: сервер не отвечает");
}

// A server that stops reading an upload: the host's sending stalls once the sockets' buffers
// are full, and after the idle limit the upload ends with the stall text, nothing stored.
TEST_F(TransfersDevserverTest, AnUploadTheServerStopsReadingEndsAsStalledAndStoresNothing) {
  app_->SetTransferIdleLimit(std::chrono::milliseconds(300));
  ASSERT_EQ(server_
                ->Control("POST", "/__control/api/fault",
                          Json{{"path", "/api/v1/agents/1/workspace/upload"},
                               {"stop_reading", true},
                               {"times", 1}})
                .status,
            200);
  constexpr int64_t kSize = 40 << 20;  // far more than loopback sockets buffer
  std::string id = uploadGenerated(*app_, "", "stalled.bin", kSize, 2);
  auto answer = app_->FinishUpload(ctx(), id);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "shell: client: сервер не отвечает");
  auto t = app_->TransferProgress(ctx(), id, -1, "");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->state, kTransferFailed);
  EXPECT_LT(t->done, kSize);
  Json tree =
      dztest::Api(*server_, server_->token_demo, "GET", "/api/v1/agents/1/workspace/tree").Json();
  for (const Json& e : tree["entries"]) EXPECT_NE(e["path"], "stalled.bin");
}

// A slow server whose bytes keep coming is not cut, however long the whole takes: eight pieces
// 250 ms apart take longer in all than the idle limit, each gap far shorter.
TEST_F(TransfersDevserverTest, ASlowButMovingTransferIsNotCut) {
  generate("slow.bin", 64 << 10, 5);
  app_->SetTransferIdleLimit(std::chrono::milliseconds(1500));
  ASSERT_EQ(
      server_
          ->Control(
              "POST", "/__control/api/fault",
              Json{{"path", "/api/v1/agents/1/workspace/read"}, {"slow_pieces", 8}, {"times", 1}})
          .status,
      200);
  auto t = app_->DownloadFile(ctx(), readPath("slow.bin"), "slow.bin");
  ASSERT_TRUE(t) << t.error().message();
  TransferDTO end = follow(*t);
  ASSERT_EQ(end.state, kTransferDone) << end.error;
  EXPECT_EQ(firstDifference(downloads() + "/saved.bin", 64 << 10, 5), -1);
}

// A page opened again asks which downloads are under way: the live ones, oldest first, without
// the uploads, without a waiting one's address, and gone once ended.
TEST_F(TransfersDevserverTest, TheRunningDownloadsAreListedUntilTheyEnd) {
  EXPECT_TRUE(app_->RunningDownloads().empty());
  generate("a.bin", 10, 1);
  generate("b.bin", 10, 2);
  ASSERT_EQ(server_
                ->Control("POST", "/__control/api/fault",
                          Json{{"path", "/api/v1/agents/1/workspace/read"}, {"no_answer", true}})
                .status,
            200);
  auto a = app_->DownloadFile(ctx(), readPath("a.bin"), "a.bin");
  ASSERT_TRUE(a) << a.error().message();
  auto up = app_->UploadFile(ctx(), "/api/v1/agents/1/workspace/upload", "", "u.bin", "", 5);
  ASSERT_TRUE(up) << up.error().message();
  app_->SetDownloadAddressPrefix("http://127.0.0.1:1/download/");
  auto b = app_->DownloadFile(ctx(), readPath("b.bin"), "b.bin");
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_FALSE(b->url.empty());

  auto running = app_->RunningDownloads();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].id, a->id);
  EXPECT_EQ(running[0].path, readPath("a.bin"));
  EXPECT_EQ(running[0].name, "a.bin");
  EXPECT_EQ(running[0].state, kTransferRunning);
  EXPECT_EQ(running[1].id, b->id);
  EXPECT_EQ(running[1].state, kTransferWaiting);
  EXPECT_EQ(running[1].url, "");

  ASSERT_TRUE(app_->CancelTransfer(a->id));
  EXPECT_EQ(follow(*a).state, kTransferCancelled);
  ASSERT_TRUE(app_->CancelTransfer(b->id));
  ASSERT_TRUE(app_->CancelTransfer(up->id));
  EXPECT_TRUE(app_->RunningDownloads().empty());
}

// A download that ended with the program left its temporary beside the target: the next
// download to that target removes it; another target's, and names not of that pattern, stay.
TEST_F(TransfersDevserverTest, TheNextDownloadToATargetRemovesItsStaleTemporaries) {
  generate("t.bin", 1000, 6);
  const std::string mine = DownloadTempPrefix("saved.bin");
  EXPECT_EQ(mine, ".quillmere-tmp-" + base::Sha256Hex("saved.bin").substr(0, 16) + "-");
  const std::vector<std::string> stale = {mine + "123.part", mine + "4000000000.part"};
  std::vector<std::string> kept = {DownloadTempPrefix("other.bin") + "5.part",
                                   ".quillmere-tmp-77.part", mine + "x.part", mine + "1.part.bak",
                                   "saved.bin.part"};
  for (const std::string& n : stale) std::ofstream(downloads() + "/" + n) << "half";
  for (const std::string& n : kept) std::ofstream(downloads() + "/" + n) << "keep";
  auto t = app_->DownloadFile(ctx(), readPath("t.bin"), "t.bin");
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(follow(*t).state, kTransferDone);
  kept.push_back("saved.bin");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(savedNames(), kept);
  EXPECT_EQ(firstDifference(downloads() + "/saved.bin", 1000, 6), -1);
}

// The temporary of a download under way is never taken for a stale one: a second download to
// the same target completes beside it, and the first one's cancel removes its own.
TEST_F(TransfersDevserverTest, ADownloadUnderWayKeepsItsTemporaryWhenAnotherGoesToTheSameTarget) {
  generate("first.bin", 100, 1);  // so small that every byte is progress the page is told of
  generate("second.bin", 1000, 2);
  ASSERT_EQ(server_
                ->Control("POST", "/__control/api/fault",
                          Json{{"path", "/api/v1/agents/1/workspace/read"},
                               {"stall_after_bytes", 50},
                               {"times", 1}})
                .status,
            200);
  auto first = app_->DownloadFile(ctx(), readPath("first.bin"), "first.bin");
  ASSERT_TRUE(first) << first.error().message();
  TransferDTO seen = *first;
  while (seen.done < 50 && seen.state == kTransferRunning) {
    seen = app_->TransferProgress(ctx(), first->id, seen.done, seen.state).value();
  }
  ASSERT_EQ(seen.state, kTransferRunning);
  ASSERT_EQ(savedNames().size(), 1u);  // its temporary
  const std::string temporary = savedNames()[0];
  EXPECT_TRUE(temporary.starts_with(DownloadTempPrefix("saved.bin"))) << temporary;

  auto second = app_->DownloadFile(ctx(), readPath("second.bin"), "second.bin");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(follow(*second).state, kTransferDone);
  EXPECT_EQ(savedNames(), (std::vector<std::string>{temporary, "saved.bin"}));
  EXPECT_EQ(firstDifference(downloads() + "/saved.bin", 1000, 2), -1);

  ASSERT_TRUE(app_->CancelTransfer(first->id));
  EXPECT_EQ(follow(*first).state, kTransferCancelled);
  EXPECT_EQ(savedNames(), std::vector<std::string>{"saved.bin"});
  EXPECT_EQ(firstDifference(downloads() + "/saved.bin", 1000, 2), -1);
}

// Ended transfers are kept for the page to read how they ended: the newest 32, whatever their
// random ids.
TEST_F(TransfersDevserverTest, TheNewestEndedTransfersAreKept) {
  dismiss_ = true;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    auto t = app_->DownloadFile(ctx(), readPath("f" + std::to_string(i)), "f");
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->state, kTransferCancelled);
    ids.push_back(t->id);
  }
  // One more is made (and ended) for the oldest to go.
  ASSERT_TRUE(app_->DownloadFile(ctx(), readPath("last"), "f"));
  for (size_t i = 0; i < ids.size(); ++i) {
    auto t = app_->TransferProgress(ctx(), ids[i], 0, "");
    EXPECT_EQ(t.has_value(), i >= 8) << "transfer " << i;
  }
}

// After the shutdown nothing new starts; a transfer held before its answer ends as cancelled.
TEST_F(TransfersDevserverTest, TheShutdownEndsTheDownloadsAndRemovesTheirFiles) {
  generate("held.bin", 10, 1);
  ASSERT_EQ(server_
                ->Control("POST", "/__control/api/fault",
                          Json{{"path", "/api/v1/agents/1/workspace/read"}, {"no_answer", true}})
                .status,
            200);
  auto t = app_->DownloadFile(ctx(), readPath("held.bin"), "held.bin");
  ASSERT_TRUE(t);
  app_->ServiceShutdown();
  EXPECT_EQ(follow(*t).state, kTransferCancelled);
  EXPECT_TRUE(savedNames().empty());
  EXPECT_EQ(app_->DownloadFile(ctx(), readPath("held.bin"), "held.bin").error().message(),
            "shell: программа завершается");
}

}  // namespace
}  // namespace shell
