#include "shell/transfers.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include "base/encoding.h"
#include "platform/files.h"
#include "platform/random.h"
#include "shell/api_request.h"
#include "shell/app.h"
#include "shell/errors.h"

namespace shell {

struct Transfers::Entry {
  TransferDTO dto;                                          // guarded by Transfers::mu_
  base::Context ctx = base::Context::Background().Child();  // cancelled to end it
  std::shared_ptr<const client::Client> client;
};

namespace {

bool live(std::string_view state) {
  return state == kTransferChoosing || state == kTransferWaiting || state == kTransferRunning;
}

base::Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  TRY(platform::RandomBytes(raw.data(), raw.size()));
  return base::HexEncode(raw);
}

// The answer's length, or -1 when it gave none (or one that is no number).
int64_t contentLength(const client::Response& resp) {
  std::string text = resp.headers().Get("Content-Length");
  int64_t n = -1;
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

base::Status StreamDownload(const base::Context& ctx, const client::Client& client,
                            std::string_view path,
                            const std::function<base::Status(std::string_view, int64_t)>& begin,
                            const std::function<base::Status(std::string_view)>& write,
                            const std::function<void(int64_t)>& progress) {
  auto resp = client.Do(ctx, "GET", path, "", std::nullopt, {});
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "shell: {}", resp.error()));
  if (resp->status() >= 400) {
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
    done += static_cast<int64_t>(*n);
    progress(done);
  }
  resp->Close();
  return base::Ok();
}

std::string AttachmentDisposition(std::string_view name) {
  std::string ascii, encoded;
  for (unsigned char c : name) {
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

Transfers::~Transfers() { Shutdown(); }

void Transfers::Shutdown() {
  std::vector<Writer> writers;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    for (auto& [id, e] : byId_) e->ctx.Cancel();
    writers.swap(writers_);
  }
  changed_.notify_all();
  writers.clear();  // joins
}

void Transfers::SetAddressPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Transfers::SetChooser(SaveTargetChooser chooser) {
  std::lock_guard lock(mu_);
  chooser_ = std::move(chooser);
}

std::shared_ptr<Transfers::Entry> Transfers::find(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

void Transfers::update(Entry& e, const std::function<void(TransferDTO&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(e.dto);
  }
  changed_.notify_all();
}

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
  // Called with mu_ held: the oldest ended transfers go past kEndedKept.
  std::vector<std::string> ended;
  for (const auto& [id, e] : byId_) {
    if (!live(e->dto.state)) ended.push_back(id);
  }
  for (size_t i = 0; ended.size() - i > kEndedKept; ++i) byId_.erase(ended[i]);
  std::erase_if(writers_, [](Writer& w) { return w.finished->load(); });  // joins
}

base::Result<TransferDTO> Transfers::Download(const base::Context& ctx,
                                              std::shared_ptr<const client::Client> client,
                                              std::string_view path, std::string_view name) {
  std::string id = TRY(randomHex(16));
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
        dto.existing = true;
        return dto;
      }
    }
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
  if (!*target) {
    update(*e, [](TransferDTO& t) { t.state = kTransferCancelled; });
    std::lock_guard lock(mu_);
    return e->dto;
  }
  std::string file = **target;
  update(*e, [](TransferDTO& t) { t.state = kTransferRunning; });
  std::lock_guard lock(mu_);
  TransferDTO answer = e->dto;
  if (ending_) return answer;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  writers_.push_back(Writer{.thread = {}, .finished = finished});
  writers_.back().thread = std::jthread([this, e, file, finished] {
    const base::Context& tctx = e->ctx;
    std::vector<char> buf(kTransferPieceBytes);
    std::optional<client::Response> resp;
    int64_t done = 0;
    platform::PieceSource next = [&]() -> base::Result<std::string_view> {
      if (!resp) {
        auto r = e->client->Do(tctx, "GET", e->dto.path, "", std::nullopt, {});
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
    base::Status st = platform::ReplaceFileFrom(
        file, next,
        platform::ReplaceOptions{
            .tempSuffix = ".part", .mode = 0644, .cancelled = [&tctx] { return tctx.Done(); }});
    if (resp) resp->Close();
    finish(*e, st);
    *finished = true;  // after its last use of the lock: prune may join it under the lock
  });
  return answer;
}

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
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    const TransferDTO& t = e->dto;
    int64_t step = t.total > 0 ? std::max<int64_t>(t.total / 100, 1) : int64_t{1} << 20;
    return waiting.Done() || ending_ || t.state != seenState || t.done - seenDone >= step ||
           (t.done != seenDone && t.done == t.total);
  });
  return e->dto;
}

base::Status Transfers::Cancel(std::string_view id) {
  auto e = find(id);
  if (!e) return base::Ok();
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

base::Status Transfers::Serve(const base::Context& ctx, std::string_view token,
                              DownloadSink& sink) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end())
      return base::Fail(base::Error("shell: ссылка скачивания недействительна"));
    e = byId_.at(it->second);
    tokens_.erase(it);
    e->dto.state = kTransferRunning;
    e->dto.url.clear();
  }
  changed_.notify_all();
  // The browser leaving (the request's context) ends the transfer as a cancel does.
  base::DoneRegistration left = ctx.OnDone([e] { e->ctx.Cancel(); });
  base::Status st = StreamDownload(
      e->ctx, *e->client, e->dto.path,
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

base::Status App::CancelTransfer(std::string_view id) {
  return transfers_.Cancel(id);
}

}  // namespace shell
