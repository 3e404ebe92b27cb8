#pragma once

namespace tezora {

// The programs print UTF-8 (the Bulgarian captions and messages of the
// packet codec). A Windows console shows bytes in its own code page instead:
// this sets it to UTF-8 for the program's run and back when the program ends.
// Elsewhere the terminal takes UTF-8 as it is, and this does nothing.
void UseUtf8Console();

}  // namespace tezora
