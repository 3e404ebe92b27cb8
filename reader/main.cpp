// tezora-read: the reading of the main window, from a terminal.

#include <clocale>
#include <iostream>
#include <string>

#include "common/uBrokenPipe.h"
#include "common/uUtf8Console.h"
#include "reader/uConsole.h"
#include "reader/uReader.h"

int main(int argc, char* argv[]) {
  tezora::ReserveClosedStandardStreams();
  tezora::IgnoreBrokenPipe();
  tezora::UseUtf8Console();
  // The table follows the user's decimal separator; all other number
  // formatting and parsing stays in the "C" locale.
  std::setlocale(LC_ALL, "");
  const std::string separator = std::localeconv()->decimal_point;
  std::setlocale(LC_NUMERIC, "C");

  tezora::InstallStopHandlers();
  tezora::TReaderIo io{.Out = std::cout,
                       .Err = std::cerr,
                       .In = std::cin,
                       .DecimalSeparator = separator,
                       .ErrIsTerminal = tezora::StderrIsTerminal(),
                       .Stop = &tezora::StopFlag(),
                       .OutHasContent = tezora::FileHasContent(stdout)};
  return tezora::ReaderMain(argc, argv, io);
}
