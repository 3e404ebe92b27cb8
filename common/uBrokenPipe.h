#pragma once

namespace tezora {

// A write to a pipe or socket whose reader has gone raises SIGPIPE, which ends
// the process before the write can fail. Ignored, the write fails with EPIPE
// and the program reports it as any other output error (`| head` included).
void IgnoreBrokenPipe();

}  // namespace tezora
