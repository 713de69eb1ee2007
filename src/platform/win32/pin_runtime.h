// Every Windows module of the suite built with MinGW includes this once: at load it pins the
// runtime libraries that the modules share (libstdc++-6.dll, libgcc_s_seh-1.dll,
// libwinpthread-1.dll), so they stay loaded for the life of the process. Each fresh load of
// them takes memory and a thread-local storage slot that are never given back; unloaded with
// the module, they would grow the process and use up its slots after a few hundred loads.
#ifndef QTELREC_PLATFORM_WIN32_PIN_RUNTIME_H_
#define QTELREC_PLATFORM_WIN32_PIN_RUNTIME_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <initializer_list>

namespace qtelrec::win32 {

struct PinRuntime {
  PinRuntime() {
    for (const wchar_t* name :
         {L"libstdc++-6.dll", L"libgcc_s_seh-1.dll", L"libwinpthread-1.dll"}) {
      HMODULE module = nullptr;
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module);
    }
  }
};

// One per module that includes this header.
inline PinRuntime g_pin_runtime;

}  // namespace qtelrec::win32

#endif  // QTELREC_PLATFORM_WIN32_PIN_RUNTIME_H_
