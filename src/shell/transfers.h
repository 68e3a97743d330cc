// Downloads of the agents' workspace files that the host streams, so that no file passes the
// bridge: to a file the user chose (the desktop window) or into an address the host serves (the
// browser host). One transfer per server path at a time; the page follows each by its id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "shell/api_request.h"

namespace shell {

// The states of a transfer. Live: choosing (the save dialog is open), waiting (its address is
// not yet followed), running. Ended: done, failed, cancelled.
inline constexpr std::string_view kTransferChoosing = "choosing";
inline constexpr std::string_view kTransferWaiting = "waiting";
inline constexpr std::string_view kTransferRunning = "running";
inline constexpr std::string_view kTransferDone = "done";
inline constexpr std::string_view kTransferFailed = "failed";
inline constexpr std::string_view kTransferCancelled = "cancelled";

struct TransferDTO {
  std::string id{};
  std::string path{};  // the API path it reads
  std::string name{};  // the file's name offered
  std::string state{};
  int64_t done = 0;       // bytes so far
  int64_t total = -1;     // the server's length, -1 when it gave none
  std::string error{};    // why it failed
  std::string url{};      // the browser host: the address that serves it (until followed)
  bool existing = false;  // the answer is a transfer of that path already under way
};
base::Json TransferJson(const TransferDTO& t);

// Asks the user where to save `name`: the chosen path, or nullopt when the dialog was dismissed.
using SaveTargetChooser = std::function<base::Result<std::optional<std::string>>(
    const base::Context& ctx, std::string_view name)>;

// What the browser host writes a served download into: Begin once, before the first piece.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // `name` is the file's name offered, `total` -1 when the server gave no length.
  virtual base::Status Begin(std::string_view name, std::string_view contentType,
                             int64_t total) = 0;
  virtual base::Status Write(std::string_view piece) = 0;
};

inline constexpr size_t kTransferPieceBytes = 256u << 10;
// The largest piece of an upload the page may hand over at once.
inline constexpr size_t kMaxUploadPieceBytes = 4u << 20;
// How long a progress call waits for a change before it answers with what is there.
inline constexpr std::chrono::seconds kProgressWait{20};
// A transfer in which no byte moves either way for this long ends: the server has stalled.
inline constexpr std::chrono::milliseconds kTransferIdleLimit{60'000};

class Transfers {
 public:
  Transfers() = default;
  // Shutdown.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Cancels every transfer and waits for the ones writing files (their temporaries removed);
  // downloads asked for later are refused.
  void Shutdown();

  // The browser host's way: a download answers an address, this prefix and a one-time token.
  void SetAddressPrefix(std::string prefix);
  // The desktop's way: a download asks where to save it.
  void SetChooser(SaveTargetChooser chooser);
  // The idle limit of the transfers started from now on (kTransferIdleLimit unless set).
  void SetIdleLimit(std::chrono::milliseconds limit);

  // Starts the download of `path` (already checked) through `client`, offered as `name`; a
  // transfer of the same path under way is answered instead (`existing`). With a chooser the
  // call returns once the user has chosen (a dismissed dialog: state cancelled).
  base::Result<TransferDTO> Download(const base::Context& ctx,
                                     std::shared_ptr<const client::Client> client,
                                     std::string_view path, std::string_view name);
  // The transfer's state once it differs from what the page saw (another state, or about a
  // hundredth of the file more), or after kProgressWait, or when `ctx` ends.
  base::Result<TransferDTO> Progress(const base::Context& ctx, std::string_view id,
                                     int64_t seenDone, std::string_view seenState);
  // The downloads under way (choosing, waiting or running), oldest first: what a page that
  // opens again shows and can cancel. A waiting one's address is not in it: it was handed out.
  std::vector<TransferDTO> RunningDownloads();
  // An upload of `size` bytes to `path` (already checked) as the multipart form the server
  // takes (part `file` named `fileName`, and `path` = `folder` unless empty), sent as the page
  // hands the file over piece by piece (UploadPiece), so that neither side holds it whole.
  base::Result<TransferDTO> StartUpload(std::shared_ptr<const client::Client> client,
                                        std::string_view path, std::string_view folder,
                                        std::string_view fileName, std::string_view contentType,
                                        int64_t size);
  // The next piece of the upload's file; waits while two pieces are still unsent. Refused once
  // the upload has ended (its answer is then FinishUpload's).
  base::Status UploadPiece(const base::Context& ctx, std::string_view id, std::string piece);
  // The file is complete: waits for the server's answer, which comes back as ApiRequest's does.
  base::Result<ApiResponseDTO> FinishUpload(const base::Context& ctx, std::string_view id);

  // Ends the transfer; a file being written is removed. Unknown or ended ones: nothing.
  base::Status Cancel(std::string_view id);
  // The browser host: serves the transfer the token belongs to into `sink` (the token is spent
  // by the first call). Before the sink has begun, a failure is this call's error alone.
  base::Status Serve(const base::Context& ctx, std::string_view token, DownloadSink& sink);

  struct Entry;

 private:
  std::shared_ptr<Entry> find(std::string_view id);
  void update(Entry& e, const std::function<void(TransferDTO&)>& change);
  void finish(Entry& e, const base::Status& result);
  void prune();
  void runUpload(std::shared_ptr<Entry> e, std::string prefix, std::string suffix, int64_t size,
                 std::string contentType);
  // Waits on changed_ until `done` holds or `ctx` ends (the lock held by `lock`).
  void waitFor(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
               const std::function<bool()>& done);

  // Lock order: mu_ alone; nothing is called with it held.
  std::mutex mu_;
  std::condition_variable changed_;
  std::string prefix_;
  SaveTargetChooser chooser_;
  std::chrono::milliseconds idleLimit_ = kTransferIdleLimit;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> byId_;
  std::map<std::string, std::string, std::less<>> tokens_;  // token -> id
  struct Writer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Writer> writers_;
  bool ending_ = false;
  uint64_t made_ = 0;  // transfers made so far
};

// Reads `path` through `client` piece by piece: `begin` with the answer's type and length,
// then `write` for each piece, `progress` with the bytes so far. An error status is
// "shell: HTTP %d: %s" (with at most 4096 bytes of the answer), as ReadBlob says it. Nothing
// moving for `idleLimit` (above zero) ends it with client::ErrStalled.
base::Status StreamDownload(const base::Context& ctx, const client::Client& client,
                            std::string_view path, std::chrono::milliseconds idleLimit,
                            const std::function<base::Status(std::string_view, int64_t)>& begin,
                            const std::function<base::Status(std::string_view)>& write,
                            const std::function<void(int64_t)>& progress);

// The start of the temporary files of a download into the file named `targetName`: the
// common prefix of temporaries, the first 16 hexadecimal characters of the name's SHA-256 and a
// dash; a random number and ".part" follow. A download to a target first removes the stale
// temporaries of that target (platform::RemoveStaleTemporaries).
std::string DownloadTempPrefix(std::string_view targetName);

// The Content-Disposition of a download named `name`: an ASCII fallback and the UTF-8 name.
std::string AttachmentDisposition(std::string_view name);

}  // namespace shell
