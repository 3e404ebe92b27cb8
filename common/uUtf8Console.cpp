#include "uUtf8Console.h"

// ---- Platform-specific: the code page of a Windows console. ----
#ifdef _WIN32
#include <cstdlib>

#include <windows.h>
#endif
// ----------------------------------------------------------------

namespace tezora {

#ifdef _WIN32

namespace {

UINT GFormerCodePage = 0;

extern "C" void RestoreCodePage() {
  SetConsoleOutputCP(GFormerCodePage);
}

}  // namespace

void UseUtf8Console() {
  const UINT former = GetConsoleOutputCP();
  if (former == 0 || former == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  // The console outlives the program: the cmd or PowerShell that started it
  // goes on in the code page it had.
  GFormerCodePage = former;
  std::atexit(RestoreCodePage);
}

#else

void UseUtf8Console() {}

#endif

}  // namespace tezora
