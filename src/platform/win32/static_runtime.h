// The entry point of every Windows module of the suite, and the release of the runtime linked
// into it. A module carries MinGW's C++, unwinding and thread runtime inside it, so it imports
// nothing outside Windows and no DLL of a runtime's name can be planted in the host's search
// path. That runtime expects to live as long as the process: at its first use the thread
// library takes a thread-local storage slot, and for each thread that uses it a record that
// holds two handles; it gives none of them back, and the C++ runtime keeps an emergency
// exception buffer. A module loaded and unloaded again and again would take a slot each time
// (a process has 1,088) and grow.
//
// At unload (not at process exit, when the system reclaims everything and other threads may
// have been stopped anywhere) the release runs after every other static destructor of the
// module: it ends the unloading thread's record as the thread library does when a thread ends,
// frees the slot, and frees the exception buffer. The module's one-time initialisations make
// their record at load, on the loading thread, so a host thread that only calls into the module
// makes none; a record stays behind (a few hundred bytes and two handles) only for a thread
// still running that loaded the module and left the unload to another thread, or that had an
// exception thrown on it inside the module.
//
// Each module expands QTELREC_WIN32_MODULE_ENTRY(on_detach) once; on_detach(process_exit) runs
// at the start of the unload, before the static destructors.
#ifndef QTELREC_PLATFORM_WIN32_STATIC_RUNTIME_H_
#define QTELREC_PLATFORM_WIN32_STATIC_RUNTIME_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <pthread.h>
#include <windows.h>

#include <array>

// The thread library's thread-local storage callback (libwinpthread's tls hook): with
// DLL_THREAD_DETACH it ends the calling thread's record and clears the thread's value in the
// library's slot.
extern "C" PIMAGE_TLS_CALLBACK __xl_f;
// The C++ runtime's release of its emergency exception buffer.
namespace __gnu_cxx {
void __freeres();
}
// This module's own image.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace qtelrec::win32 {

// Set by the entry point when the unload is the end of the process.
inline bool g_process_exiting = false;
// Set by the entry point while the module is being unloaded, under the loader lock: the
// platform layer then unloads no other module (UnloadModule leaves it loaded).
inline bool g_detaching = false;

inline void ReleaseStaticRuntime() {
  // Every index a process can hold: TLS_MINIMUM_AVAILABLE and TLS_EXPANSION_SLOTS.
  constexpr DWORD kSlots = 64 + 1024;
  // The thread library's slot is the one that holds this thread's record and that ending the
  // record clears: make sure there is a record, and compare every slot before and after.
  (void)pthread_self();
  std::array<void*, kSlots> before;
  for (DWORD i = 0; i < kSlots; ++i) before[i] = TlsGetValue(i);
  if (__xl_f != nullptr) __xl_f(&__ImageBase, DLL_THREAD_DETACH, nullptr);
  DWORD found = TLS_OUT_OF_INDEXES;
  int cleared = 0;
  for (DWORD i = 0; i < kSlots; ++i) {
    if (before[i] != nullptr && TlsGetValue(i) == nullptr) {
      found = i;
      ++cleared;
    }
  }
  // Only a slot told apart for certain is freed; another one may belong to anyone.
  if (cleared == 1) TlsFree(found);
  __gnu_cxx::__freeres();
}

// For modules with nothing of their own to do at unload.
inline void NothingAtDetach(bool /*process_exit*/) {}

struct StaticRuntimeRelease {
  // At load, on the loading thread: the thread library makes its one record for this module's
  // one-time initialisations (the first guarded static and every later one share it) here,
  // rather than on whichever host thread calls into the module first and keeps running after
  // the unload. The thread that loads a module is most often the one that unloads it, and the
  // unloading thread's record is released.
  StaticRuntimeRelease() {
    static const DWORD loading_thread = GetCurrentThreadId();
    (void)loading_thread;
  }
  ~StaticRuntimeRelease() {
    if (!g_process_exiting) ReleaseStaticRuntime();
  }
};

}  // namespace qtelrec::win32

// The release object is built before every other static object of the module (priority 101,
// the first that programs may use), so it is destroyed after all of them.
#define QTELREC_WIN32_MODULE_ENTRY(on_detach)                                               \
  qtelrec::win32::StaticRuntimeRelease qtelrec_static_runtime_release                      \
      __attribute__((init_priority(101)));                                                  \
  extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {               \
    if (reason == DLL_PROCESS_DETACH) {                                                     \
      qtelrec::win32::g_detaching = true;                                                   \
      qtelrec::win32::g_process_exiting = reserved != nullptr;                              \
      on_detach(reserved != nullptr);                                                       \
    }                                                                                       \
    return TRUE;                                                                            \
  }

#endif  // QTELREC_PLATFORM_WIN32_STATIC_RUNTIME_H_
