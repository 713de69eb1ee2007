/* A module with the factory export alone, which makes nothing: for the host's handling of a
 * module that lacks an export or an object. */
#include <stddef.h>

#if defined(_WIN32)
#define BARE_EXPORT __declspec(dllexport)
#else
#define BARE_EXPORT __attribute__((visibility("default")))
#endif

BARE_EXPORT void* GetExportInterface(const void* identifier) {
  (void)identifier;
  return NULL;
}
