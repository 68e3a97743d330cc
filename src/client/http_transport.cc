#include "client/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "client/errors.h"
#include "client/proxy.h"
#include "client/uri.h"

namespace client {

namespace {

// How much of an answer body may wait in memory for the reader before the transfer pauses.
constexpr size_t kBodyWindow = 256 * 1024;
// The connect phase (TCP and TLS) of one request; the request's context bounds the rest.
constexpr long kConnectTimeoutMs = 30'000;
// Idle connection caches kept for reuse.
constexpr size_t kMaxIdleCaches = 4;

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// --- Pool of connection caches -------------------------------------------------------------

// A curl multi handle owns the connection cache of the transfers it runs; idle ones are kept
// here, so that the next request reuses their open connections.
struct HttpTransport::Pool {
  TransportOptions options;
  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu

  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  CURLM* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleCaches) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

// --- One transfer ----------------------------------------------------------------------------

struct Response::Transfer {
  std::shared_ptr<HttpTransport::Pool> pool;
  base::Context ctx = base::Context::Background();
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::optional<std::string> requestBody;  // must outlive the transfer
  BodySource bodySource;                   // the body piece by piece instead
  std::optional<base::Error> sourceError;  // why bodySource ended the transfer
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  Headers headers;
  bool headersDone = false;

  std::string buffer;  // received body bytes from `pos` on are not read yet
  size_t pos = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  base::DoneRegistration wake;  // wakes the transfer's poll when the context ends

  // The idle limit (0: none) and when a byte last moved, or the transfer was last driven.
  std::chrono::milliseconds idleLimit{0};
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  void Moved() { lastMove = std::chrono::steady_clock::now(); }

  ~Transfer() { End(); }

  void End() {
    wake = base::DoneRegistration();
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (headerList) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
    if (multi) {
      pool->Give(multi);
      multi = nullptr;
    }
    finished = true;
  }

  base::Error TransferError() const {
    if (sourceError) return *sourceError;
    if (errbuf[0] != '\0') return base::Error(errbuf);
    return base::Error(curl_easy_strerror(result));
  }

  size_t Buffered() const { return buffer.size() - pos; }

  // Runs the transfer until `ready` holds, the transfer ends, the context ends, or nothing has
  // moved for the idle limit (ErrStalled). The idle time counts from this call on: the time
  // the reader took between two calls is not the server's.
  template <typename Ready>
  base::Status Drive(Ready ready) {
    Moved();
    while (!ready() && !finished) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return base::Fail(base::Error(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready() || finished) break;
      int waitMs = 60'000;
      if (idleLimit.count() > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(lastMove + idleLimit -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::Fail(ErrStalled);
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count()));
      }
      mc = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
      if (mc != CURLM_OK) return base::Fail(base::Error(curl_multi_strerror(mc)));
    }
    return base::Ok();
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->Moved();
    std::string_view line = trimOWS(std::string_view(data, size * n));
    if (t->headersDone) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new answer starts (after a 1xx one): its fields replace what came before.
      t->headers.Clear();
      t->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1;
             i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          t->status = t->status * 10 + (line[i] - '0');
        }
      }
    } else if (line.empty()) {
      if (t->status >= 200) t->headersDone = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.Add(std::string(trimOWS(line.substr(0, colon))),
                     std::string(trimOWS(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnRead(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto got = t->bodySource(std::span<char>(data, size * n));
    t->Moved();  // also after a source that waited for its bytes: that wait is not the server's
    if (!got) {
      t->sourceError = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->Buffered() >= kBodyWindow) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // the same bytes are offered again after the reader resumes
    }
    if (t->pos > 0 && t->pos == t->buffer.size()) {
      t->buffer.clear();
      t->pos = 0;
    }
    t->buffer.append(data, size * n);
    t->Moved();
    return size * n;
  }
};

namespace {

base::Result<std::unique_ptr<Response::Transfer>> startTransfer(
    const std::shared_ptr<HttpTransport::Pool>& pool, const base::Context& ctx,
    const HttpRequest& req) {
  auto t = std::make_unique<Response::Transfer>();
  t->pool = pool;
  t->ctx = ctx;
  t->requestBody = req.body;
  t->idleLimit = req.idleLimit;
  t->multi = pool->Take();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return base::Fail(base::Error("curl: out of memory"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // One request per connection at a time; the pool gives each request its own cache.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!pool->options.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, pool->options.caFile.c_str());
  }
  // The proxy is the program's one decision (proxy.h), which the node channel shares: libcurl
  // is told it and reads no variable itself. A request to this machine never goes through a
  // proxy, which would receive its token. Each redirect hop is a transfer of its own and is
  // judged by its own target.
  std::optional<std::string> proxy = ProxyFor(req.url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  if (req.bodySource) {
    t->bodySource = req.bodySource;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Response::Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !t->requestBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    bool sendsLength =
        t->requestBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (sendsLength) {
      const std::string& b = t->requestBody ? *t->requestBody : (t->requestBody = "").value();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers.All()) {
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add these on its own; the request carries only what the caller set.
  for (const char* own : {"Accept", "Content-Type", "Expect"}) {
    if (!req.headers.Has(own)) lines.push_back(std::string(own) + ":");
  }
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(t->headerList, line.c_str());
    if (!next) return base::Fail(base::Error("curl: out of memory"));
    t->headerList = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return base::Fail(base::Error("curl: cannot start the transfer"));
  }
  CURLM* multi = t->multi;
  t->wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  return t;
}

base::Result<std::string> resolveLocation(const std::string& from, const std::string& location) {
  auto base = ParseURI(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) {
    return base::Fail(base::Errorf("failed to parse Location header \"{}\"", location));
  }
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) {
    return base::Fail(base::Errorf("failed to parse Location header \"{}\"", location));
  }
  out.remove_fragment();
  if (!ParseURI(out.buffer())) {
    return base::Fail(base::Errorf("failed to parse Location header \"{}\"", location));
  }
  return std::string(out.buffer());
}

}  // namespace

// --- Response --------------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
  return t_->status;
}
const Headers& Response::headers() const {
  return t_->headers;
}

base::Result<size_t> Response::Read(std::span<char> buf) {
  Transfer& t = *t_;
  if (buf.empty() || !t.easy) return 0;  // closed
  // The body belongs to the request: once its context ends, so does reading.
  if (t.ctx.Done()) return base::Fail(t.ctx.Err());
  while (t.Buffered() == 0) {
    if (t.finished) {
      if (t.result != CURLE_OK) return base::Fail(t.TransferError());
      return 0;
    }
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over data at once
      continue;
    }
    TRY(t.Drive([&] { return t.Buffered() > 0; }));
  }
  size_t n = std::min(buf.size(), t.Buffered());
  std::memcpy(buf.data(), t.buffer.data() + t.pos, n);
  t.pos += n;
  return n;
}

base::Result<std::string> Response::ReadAtMost(size_t limit) {
  std::string out;
  char chunk[64 * 1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - out.size());
    size_t n = TRY(Read(std::span<char>(chunk, want)));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

void Response::Close() {
  if (t_) t_->End();
}

// --- Transport -------------------------------------------------------------------------------

std::shared_ptr<HttpTransport> HttpTransport::Create(TransportOptions options) {
  initCurlOnce();
  auto pool = std::make_shared<Pool>();
  pool->options = std::move(options);
  return std::shared_ptr<HttpTransport>(new HttpTransport(std::move(pool)));
}

base::Result<Response> HttpTransport::RoundTrip(const base::Context& ctx, HttpRequest req,
                                                const RedirectPolicy& policy) const {
  for (int followed = 0;; ++followed) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto t = TRY(startTransfer(pool_, ctx, req));
    TRY(t->Drive([&] { return t->headersDone; }));
    if (!t->headersDone) return base::Fail(t->TransferError());
    // A body read piece by piece cannot be sent again: its redirect is the answer.
    if (req.bodySource) return Response(std::move(t));

    std::string location = t->headers.Get("Location");
    if (!isRedirectStatus(t->status) || location.empty()) return Response(std::move(t));
    std::string target = TRY(resolveLocation(req.url, location));
    if (followed == kMaxRedirects) {
      return base::Fail(
          base::Errorf("client: остановлено после {} перенаправлений", kMaxRedirects));
    }
    RedirectDecision decision = TRY(policy(target));
    if (decision == RedirectDecision::UseLastResponse) return Response(std::move(t));
    int status = t->status;
    t.reset();  // the redirect answer's body is not needed

    // 301, 302 and 303 turn any request but GET and HEAD into a GET without a body; 307 and
    // 308 repeat the request as it was.
    if (status != 307 && status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.reset();
      req.headers.Del("Content-Type");
    }
    req.url = std::move(target);
  }
}

}  // namespace client
