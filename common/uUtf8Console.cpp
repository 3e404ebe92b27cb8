#include "common/uUtf8Console.h"

// ---- Platform-specific: text for a Windows console. ----
#ifdef _WIN32
#include <iostream>
#include <streambuf>
#include <string>

#include <windows.h>
#endif
// --------------------------------------------------------

namespace tezora {

#ifdef _WIN32

namespace {

// How many bytes of `text` are whole UTF-8 characters: all but a sequence
// that its last bytes start and do not finish.
std::size_t WholeCharacters(const std::string& text) {
  const std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(text[size - back]);
    if ((byte & 0xC0) != 0x80) {
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return length > back ? size - back : size;
    }
  }
  return size;
}

// A console's stream buffer: its UTF-8 goes out as UTF-16 through
// WriteConsoleW at each flush. The C runtime would write the bytes through
// the code page of its locale (Wine's does in any locale), which shows
// Cyrillic as mojibake even in a UTF-8 console.
class TConsoleBuffer final : public std::streambuf {
 public:
  explicit TConsoleBuffer(HANDLE console) : FConsole(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    FPending.push_back(traits_type::to_char_type(c));
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    FPending.append(text, static_cast<std::size_t>(count));
    return count;
  }

  int sync() override { return Write() ? 0 : -1; }

 private:
  bool Write() {
    const std::size_t whole = WholeCharacters(FPending);
    if (whole == 0) return true;
    const int bytes = static_cast<int>(whole);
    const int length = MultiByteToWideChar(CP_UTF8, 0, FPending.data(), bytes, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, FPending.data(), bytes, text.data(), length);
    FPending.erase(0, whole);
    DWORD written = 0;
    return WriteConsoleW(FConsole, text.data(), static_cast<DWORD>(text.size()), &written,
                         nullptr) != 0;
  }

  HANDLE FConsole;
  std::string FPending;
};

void WriteToConsole(std::ostream& stream, DWORD handleId) {
  const HANDLE handle = GetStdHandle(handleId);
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || GetConsoleMode(handle, &mode) == 0)
    return;
  // Never destroyed: the streams flush into it at the very end of the program.
  stream.rdbuf(new TConsoleBuffer(handle));
}

}  // namespace

void UseUtf8Console() {
  WriteToConsole(std::cout, STD_OUTPUT_HANDLE);
  WriteToConsole(std::cerr, STD_ERROR_HANDLE);
}

#else

void UseUtf8Console() {}

#endif

}  // namespace tezora
