#pragma once

namespace tezora {

// The programs print UTF-8 (the Bulgarian captions and messages of the
// packet codec). A Windows console would show those bytes in a code page:
// this makes std::cout and std::cerr, when they are a console, hand it their
// text as UTF-16 instead, which it shows whatever its code page. Files and
// pipes get the bytes as they are. Elsewhere the terminal takes UTF-8 as it
// is, and this does nothing.
void UseUtf8Console();

}  // namespace tezora
