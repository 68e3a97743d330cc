/*
 * Moves files between the server and this computer in bounded pieces and lets the page follow each
 * transfer by its id. A download either waits for its one-time address, which Serve answers into a
 * sink, or is saved to a chosen file by a writer thread. An upload is a queue that UploadPiece
 * fills and a writer thread drains into one multipart request, whose answer FinishUpload waits
 * for. Transfer states are guarded by mu_, and waiters sleep on changed_. Shutdown refuses new
 * transfers, cancels the present ones and joins the writers. The App methods at the end check
 * their input and pass it on.
 */
#include "shell/transfers.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <filesystem>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/sha256_hex.h"
#include "platform/files.h"
#include "platform/random.h"
#include "shell/api_request.h"
#include "shell/app.h"
#include "shell/errors.h"
#include "shell/multipart.h"

namespace shell {

// Held by shared_ptr, so a thread or caller can go on using an entry that prune has dropped from
// byId_. The path, name, client and idleLimit are set before the transfer starts and stay
// unchanged, which is why the transfer's code reads them without the lock.
struct Transfers::Entry {
  TransferDTO dto;                                          // guarded by Transfers::mu_
  base::Context ctx = base::Context::Background().Child();  // cancelled to end it
  std::shared_ptr<const client::Client> client;
  std::chrono::milliseconds idleLimit{0};
  // An upload's file as the page hands it over (guarded by Transfers::mu_).
  std::deque<std::string> pieces;
  bool inputEnded = false;
  // Bytes accepted from the page; dto.done counts those already handed to the request, so it lags
  // behind by what is queued.
  int64_t received = 0;
  std::optional<ApiResponseDTO> answer;
  bool upload = false;
  uint64_t order = 0;  // when it was made, among the others
};

namespace {

// Any other state is final: prune may drop such an entry, and a new download of the same path may
// start.
bool live(std::string_view state) {
  return state == kTransferChoosing || state == kTransferWaiting || state == kTransferRunning;
}

// Gives two characters per byte: 16 bytes make a 32-character id.
base::Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  TRY(platform::RandomBytes(raw.data(), raw.size()));
  return base::HexEncode(raw);
}

// The answer's length, or -1 when it gave none (or one that is no number).
int64_t contentLength(const client::Response& resp) {
  std::string text = resp.headers().Get("Content-Length");
  int64_t n = -1;
  // The number has to fill the whole text: "120" gives 120, while "", "120x" and "-5" all give -1.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

// Ended transfers kept for the page to read how they ended.
constexpr size_t kEndedKept = 32;

}  // namespace

base::Json TransferJson(const TransferDTO& t) {
  base::Json j = base::Json::object();
  j["id"] = t.id;
  // Path, name and error can hold arbitrary bytes, and JSON has to be UTF-8. An error may quote a
  // server body cut at 4096 bytes, perhaps in the middle of a character.
  j["path"] = base::ToValidUtf8(t.path);
  j["name"] = base::ToValidUtf8(t.name);
  j["state"] = t.state;
  j["done"] = t.done;
  j["total"] = t.total;
  j["error"] = base::ToValidUtf8(t.error);
  j["url"] = t.url;
  j["existing"] = t.existing;
  return j;
}

// Calls begin once, before the first write and only for a status below 400; then write for each
// piece and progress with the running total. The first error from the server or a callback ends
// the loop and is returned.
base::Status StreamDownload(const base::Context& ctx, const client::Client& client,
                            std::string_view path, std::chrono::milliseconds idleLimit,
                            const std::function<base::Status(std::string_view, int64_t)>& begin,
                            const std::function<base::Status(std::string_view)>& write,
                            const std::function<void(int64_t)>& progress) {
  auto resp = client.Do(ctx, "GET", path, "", std::nullopt, {}, idleLimit);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "shell: {}", resp.error()));
  if (resp->status() >= 400) {
    // A bounded part of the body is enough for the message; if even that cannot be read, the text
    // stays empty and the status is still reported.
    std::string text = resp->ReadAtMost(4096).value_or("");
    resp->Close();
    return base::Fail(base::Errorf("shell: HTTP {}: {}", resp->status(), text));
  }
  TRY(begin(resp->headers().Get("Content-Type"), contentLength(*resp)));
  std::vector<char> buf(kTransferPieceBytes);
  int64_t done = 0;
  for (;;) {
    auto n = resp->Read(buf);
    if (!n) {
      resp->Close();
      return base::Fail(base::Wrapf(n.error(), "shell: чтение: {}", n.error()));
    }
    if (*n == 0) break;
    if (auto st = write(std::string_view(buf.data(), *n)); !st) {
      resp->Close();
      return st;
    }
    // Counted after the write, so progress covers only what the receiver took: pieces of 100 and
    // 50 bytes report 100, then 150.
    done += static_cast<int64_t>(*n);
    progress(done);
  }
  resp->Close();
  return base::Ok();
}

// The same target name always gives the same prefix, so a later download finds what an earlier one
// left. The hash keeps the length fixed whatever the name holds.
std::string DownloadTempPrefix(std::string_view targetName) {
  return fmt::format("{}{}-", platform::kTempFilePrefix, base::Sha256Hex(targetName).substr(0, 16));
}

// Gives the name twice: a plain ASCII form and a percent-encoded UTF-8 form. It works byte by
// byte, so "a é.txt" becomes filename="a __.txt" and filename*=UTF-8''a%20%C3%A9.txt, the é being
// two bytes.
std::string AttachmentDisposition(std::string_view name) {
  std::string ascii, encoded;
  for (unsigned char c : name) {
    // A quote or backslash would disturb the quoted string, and a line break would end the header;
    // each such byte becomes an underscore.
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' && c != ';';
    ascii += plain ? static_cast<char>(c) : '_';
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

// The writer threads use this object, so they must be joined before its members go.
Transfers::~Transfers() {
  Shutdown();
}

// May be called again: the second call finds no writers left to join.
void Transfers::Shutdown() {
  std::vector<Writer> writers;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    for (auto& [id, e] : byId_) e->ctx.Cancel();
    // Taken out under the lock but joined after it is released, because a writer needs mu_ to
    // finish.
    writers.swap(writers_);
  }
  changed_.notify_all();
  writers.clear();  // joins
}

// A non-empty prefix makes later downloads wait for their address to be followed; with an empty
// one they ask the chooser for a file.
void Transfers::SetAddressPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Transfers::SetChooser(SaveTargetChooser chooser) {
  std::lock_guard lock(mu_);
  chooser_ = std::move(chooser);
}

// Copied into each entry when it is made, so transfers already under way keep their old limit.
void Transfers::SetIdleLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  idleLimit_ = limit;
}

std::shared_ptr<Transfers::Entry> Transfers::find(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

// The change runs with mu_ held, so it must not call anything that takes the lock. Waiters are
// notified after the release and can take it at once.
void Transfers::update(Entry& e, const std::function<void(TransferDTO&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(e.dto);
  }
  changed_.notify_all();
}

// Success wins over a cancel that came too late. Otherwise a cancelled context wins over the
// error, which is then most likely just its consequence.
void Transfers::finish(Entry& e, const base::Status& result) {
  update(e, [&](TransferDTO& t) {
    t.url.clear();
    if (result) {
      t.state = kTransferDone;
    } else if (e.ctx.Done()) {
      t.state = kTransferCancelled;
    } else {
      t.state = kTransferFailed;
      t.error = result.error().message();
    }
  });
}

void Transfers::prune() {
  // Called with mu_ held: the oldest ended transfers go past kEndedKept (by when they were
  // made: the ids are random).
  std::vector<std::pair<uint64_t, std::string>> ended;
  for (const auto& [id, e] : byId_) {
    if (!live(e->dto.state)) ended.emplace_back(e->order, id);
  }
  std::sort(ended.begin(), ended.end());
  // With 35 ended transfers the three oldest go and 32 stay. The loop stops before i can pass the
  // size, so the unsigned difference does not wrap.
  for (size_t i = 0; ended.size() - i > kEndedKept; ++i) byId_.erase(ended[i].second);
  std::erase_if(writers_, [](Writer& w) { return w.finished->load(); });  // joins
}

// Returns before the file has arrived; the page follows the rest with Progress. The context given
// here covers only the call and the chooser, while the transfer runs under its entry's own
// context.
base::Result<TransferDTO> Transfers::Download(const base::Context& ctx,
                                              std::shared_ptr<const client::Client> client,
                                              std::string_view path, std::string_view name) {
  std::string id = TRY(randomHex(16));
  // Separate from the id, so that knowing a transfer's id does not give its download address.
  std::string token = TRY(randomHex(32));
  auto e = std::make_shared<Entry>();
  std::string prefix;
  SaveTargetChooser chooser;
  {
    std::lock_guard lock(mu_);
    if (ending_) return base::Fail(base::Error("shell: программа завершается"));
    for (const auto& [other, existing] : byId_) {
      if (existing->dto.path == path && live(existing->dto.state)) {
        TransferDTO dto = existing->dto;
        // Marked on the copy only: the caller learns that it joined a transfer already under way,
        // and the entry itself stays unmarked.
        dto.existing = true;
        return dto;
      }
    }
    // Copied out so that the chooser can run with the lock open; while it waits for the user,
    // other transfers go on.
    prefix = prefix_;
    chooser = chooser_;
    if (prefix.empty() && !chooser) {
      return base::Fail(base::Error("shell: скачивание файлов недоступно"));
    }
    e->dto =
        TransferDTO{.id = id,
                    .path = std::string(path),
                    .name = std::string(name),
                    .state = std::string(prefix.empty() ? kTransferChoosing : kTransferWaiting)};
    if (!prefix.empty()) {
      e->dto.url = prefix + token;
      tokens_.emplace(token, id);
    }
    e->client = std::move(client);
    e->idleLimit = idleLimit_;
    e->order = ++made_;
    // Inserted before prune, which cannot take it because its state is live.
    byId_.emplace(id, e);
    prune();
  }
  if (!prefix.empty()) {
    std::lock_guard lock(mu_);
    return e->dto;
  }

  auto target = chooser(ctx, name);
  if (!target) {
    update(*e, [&](TransferDTO& t) {
      t.state = kTransferFailed;
      t.error = target.error().message();
    });
    return base::Fail(target.error());
  }
  // No error and no target means that the user chose nothing, which ends the transfer as cancelled
  // and not as failed.
  if (!*target) {
    update(*e, [](TransferDTO& t) { t.state = kTransferCancelled; });
    std::lock_guard lock(mu_);
    return e->dto;
  }
  std::string file = **target;
  update(*e, [](TransferDTO& t) { t.state = kTransferRunning; });
  std::lock_guard lock(mu_);
  TransferDTO answer = e->dto;
  // Shutdown has already collected the threads it joins, so none may be started once ending_ is
  // set.
  if (ending_) return answer;
  // Shared with the thread, because a Writer can move when the vector grows and the thread could
  // not rely on its address.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  writers_.push_back(Writer{.thread = {}, .finished = finished});
  writers_.back().thread = std::jthread([this, e, file, finished] {
    const base::Context& tctx = e->ctx;
    std::vector<char> buf(kTransferPieceBytes);
    std::optional<client::Response> resp;
    int64_t done = 0;
    // The request goes out when the first piece is asked for, so a refused connection or an HTTP
    // error reaches ReplaceFileFrom as a failed piece. Each view points into buf and holds until
    // the next call; at the end of the body it is empty.
    platform::PieceSource next = [&]() -> base::Result<std::string_view> {
      if (!resp) {
        auto r = e->client->Do(tctx, "GET", e->dto.path, "", std::nullopt, {}, e->idleLimit);
        if (!r) return base::Fail(base::Wrapf(r.error(), "shell: {}", r.error()));
        if (r->status() >= 400) {
          std::string text = r->ReadAtMost(4096).value_or("");
          r->Close();
          return base::Fail(base::Errorf("shell: HTTP {}: {}", r->status(), text));
        }
        int64_t total = contentLength(*r);
        update(*e, [total](TransferDTO& t) { t.total = total; });
        resp = std::move(*r);
      }
      auto n = resp->Read(buf);
      if (!n) return base::Fail(base::Wrapf(n.error(), "shell: чтение: {}", n.error()));
      done += static_cast<int64_t>(*n);
      update(*e, [done](TransferDTO& t) { t.done = done; });
      return std::string_view(buf.data(), *n);
    };
    // What a download to this target that ended with the program left behind goes first; a
    // temporary being written (by this program or another) is locked and stays.
    const std::filesystem::path saved(file);
    const std::string tempPrefix = DownloadTempPrefix(saved.filename().string());
    // A bare file name has no parent path, and its temporary then belongs in the current
    // directory.
    const std::string folder = saved.has_parent_path() ? saved.parent_path().string() : ".";
    // Clearing leftovers is a courtesy: if it fails, that is logged and the download goes on.
    if (auto swept = platform::RemoveStaleTemporaries(folder, tempPrefix, ".part"); !swept) {
      base::log::Logf("shell: stale download temporaries not removed: {}", swept.error().message());
    }
    base::Status st = platform::ReplaceFileFrom(
        file, next,
        platform::ReplaceOptions{.tempPrefix = tempPrefix,
                                 .tempSuffix = ".part",
                                 .mode = 0644,
                                 .cancelled = [&tctx] { return tctx.Done(); },
                                 .reached = {}});
    // Empty when no request succeeded.
    if (resp) resp->Close();
    finish(*e, st);
    *finished = true;  // after its last use of the lock: prune may join it under the lock
  });
  return answer;
}

// Enters and returns with the lock held, once the context is done or the condition was met; the
// caller has to ask which. The lock is opened briefly after the condition held, so UploadPiece
// tests the transfer's state again.
void Transfers::waitFor(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                        const std::function<bool()>& done) {
  // The callback takes mu_, so it is registered with the lock open. Its empty locked block keeps a
  // context that ends between the waiter's check and its sleep from notifying too early and being
  // missed.
  lock.unlock();
  base::DoneRegistration wake = ctx.OnDone([this] {
    { std::lock_guard ordered(mu_); }  // after the waiter's check
    changed_.notify_all();
  });
  lock.lock();
  changed_.wait(lock, [&] { return ctx.Done() || done(); });
  lock.unlock();
  wake = base::DoneRegistration();  // not under the lock: it may wait for the callback
  lock.lock();
}

// Returns at once with a running transfer; the writer thread sends the request while the page
// delivers the pieces. The form's head and tail are built first, since the request's length must
// be known before any file byte arrives.
base::Result<TransferDTO> Transfers::StartUpload(std::shared_ptr<const client::Client> client,
                                                 std::string_view path, std::string_view folder,
                                                 std::string_view fileName,
                                                 std::string_view contentType, int64_t size) {
  if (size < 0) return base::Fail(base::Error("shell: размер файла отрицателен"));
  std::string id = TRY(randomHex(16));
  std::string boundary = TRY(randomHex(24));
  std::string prefix;
  // The folder's part comes before the file's, and is left out when no folder is given.
  if (!folder.empty()) {
    prefix += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n{}\r\n",
                          boundary, folder);
  }
  prefix +=
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n",
                  boundary, sanitizeMIMEHeaderToken(fileName));
  std::string type = dropControlCharacters(contentType);
  if (!type.empty()) prefix += "Content-Type: " + type + "\r\n";
  prefix += "\r\n";
  std::string suffix = fmt::format("\r\n--{}--\r\n", boundary);

  auto e = std::make_shared<Entry>();
  e->dto = TransferDTO{.id = id,
                       .path = std::string(path),
                       .name = std::string(fileName),
                       .state = std::string(kTransferRunning),
                       .total = size};
  e->client = std::move(client);
  // Held to the end, so Shutdown either sees the new writer or has already set ending_. The
  // thread's first use of mu_ waits until this call has made its copy of the DTO.
  std::lock_guard lock(mu_);
  if (ending_) return base::Fail(base::Error("shell: программа завершается"));
  e->idleLimit = idleLimit_;
  e->upload = true;
  e->order = ++made_;
  byId_.emplace(id, e);
  prune();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  writers_.push_back(Writer{.thread = {}, .finished = finished});
  writers_.back().thread =
      std::jthread([this, e, prefix = std::move(prefix), suffix = std::move(suffix), size,
                    contentType = "multipart/form-data; boundary=" + boundary, finished] {
        runUpload(e, prefix, suffix, size, contentType);
        *finished = true;  // after its last use of the lock
      });
  return e->dto;
}

// Runs on the writer thread. The client pulls the body through source, which fills the buffer as
// far as the current text or piece reaches and returns 0 at the end.
void Transfers::runUpload(std::shared_ptr<Entry> e, std::string prefix, std::string suffix,
                          int64_t size, std::string contentType) {
  const base::Context& tctx = e->ctx;
  // The body: the form's head, the file's pieces as they come, the form's end.
  int stage = 0;  // 0 head, 1 file, 2 end
  // Position in whatever is being sent, the head, the current piece or the tail; set back to 0 at
  // each change.
  size_t offset = 0;
  std::string current;
  int64_t sent = 0;
  client::BodySource source = [&](std::span<char> buf) -> base::Result<size_t> {
    for (;;) {
      if (stage == 0 || stage == 2) {
        const std::string& text = stage == 0 ? prefix : suffix;
        if (offset < text.size()) {
          // A 200-byte head read through a 128-byte buffer goes out as 128 and then 72 bytes; the
          // next call finds it used up and moves on to the file.
          size_t n = std::min(buf.size(), text.size() - offset);
          std::copy_n(text.data() + offset, n, buf.data());
          offset += n;
          return n;
        }
        if (stage == 2) return size_t{0};
        stage = 1;
        offset = 0;
      }
      if (offset < current.size()) {
        size_t n = std::min(buf.size(), current.size() - offset);
        std::copy_n(current.data() + offset, n, buf.data());
        offset += n;
        // Counts file bytes only, so that done can be compared with total; the form's head and
        // tail are left out.
        sent += static_cast<int64_t>(n);
        update(*e, [sent](TransferDTO& t) { t.done = sent; });
        return n;
      }
      std::unique_lock lock(mu_);
      waitFor(lock, tctx, [&] { return !e->pieces.empty() || e->inputEnded; });
      if (tctx.Done()) return base::Fail(tctx.Err());
      if (e->pieces.empty()) {  // the page said the file is complete
        // The length was already announced with the request, so a short file cannot simply be
        // closed with the tail. UploadPiece refuses surplus bytes, which leaves only the short
        // case here.
        if (sent != size) {
          return base::Fail(
              base::Errorf("shell: файл короче заявленного: {} из {} байт", sent, size));
        }
        stage = 2;
        offset = 0;
        continue;
      }
      // Moving the piece out frees its place in the queue before its bytes are sent. An empty
      // piece just sends the loop round again.
      current = std::move(e->pieces.front());
      e->pieces.pop_front();
      offset = 0;
      lock.unlock();
      changed_.notify_all();  // room for the next piece
    }
  };
  // Must equal exactly what source delivers: a 200-byte head, a 60-byte tail and a 1000-byte file
  // make 1260.
  const int64_t length = static_cast<int64_t>(prefix.size() + suffix.size()) + size;
  auto resp = e->client->DoStreamed(tctx, "POST", e->dto.path, contentType, length, source, {},
                                    e->idleLimit);
  base::Status result = base::Ok();
  if (!resp) {
    result = base::Fail(base::Wrapf(resp.error(), "shell: {}", resp.error()));
  } else {
    // One byte more than allowed is asked for, so an answer of exactly the limit passes and a
    // longer one is recognised.
    auto text = resp->ReadAtMost(kMaxApiResponseBytes + 1);
    resp->Close();
    if (!text) {
      result = base::Fail(base::Wrapf(text.error(), "shell: чтение ответа: {}", text.error()));
    } else if (text->size() > kMaxApiResponseBytes) {
      result = base::Fail(base::Error("shell: ответ превышает 32 MiB"));
    } else {
      // An HTTP error status is kept as an answer too, and the transfer counts as done. It is
      // stored before finish changes the state, so whoever sees the end also finds the answer.
      std::lock_guard lock(mu_);
      e->answer = ApiResponseDTO{.status = resp->status(), .bodyText = std::move(*text)};
    }
  }
  finish(*e, result);
}

// Returns when the piece is queued, not when it is sent. Waiting for room in the queue slows the
// page down to the speed of the network.
base::Status Transfers::UploadPiece(const base::Context& ctx, std::string_view id,
                                    std::string piece) {
  auto e = find(id);
  if (!e) return base::Fail(base::Errorf("shell: нет такой передачи: {}", id));
  if (piece.size() > kMaxUploadPieceBytes) {
    return base::Fail(base::Errorf("shell: часть файла больше {} байт", kMaxUploadPieceBytes));
  }
  {
    std::unique_lock lock(mu_);
    waitFor(lock, ctx, [&] { return e->pieces.size() < 2 || !live(e->dto.state); });
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (e->ctx.Done()) return base::Fail(base::Error("shell: загрузка отменена"));
    // Checked after the wait, since the transfer may have ended, or FinishUpload may have been
    // called, in the meantime.
    if (!live(e->dto.state) || e->inputEnded) {
      return base::Fail(base::Error("shell: загрузка уже закончилась"));
    }
    // With 10 bytes declared and 8 received, a piece of 3 would make 11. The upload is cancelled,
    // because its announced length can no longer be kept.
    if (e->received + static_cast<int64_t>(piece.size()) > e->dto.total) {
      e->ctx.Cancel();
      return base::Fail(base::Error("shell: файл длиннее заявленного"));
    }
    e->received += static_cast<int64_t>(piece.size());
    e->pieces.push_back(std::move(piece));
  }
  changed_.notify_all();
  return base::Ok();
}

// Marks the input as complete, which lets the writer send the tail once the queue is empty, and
// then waits for the transfer to end. If the caller's context ends first, only this wait stops;
// the upload itself is not cancelled.
base::Result<ApiResponseDTO> Transfers::FinishUpload(const base::Context& ctx,
                                                     std::string_view id) {
  auto e = find(id);
  if (!e) return base::Fail(base::Errorf("shell: нет такой передачи: {}", id));
  std::unique_lock lock(mu_);
  e->inputEnded = true;
  changed_.notify_all();
  waitFor(lock, ctx, [&] { return !live(e->dto.state); });
  // A result that is already there is still returned, even if the context ended at the same
  // moment.
  if (ctx.Done() && live(e->dto.state)) return base::Fail(ctx.Err());
  if (e->dto.state == kTransferDone && e->answer) return *e->answer;
  if (e->dto.state == kTransferCancelled)
    return base::Fail(base::Error("shell: загрузка отменена"));
  return base::Fail(base::Error(e->dto.error));
}

// A long poll: the page passes what it last saw and gets the transfer back when that has changed
// enough, or unchanged after kProgressWait.
base::Result<TransferDTO> Transfers::Progress(const base::Context& ctx, std::string_view id,
                                              int64_t seenDone, std::string_view seenState) {
  auto e = find(id);
  if (!e) return base::Fail(base::Errorf("shell: нет такой передачи: {}", id));
  base::Context waiting = ctx.WithTimeout(kProgressWait);
  base::DoneRegistration wake = waiting.OnDone([this] {
    // Taking the lock orders the notification after the waiter's check.
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  });
  // Declared after wake, so it is released first; dropping the registration may wait for a
  // callback that needs mu_.
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    const TransferDTO& t = e->dto;
    // One percent of the total, at least one byte, or 1 MiB when the total is unknown: 5000 bytes
    // give steps of 50. The last condition below reports the end even within a step, such as 995
    // to 1000 of 1000.
    int64_t step = t.total > 0 ? std::max<int64_t>(t.total / 100, 1) : int64_t{1} << 20;
    return waiting.Done() || ending_ || t.state != seenState || t.done - seenDone >= step ||
           (t.done != seenDone && t.done == t.total);
  });
  return e->dto;
}

std::vector<TransferDTO> Transfers::RunningDownloads() {
  std::vector<std::pair<uint64_t, TransferDTO>> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : byId_) {
      if (e->upload || !live(e->dto.state)) continue;
      TransferDTO dto = e->dto;
      // The list names transfers but does not hand out their one-time addresses.
      dto.url.clear();
      found.emplace_back(e->order, std::move(dto));
    }
  }
  // byId_ is keyed by random ids, so the order of creation has to be restored here.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TransferDTO> out;
  for (auto& [order, dto] : found) out.push_back(std::move(dto));
  return out;
}

base::Status Transfers::Cancel(std::string_view id) {
  auto e = find(id);
  // An unknown id counts as success: the transfer may have ended and been pruned.
  if (!e) return base::Ok();
  // Comes before the update, so that a transfer ending now finds its context done and is recorded
  // as cancelled.
  e->ctx.Cancel();
  update(*e, [this](TransferDTO& t) {
    // Nothing runs for a transfer whose address was never followed: it ends here. (A chooser
    // still open ends when it returns; a running one when its read sees the cancel.)
    if (t.state == kTransferWaiting) {
      t.state = kTransferCancelled;
      t.url.clear();
      std::erase_if(tokens_, [&t](const auto& kv) { return kv.second == t.id; });
    }
  });
  return base::Ok();
}

// Answers the one-time address: the token is removed under the same lock that finds it, so a
// second request with it is refused, and Cancel can no longer treat the transfer as waiting.
base::Status Transfers::Serve(const base::Context& ctx, std::string_view token,
                              DownloadSink& sink) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end())
      return base::Fail(base::Error("shell: ссылка скачивания недействительна"));
    // The entry is sure to be there: a token exists only while its transfer waits, and prune
    // leaves waiting transfers alone.
    e = byId_.at(it->second);
    tokens_.erase(it);
    e->dto.state = kTransferRunning;
    e->dto.url.clear();
  }
  changed_.notify_all();
  // The browser leaving (the request's context) ends the transfer as a cancel does.
  base::DoneRegistration left = ctx.OnDone([e] { e->ctx.Cancel(); });
  base::Status st = StreamDownload(
      e->ctx, *e->client, e->dto.path, e->idleLimit,
      [&](std::string_view type, int64_t total) {
        update(*e, [total](TransferDTO& t) { t.total = total; });
        return sink.Begin(e->dto.name, type, total);
      },
      [&](std::string_view piece) { return sink.Write(piece); },
      [&](int64_t done) { update(*e, [done](TransferDTO& t) { t.done = done; }); });
  finish(*e, st);
  return st;
}

base::Result<TransferDTO> App::DownloadFile(const base::Context& ctx, std::string_view path,
                                            std::string_view name) {
  TRY(checkProxyPath(path));
  auto c = session_->Client();
  if (!c) return base::Fail(ErrNotConnected);
  // Only the last name is offered: a save dialog or a browser never gets a folder from here.
  std::string_view offered = name.substr(name.find_last_of("/\\") + 1);
  if (offered.empty() || offered == "." || offered == "..") offered = "download";
  return transfers_.Download(ctx, std::move(c), path, offered);
}

base::Result<TransferDTO> App::TransferProgress(const base::Context& ctx, std::string_view id,
                                                int64_t seenDone, std::string_view seenState) {
  return transfers_.Progress(ctx, id, seenDone, seenState);
}

std::vector<TransferDTO> App::RunningDownloads() {
  return transfers_.RunningDownloads();
}

base::Status App::CancelTransfer(std::string_view id) {
  return transfers_.Cancel(id);
}

base::Result<TransferDTO> App::UploadFile(const base::Context& ctx, std::string_view path,
                                          std::string_view folder, std::string_view fileName,
                                          std::string_view contentType, int64_t size) {
  (void)ctx;
  // The call's context is not used, because the upload outlives this call and is ended through its
  // own.
  TRY(checkProxyPath(path));
  auto c = session_->Client();
  if (!c) return base::Fail(ErrNotConnected);
  return transfers_.StartUpload(std::move(c), path, folder, fileName, contentType, size);
}

base::Status App::UploadPiece(const base::Context& ctx, std::string_view id,
                              std::string_view contentB64) {
  // Four bytes of Base64 for three of the file: a text this long holds more than a piece may.
  if (contentB64.size() > (kMaxUploadPieceBytes / 3 + 1) * 4) {
    return base::Fail(base::Errorf("shell: часть файла больше {} байт", kMaxUploadPieceBytes));
  }
  auto bytes = base::DecodeBase64(contentB64);
  if (!bytes) {
    return base::Fail(
        base::Wrapf(bytes.error(), "shell: битая base64-часть файла: {}", bytes.error()));
  }
  return transfers_.UploadPiece(ctx, id, std::move(*bytes));
}

base::Result<ApiResponseDTO> App::FinishUpload(const base::Context& ctx, std::string_view id) {
  return transfers_.FinishUpload(ctx, id);
}

}  // namespace shell
