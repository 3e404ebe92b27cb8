#include "link/uMeterLink.h"

#include <utility>

namespace tezora {

TMeterLink::TMeterLink(TLinkTimeouts timeouts, std::shared_ptr<TEventLoop> loop)
    : FTimeouts(timeouts), FLoop(std::move(loop)) {}

TMeterLink::~TMeterLink() {
  // Quietly: the observer may refer to what its owner has destroyed already.
  FObserver = nullptr;
  CloseLink();
}

void TMeterLink::OpenLink(std::string_view addrText, std::string_view portText) {
  Block(AsyncOpenLink(std::string(addrText), std::string(portText)));
}

void TMeterLink::Transact(std::string_view request, TTezoraPacket& reply) {
  reply = Block(AsyncTransact(std::string(request)));
}

void TMeterLink::Cancel() noexcept {
  FCancelled = true;
  if (FClient) FClient->Interrupt();
}

TTask<> TMeterLink::AsyncOpenLink(std::string addrText, std::string portText) {
  return AsyncOpen(std::move(addrText), std::nullopt, std::move(portText));
}

TTask<> TMeterLink::AsyncOpenLink(std::string address, std::uint16_t port) {
  return AsyncOpen(std::move(address), port, {});
}

TTask<> TMeterLink::AsyncOpen(std::string host, std::optional<std::uint16_t> port,
                              std::string portText) {
  ThrowIfCancelled();
  FOverloaded = false;
  FClient = std::make_unique<TTezoraClient>(FLoop);
  FClient->SetConnectTimeout(FTimeouts.Connect);
  FClient->SetReadTimeout(FTimeouts.Read);
  for (int attemptsLeft = ConnectAttempts; attemptsLeft > 0;) {
    --attemptsLeft;
    try {
      FClient->SetHost(host);
      if (port) {
        FClient->SetPort(*port);
      } else {
        FClient->SetPortText(portText);
      }
      co_await FClient->AsyncConnect();
    } catch (const ETzCancelled&) {
      throw;
    } catch (const ETzOverloaded& e) {
      // The meter was not tried, and another attempt now would fare no better.
      Report(TLinkEvent::TKind::Failed, ErrorText(e));
      FOverloaded = true;
      throw;
    } catch (const Exception& e) {
      // Any failure of ours or of the connection costs this attempt only.
      Report(TLinkEvent::TKind::Failed, ErrorText(e));
    }
    if (FClient->Connected()) {
      FConnectionMade = true;
      Report(TLinkEvent::TKind::Connected, FClient->EndpointText());
      break;
    }
  }
  // Made also without a connection: its error is what tells the caller why.
  const std::string greeting = co_await FClient->AsyncReadLn("\r\n", FTimeouts.FirstLine);
  if (!greeting.empty()) Report(TLinkEvent::TKind::Received, greeting);
}

TTask<> TMeterLink::AsyncOpenSerialLink(std::string path, TSerialSettings settings) {
  ThrowIfCancelled();
  FOverloaded = false;
  FClient = std::make_unique<TTezoraClient>(FLoop);
  FClient->SetReadTimeout(FTimeouts.Read);
  FClient->SetSerial(std::move(path), settings);
  try {
    co_await FClient->AsyncConnect();
  } catch (const ETzCancelled&) {
    throw;
  } catch (const Exception& e) {
    Report(TLinkEvent::TKind::Failed, ErrorText(e));
    throw;
  }
  FConnectionMade = true;
  Report(TLinkEvent::TKind::Connected, FClient->EndpointText());
}

TTask<TTezoraPacket> TMeterLink::AsyncTransact(std::string request) {
  TTezoraPacket sent;
  ParsePacket(request, true, sent);
  if (!FClient) throw ETzClient("Not connected: the link is not open");
  for (int attemptsLeft = ExchangeAttempts;;) {
    --attemptsLeft;
    try {
      co_return co_await Exchange(request, sent.Command);
    } catch (const EAbort&) {
      if (attemptsLeft == 0) throw;
    } catch (const ETzCancelled&) {
      throw;
    } catch (const Exception& e) {
      // Any failure of ours or of the connection in the first attempt earns the resend.
      Report(TLinkEvent::TKind::Failed, ErrorText(e));
      if (attemptsLeft == 0) throw;
    }
    // The second attempt is made either way; over a lost connection its write
    // fails at once, which is no resend to count.
    if (FClient->Connected()) Report(TLinkEvent::TKind::Resend, {});
  }
}

TTask<> TMeterLink::AsyncSettle() {
  ThrowIfCancelled();
  if (!Connected()) co_return;
  std::string line;
  try {
    line = co_await FClient->AsyncReadLn("\r", FTimeouts.Drain);
  } catch (const ETzCancelled&) {
    throw;
  } catch (const Exception& e) {
    Report(TLinkEvent::TKind::Failed, ErrorText(e));
  }
  // The reply before it was read up to its CR, so its LF comes first.
  line.erase(0, line.find_first_not_of('\n'));
  if (!line.empty()) Report(TLinkEvent::TKind::Received, line);
}

TTask<TTezoraPacket> TMeterLink::Exchange(const std::string& request, char command) {
  ThrowIfCancelled();
  // Whatever arrived unasked (a late greeting, a reply after its time-out, a
  // duplicate) would otherwise be taken as the reply to this request and shift
  // every later exchange by one.
  FClient->DiscardInput();
  co_await FClient->AsyncWrite(request);
  Report(TLinkEvent::TKind::Sent, request);

  const std::string line = co_await FClient->AsyncReadLn("\r", FTimeouts.Read);
  if (line.empty()) {
    if (FClient->ReadLnTimedOut()) {
      const std::string why = "no reply within " + std::to_string(FTimeouts.Read.count()) + " ms";
      Report(TLinkEvent::TKind::TimedOut, why);
      throw ETzTimedOut(why);
    }
    Report(TLinkEvent::TKind::Received, line);
    Abort("an empty reply");
  }
  Report(TLinkEvent::TKind::Received, line);

  TTezoraPacket received;
  ParsePacket(line, true, received);
  if (received.PacketType != 'A')
    Abort(std::string("a reply of type ") + received.PacketType + " instead of A");
  if (received.Command != command) {
    const std::string rest = co_await FClient->AsyncReadLn("\n", FTimeouts.Drain);
    if (!rest.empty()) Report(TLinkEvent::TKind::Received, rest);
    Abort(std::string("a reply to command ") + received.Command + " instead of " + command);
  }
  co_return received;
}

void TMeterLink::Abort(std::string_view why) {
  Report(TLinkEvent::TKind::Failed, why);
  throw EAbort(std::string(why));
}

void TMeterLink::CloseLink() noexcept {
  FCancelled = false;
  if (!FClient) return;
  if (FClient->Connected()) FClient->Disconnect();
  FClient.reset();
  if (std::exchange(FConnectionMade, false)) {
    // Closing never fails, whatever the observer does with the news.
    try {
      Report(TLinkEvent::TKind::Closed, {});
    } catch (...) {
    }
  }
}

bool TMeterLink::Connected() const {
  return FClient && FClient->Connected();
}

void TMeterLink::ThrowIfCancelled() const {
  if (FCancelled) throw ETzCancelled();
}

void TMeterLink::Report(TLinkEvent::TKind kind, std::string_view text) const {
  if (FObserver) FObserver(TLinkEvent{kind, std::string(text)});
}

}  // namespace tezora
