#include "app/desktop_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/sys_error.h"

extern "C" const unsigned char dz_desktop_module_start[];
extern "C" const unsigned char dz_desktop_module_end[];

namespace app {

namespace {

base::Status writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return base::Fail(platform::SysError("write module", errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// Once copied into the memory file, the executable's pages of the module are not needed
// again: they are dropped from this process (a clean file mapping, so a later read would only
// fault them back in from the file). The last, partial page is kept: it may hold other data.
void dropCopiedPages(const unsigned char* start, size_t size) {
  auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto first = reinterpret_cast<uintptr_t>(start);  // page-aligned by the embedding
  uintptr_t last = (first + size) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

base::Result<DesktopMain> LoadDesktopModule() {
  int fd = ::memfd_create("dozerezad-desktop", MFD_CLOEXEC);
  if (fd < 0) return base::Fail(platform::SysError("memfd_create", errno));
  auto size = static_cast<size_t>(dz_desktop_module_end - dz_desktop_module_start);
  if (auto st = writeAll(fd, dz_desktop_module_start, size); !st) {
    ::close(fd);
    return base::Fail(st.error());
  }
  dropCopiedPages(dz_desktop_module_start, size);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the loader keeps its own mapping
  if (!handle) return base::Fail(base::Errorf("{}", ::dlerror()));
  auto entry = reinterpret_cast<DesktopMain>(::dlsym(handle, kDesktopMainSymbol));
  if (!entry) return base::Fail(base::Errorf("{}", ::dlerror()));
  return entry;
}

bool ShowDialogWithoutModule(std::string_view caption, std::string_view message) {
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gtk) return false;
  using InitCheck = int (*)(int*, char***);
  using NewDialog = void* (*)(void*, int, int, int, const char*, ...);
  using SetTitle = void (*)(void*, const char*);
  using RunDialog = int (*)(void*);
  auto init = reinterpret_cast<InitCheck>(::dlsym(gtk, "gtk_init_check"));
  auto make = reinterpret_cast<NewDialog>(::dlsym(gtk, "gtk_message_dialog_new"));
  auto title = reinterpret_cast<SetTitle>(::dlsym(gtk, "gtk_window_set_title"));
  auto run = reinterpret_cast<RunDialog>(::dlsym(gtk, "gtk_dialog_run"));
  if (!init || !make || !title || !run || !init(nullptr, nullptr)) return false;
  // GTK_DIALOG_MODAL = 1, GTK_MESSAGE_ERROR = 3, GTK_BUTTONS_OK = 1.
  std::string text(message), cap(caption);
  void* dialog = make(nullptr, 1, 3, 1, "%s", text.c_str());
  if (!dialog) return false;
  title(dialog, cap.c_str());
  run(dialog);
  return true;
}

}  // namespace app
