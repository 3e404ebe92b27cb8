#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "link/uMeterLink.h"
#include "link/uNameLookups.h"
#include "sim/uListener.h"
#include "sim/uSimMeter.h"

namespace tezora {
namespace {

using namespace std::chrono_literals;
using sim::TSimConfig;
using sim::TSimFault;
using sim::TSimMeter;
using TKind = TLinkEvent::TKind;

constexpr TLinkTimeouts ShortTimeouts{500ms, 200ms, 100ms, 100ms};

TSimConfig Steady(TSimFault fault = TSimFault::None) {
  TSimConfig config;
  config.Drift = false;
  config.Fault = fault;
  return config;
}

const std::string ReadVoltage = FramePacket(BuildReadVoltage(BroadcastNetAddress));

// The sim records a request on its own thread; wait until `count` have
// arrived, or `bound` has passed.
std::vector<std::string> RequestsAfter(const TSimMeter& meter, std::size_t count,
                                       std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (meter.Requests().size() < count && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  return meter.Requests();
}

// A resolver's way to hang until the test lets it answer (5 s at most).
struct TGate {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Open = false;
  bool Returned = false;
  int Calls = 0;

  void Release() {
    {
      std::lock_guard lock(Mutex);
      Open = true;
    }
    Changed.notify_all();
  }
  [[nodiscard]] int CallsSoFar() {
    std::lock_guard lock(Mutex);
    return Calls;
  }
};

// Answers 127.0.0.1 once the gate opens.
TNameResolver GatedResolver(std::shared_ptr<TGate> gate) {
  return [gate](const std::string&) {
    std::unique_lock lock(gate->Mutex);
    ++gate->Calls;
    gate->Changed.wait_for(lock, 5s, [&gate] { return gate->Open; });
    gate->Returned = true;
    return std::vector<std::string>{"127.0.0.1"};
  };
}

// A link opened to an in-process simulated meter, recording what it reports.
class TLinkTest : public ::testing::Test {
 protected:
  void Start(TSimConfig config, TLinkTimeouts timeouts = ShortTimeouts) {
    FMeter = std::make_unique<TSimMeter>(std::move(config));
    FLink = std::make_unique<TMeterLink>(timeouts);
    FLink->SetObserver([this](const TLinkEvent& event) { FEvents.push_back(event); });
  }

  void Open(TSimConfig config = Steady(), TLinkTimeouts timeouts = ShortTimeouts) {
    Start(std::move(config), timeouts);
    FLink->OpenLink("127.0.0.1", std::to_string(FMeter->Port()));
    ASSERT_TRUE(FLink->Connected());
  }

  [[nodiscard]] std::vector<TKind> Kinds() const {
    std::vector<TKind> kinds;
    for (const auto& event : FEvents) kinds.push_back(event.Kind);
    return kinds;
  }

  std::unique_ptr<TSimMeter> FMeter;
  std::unique_ptr<TMeterLink> FLink;
  std::vector<TLinkEvent> FEvents;
};

TEST_F(TLinkTest, ReadsEveryCommandAndCloses) {
  Open();
  struct TCase {
    std::string Request;
    TTezoraPacket Reply;
  };
  const TCase cases[] = {
      {BuildReadVoltage(BroadcastNetAddress), {'A', BroadcastNetAddress, 'U', "E6,E5,E7"}},
      {BuildReadCurrent(BroadcastNetAddress), {'A', BroadcastNetAddress, 'I', "0064,0065,0066"}},
      {BuildReadPowerFactor(BroadcastNetAddress), {'A', BroadcastNetAddress, 'F', "5F,60,5E"}},
      {BuildReadEnergy(BroadcastNetAddress, 6), {'A', BroadcastNetAddress, 'N', "06,0001E240"}},
      {BuildReadEnergy(BroadcastNetAddress, 10), {'A', BroadcastNetAddress, 'N', "0A,0000BB80"}},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    TTezoraPacket reply;
    FLink->Transact(FramePacket(c.Request), reply);
    EXPECT_EQ(reply, c.Reply) << c.Request;
    sent.push_back("#" + c.Request);
  }
  EXPECT_EQ(FMeter->Requests(), sent);  // each sent once, unchanged
  FLink->CloseLink();
  EXPECT_FALSE(FLink->Connected());
  FLink->CloseLink();  // closing twice is harmless
}

enum class TOutcome { Reply, Abort, PacketError, ClientError, AbortOrPacketError };

struct TFaultCase {
  const char* Name;
  TSimFault Fault;
  TOutcome Outcome;
  std::size_t Writes;         // requests the meter received
  const char* Message;        // part of the error's message, when not empty
  std::vector<TKind> Events;  // what the observer saw, when not empty
  std::chrono::milliseconds DripInterval{5};
  std::chrono::milliseconds Read = ShortTimeouts.Read;
};

void PrintTo(const TFaultCase& c, std::ostream* os) {
  *os << c.Name;
}

class TFaultTest : public TLinkTest, public ::testing::WithParamInterface<TFaultCase> {};

// Every fault of the meter ends one Transact within its two read time-outs,
// with the outcome the resend rules give.
TEST_P(TFaultTest, TransactEndsWithTheExpectedOutcome) {
  const TFaultCase& c = GetParam();
  TSimConfig config = Steady(c.Fault);
  config.DripInterval = c.DripInterval;
  TLinkTimeouts timeouts = ShortTimeouts;
  timeouts.Read = c.Read;
  Open(std::move(config), timeouts);
  FEvents.clear();

  TTezoraPacket reply{'?', 42, '?', "untouched"};
  const TTezoraPacket before = reply;
  TOutcome outcome = TOutcome::Reply;
  std::string error;
  try {
    FLink->Transact(ReadVoltage, reply);
  } catch (const EAbort& e) {
    outcome = TOutcome::Abort;
    error = e.Message();
  } catch (const ETzPacket& e) {
    outcome = TOutcome::PacketError;
    error = e.Message();
  } catch (const ETzClient& e) {
    outcome = TOutcome::ClientError;
    error = e.Message();
  }

  if (c.Outcome == TOutcome::AbortOrPacketError) {
    EXPECT_TRUE(outcome == TOutcome::Abort || outcome == TOutcome::PacketError) << error;
  } else {
    EXPECT_EQ(outcome, c.Outcome) << error;
  }
  if (c.Outcome == TOutcome::Reply) {
    EXPECT_EQ(reply, (TTezoraPacket{'A', BroadcastNetAddress, 'U', "E6,E5,E7"}));
  } else {
    EXPECT_EQ(reply, before);
  }
  if (*c.Message) {
    EXPECT_NE(error.find(c.Message), std::string::npos) << error;
  }
  if (!c.Events.empty()) {
    EXPECT_EQ(Kinds(), c.Events);
  }
  EXPECT_EQ(RequestsAfter(*FMeter, c.Writes).size(), c.Writes);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TFaultTest,
    ::testing::Values(
        TFaultCase{
            "Healthy", TSimFault::None, TOutcome::Reply, 1, "", {TKind::Sent, TKind::Received}},
        TFaultCase{"MissFirst",
                   TSimFault::MissFirst,
                   TOutcome::Reply,
                   2,
                   "",
                   {TKind::Sent, TKind::TimedOut, TKind::Resend, TKind::Sent, TKind::Received}},
        // A time-out is one event, and the silent abort says why.
        TFaultCase{"Silent",
                   TSimFault::Silent,
                   TOutcome::Abort,
                   2,
                   "no reply within 200 ms",
                   {TKind::Sent, TKind::TimedOut, TKind::Resend, TKind::Sent, TKind::TimedOut}},
        TFaultCase{"TypeE",
                   TSimFault::TypeE,
                   TOutcome::Abort,
                   2,
                   "a reply of type E instead of A",
                   {TKind::Sent, TKind::Received, TKind::Failed, TKind::Resend, TKind::Sent,
                    TKind::Received, TKind::Failed}},
        TFaultCase{"WrongCommand", TSimFault::WrongCommand, TOutcome::Abort, 2, "", {}},
        TFaultCase{"BadChecksum", TSimFault::BadChecksum, TOutcome::PacketError, 2, "", {}},
        // The reply is read in pieces, all within one deadline.
        TFaultCase{"DripWithinDeadline", TSimFault::Drip, TOutcome::Reply, 1, "", {}, 2ms, 1000ms},
        // A per-byte deadline would wait this reply out; the line's deadline does not.
        TFaultCase{"DripPastDeadline", TSimFault::Drip, TOutcome::Abort, 2, "", {}, 40ms},
        TFaultCase{"EndlessLine",
                   TSimFault::EndlessLine,
                   TOutcome::ClientError,
                   2,
                   "Line too long: more than 4096 bytes",
                   {}},
        TFaultCase{"Garbage", TSimFault::Garbage, TOutcome::AbortOrPacketError, 2, "", {}},
        // The resend cannot go out over a reset connection, so none is counted.
        TFaultCase{"ResetMidReply",
                   TSimFault::ResetMidReply,
                   TOutcome::ClientError,
                   1,
                   "Not connected: the connection to 127.0.0.1:",
                   {TKind::Sent, TKind::Failed, TKind::Failed}}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST_F(TLinkTest, WrongCommandDrainsTheRestOfItsLine) {
  Open(Steady(TSimFault::WrongCommand));
  FEvents.clear();
  TTezoraPacket reply;
  EXPECT_THROW(FLink->Transact(ReadVoltage, reply), EAbort);
  std::vector<std::string> failures;
  for (const auto& event : FEvents)
    if (event.Kind == TKind::Failed) failures.push_back(event.Text);
  EXPECT_EQ(failures, std::vector<std::string>(2, "a reply to command I instead of U"));
}

TEST_F(TLinkTest, ConnectionMadeAndClosedAreReportedOnce) {
  Open();
  const std::string endpoint = "127.0.0.1:" + std::to_string(FMeter->Port());
  ASSERT_FALSE(FEvents.empty());
  EXPECT_EQ(FEvents.front().Kind, TKind::Connected);
  EXPECT_EQ(FEvents.front().Text, endpoint);
  FEvents.clear();
  FLink->CloseLink();
  FLink->CloseLink();
  EXPECT_EQ(Kinds(), std::vector<TKind>{TKind::Closed});

  // Also when the meter closed it first; never when no connection was made.
  Start(Steady(TSimFault::CloseAfterConnect));
  FEvents.clear();
  try {
    FLink->OpenLink("127.0.0.1", std::to_string(FMeter->Port()));
  } catch (const ETzClient&) {
    // The close usually arrives during the first-line read; either way the link was made.
  }
  FLink->CloseLink();
  EXPECT_EQ(Kinds(), (std::vector<TKind>{TKind::Connected, TKind::Closed}));
  FEvents.clear();
  const std::string port = std::to_string(FMeter->Port());
  FMeter->Stop();
  EXPECT_THROW(FLink->OpenLink("127.0.0.1", port), ETzClient);
  FLink->CloseLink();
  EXPECT_EQ(Kinds(), std::vector<TKind>(ConnectAttempts, TKind::Failed));
}

TEST_F(TLinkTest, CloseAfterConnectEndsWithTheClientError) {
  Start(Steady(TSimFault::CloseAfterConnect));
  // The close may reach the client during the first-line read or after it.
  EXPECT_THROW(
      {
        FLink->OpenLink("127.0.0.1", std::to_string(FMeter->Port()));
        TTezoraPacket reply;
        FLink->Transact(ReadVoltage, reply);
      },
      ETzClient);
  FLink->CloseLink();
}

TEST_F(TLinkTest, AcceptsAReplyFromAnotherNetworkNumber) {
  TSimConfig config = Steady();
  config.NetAddress = 5;
  config.ParamsFor = [](const TTezoraPacket&) { return std::optional<std::string>("E6"); };
  Open(std::move(config));
  FEvents.clear();
  TTezoraPacket reply;
  FLink->Transact(ReadVoltage, reply);
  EXPECT_EQ(reply, (TTezoraPacket{'A', 5, 'U', "E6"}));
  ASSERT_EQ(FEvents.size(), 2u);
  EXPECT_EQ(FEvents[1].Text, "#A05U,E6*4E");
}

TEST_F(TLinkTest, RequestThatDoesNotParseIsNotSent) {
  Open();
  TTezoraPacket reply;
  EXPECT_THROW(FLink->Transact("#R??U*00\r\n", reply), ETzBadChecksum);
  EXPECT_THROW(FLink->Transact("R??U", reply), ETzBadChecksum);
  EXPECT_THROW(FLink->Transact("#X??U*00\r\n", reply), ETzBadPacketType);
  FLink->Transact(ReadVoltage, reply);
  EXPECT_EQ(FMeter->Requests(), std::vector<std::string>{"#R??U*07"});
}

TEST_F(TLinkTest, TransactWithoutOpeningRaises) {
  Start(Steady());
  TTezoraPacket reply;
  EXPECT_THROW(FLink->Transact(ReadVoltage, reply), ETzClient);
}

// Port texts that are not a whole number from 1 to 65535 fail both attempts;
// the first-line read then raises, quoting the text. One more than 65535 above
// the meter's port would reach the meter if the number wrapped.
TEST_F(TLinkTest, PortTextsThatAreNoPortFailQuoted) {
  Start(Steady());
  const std::string wrapped = std::to_string(FMeter->Port() + 65536);
  for (const std::string port :
       {"abc", "0", "-1", "", "70000", "65536", "4001x", "0x10", wrapped.c_str()}) {
    SCOPED_TRACE("port text \"" + port + "\"");
    FEvents.clear();
    try {
      FLink->OpenLink("127.0.0.1", port);
      ADD_FAILURE() << "connected";
    } catch (const ETzClient& e) {
      EXPECT_EQ(e.Message(),
                "Not connected: the port \"" + port + "\" is not a whole number from 1 to 65535");
    }
    EXPECT_EQ(Kinds(), std::vector<TKind>(ConnectAttempts, TKind::Failed));
    FLink->CloseLink();
  }
  EXPECT_TRUE(FMeter->Requests().empty());
}

// A cancel from the wait hook ends the exchange in its read: no time-out, no
// resend, the connection closed, and nothing more goes out until CloseLink.
TEST_F(TLinkTest, CancelEndsTheExchangeAndSendsNothingMore) {
  Open(Steady(TSimFault::Silent), TLinkTimeouts{});
  int waits = 0;
  FLink->SetWaitHook([this, &waits] {
    if (++waits == 2) FLink->Cancel();
  });
  FEvents.clear();
  TTezoraPacket reply;
  EXPECT_THROW(FLink->Transact(ReadVoltage, reply), ETzCancelled);
  EXPECT_EQ(waits, 2);
  EXPECT_FALSE(FLink->Connected());
  EXPECT_THROW(FLink->Transact(ReadVoltage, reply), ETzCancelled);
  EXPECT_THROW(FLink->OpenLink("127.0.0.1", std::to_string(FMeter->Port())), ETzCancelled);
  EXPECT_EQ(Kinds(), std::vector<TKind>{TKind::Sent});
  // A second for a request that must not come.
  EXPECT_EQ(RequestsAfter(*FMeter, 2, 1s), std::vector<std::string>{"#R??U*07"});

  FLink->CloseLink();
  FLink->OpenLink("127.0.0.1", std::to_string(FMeter->Port()));
  EXPECT_TRUE(FLink->Connected());
}

TEST_F(TLinkTest, RefusedConnectionSaysSoAfterTwoAttempts) {
  Start(Steady());
  const std::string port = std::to_string(FMeter->Port());
  FMeter->Stop();
  const sim::TRefusingPort off(FMeter->Port());  // nothing listens there any more, nor can
  try {
    FLink->OpenLink("127.0.0.1", port);
    FAIL() << "connected";
  } catch (const ETzClient& e) {
    EXPECT_EQ(e.Message(), "Not connected: the connection to 127.0.0.1:" + port + " was refused");
  }
  EXPECT_EQ(Kinds(), std::vector<TKind>(ConnectAttempts, TKind::Failed));
  EXPECT_FALSE(FLink->Connected());
}

// A port that refuses the first attempt and starts listening when it is
// reported failed: the second attempt connects.
TEST_F(TLinkTest, SecondConnectionAttemptMayConnect) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io);
  listener.open(boost::asio::ip::tcp::v4());
  listener.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  Start(Steady());
  FLink->SetObserver([&](const TLinkEvent& event) {
    FEvents.push_back(event);
    if (event.Kind == TKind::Failed) listener.listen();
  });
  FLink->OpenLink("127.0.0.1", port);
  EXPECT_TRUE(FLink->Connected());
  ASSERT_EQ(Kinds(), (std::vector<TKind>{TKind::Failed, TKind::Connected}));
  EXPECT_EQ(FEvents[0].Text,
            "Cannot connect: the connection to 127.0.0.1:" + port + " was refused");
  boost::asio::ip::tcp::socket meter = listener.accept();
  FLink->CloseLink();
}

// The reply arrives within the read time-out, but the loop gets to it only
// after the deadline, the wait hook having held it up: it is taken, not sent
// for again.
TEST_F(TLinkTest, ReplyArrivedByTheDeadlineIsTaken) {
  TSimConfig config = Steady();
  config.ParamsFor = [](const TTezoraPacket&) -> std::optional<std::string> {
    std::this_thread::sleep_for(2 * WaitSlice);
    return std::nullopt;
  };
  TLinkTimeouts timeouts = ShortTimeouts;
  timeouts.Read = 3 * WaitSlice;
  Open(std::move(config), timeouts);
  bool heldUp = false;
  FLink->SetWaitHook([&heldUp] {
    if (!std::exchange(heldUp, true)) std::this_thread::sleep_for(10 * WaitSlice);
  });
  FEvents.clear();
  TTezoraPacket reply;
  FLink->Transact(ReadVoltage, reply);
  EXPECT_TRUE(heldUp);
  EXPECT_EQ(reply.Params, "E6,E5,E7");
  EXPECT_EQ(Kinds(), (std::vector<TKind>{TKind::Sent, TKind::Received}));
}

// Only the link's own failures and the client's cost an attempt; an error of
// the observer (or any other not of this system) leaves at once, unsent again.
TEST_F(TLinkTest, ErrorsNotOfTheLinkAreNotTakenForFailedAttempts) {
  Open();
  FEvents.clear();
  FLink->SetObserver([this](const TLinkEvent& event) {
    FEvents.push_back(event);
    if (event.Kind == TKind::Sent) throw std::runtime_error("trace file full");
  });
  TTezoraPacket reply;
  EXPECT_THROW(FLink->Transact(ReadVoltage, reply), std::runtime_error);
  EXPECT_EQ(Kinds(), std::vector<TKind>{TKind::Sent});
}

// A listener that never accepts: once its queue is full, connections hang
// until the connect time-out.
TEST_F(TLinkTest, ConnectionThatHangsTimesOut) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  const std::string port = std::to_string(listener.local_endpoint().port());
  TLinkTimeouts timeouts = ShortTimeouts;
  timeouts.Connect = 300ms;
  std::vector<std::unique_ptr<TMeterLink>> queued;
  for (int i = 0; i < 4; ++i) {
    auto link = std::make_unique<TMeterLink>(timeouts);
    try {
      link->OpenLink("127.0.0.1", port);
    } catch (const ETzClient& e) {
      EXPECT_EQ(e.Message(),
                "Not connected: the connection to 127.0.0.1:" + port + " timed out after 300 ms");
      return;
    }
    queued.push_back(std::move(link));
  }
  FAIL() << "every connection was queued";
}

TEST_F(TLinkTest, HostNamesAndAddressesConnect) {
  struct TCase {
    const char* Listen;
    const char* Host;
  };
  for (const TCase c : {TCase{"127.0.0.1", "localhost"}, TCase{"::1", "::1"}}) {
    SCOPED_TRACE(c.Host);
    TSimConfig config = Steady();
    config.Address = c.Listen;
    try {
      Start(std::move(config));
    } catch (const Exception& e) {
      GTEST_SKIP() << e.Message();  // no IPv6 loopback on this machine
    }
    FLink->OpenLink(c.Host, std::to_string(FMeter->Port()));
    TTezoraPacket reply;
    FLink->Transact(ReadVoltage, reply);
    EXPECT_EQ(reply.Params, "E6,E5,E7");
  }
}

TEST_F(TLinkTest, UnknownHostNameSaysWhy) {
  Start(Steady());
  try {
    FLink->OpenLink("no-such-host.invalid", "4001");
    FAIL() << "connected";
  } catch (const ETzClient& e) {
    const std::string& m = e.Message();
    EXPECT_TRUE(m.find("\"no-such-host.invalid\" did not resolve") != std::string::npos ||
                m.find("timed out after 500 ms") != std::string::npos)
        << m;
  }
}

// One unasked line must not make each later reply answer the request before.
TEST_F(TLinkTest, StaleInputDoesNotShiftLaterExchanges) {
  std::atomic<int> calls = 0;
  TSimConfig config = Steady();
  config.Greeting = "TEZORA\r\nREADY";  // two greeting lines; the opening drops one
  // The first reply comes after its time-out, so the resend draws a duplicate.
  config.ParamsFor = [&calls](const TTezoraPacket&) -> std::optional<std::string> {
    if (calls++ == 1) std::this_thread::sleep_for(500ms);
    return std::nullopt;
  };
  TLinkTimeouts timeouts = ShortTimeouts;
  timeouts.Read = 400ms;
  Open(std::move(config), timeouts);

  for (int energyRegister = 6; energyRegister <= 10; ++energyRegister) {
    TTezoraPacket reply;
    FLink->Transact(FramePacket(BuildReadEnergy(BroadcastNetAddress, energyRegister)), reply);
    EXPECT_EQ(GetPacketParamInt(reply.Params, 0, 8), energyRegister);
    // Let a duplicate arrive before the next request, as it does between readings.
    std::this_thread::sleep_for(100ms);
  }
  // Register 7 was sent twice, every other register once.
  EXPECT_EQ(FMeter->Requests().size(), 6u);
}

// The client's line reading on its own: terminators, bytes kept for the next
// read, time-outs that keep the connection open.
TEST(TTezoraClientTest, ReadsLinesUpToTheirTerminators) {
  TSimConfig config = Steady(TSimFault::Silent);
  config.Greeting = "one\r\ntwo\rthree\nfour";
  TSimMeter meter(config);
  TTezoraClient client;
  client.SetConnectTimeout(500ms);
  client.SetReadTimeout(200ms);
  client.SetHost("127.0.0.1");
  client.SetPort(meter.Port());
  client.Connect();
  EXPECT_EQ(client.ReadLn(), "one");
  EXPECT_EQ(client.ReadLn("\r"), "two");
  EXPECT_EQ(client.ReadLn("\n"), "three");
  EXPECT_EQ(client.ReadLn("\r\n"), "four");
  EXPECT_FALSE(client.ReadLnTimedOut());

  EXPECT_EQ(client.ReadLn("\r", 50ms), "");
  EXPECT_TRUE(client.ReadLnTimedOut());
  EXPECT_TRUE(client.Connected());
  client.Write("#R??U*07\r\n");
  EXPECT_EQ(RequestsAfter(meter, 1), std::vector<std::string>{"#R??U*07"});

  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_THROW((void)client.ReadLn(), ETzClient);
  EXPECT_THROW(client.Write("x"), ETzClient);
  EXPECT_THROW(client.SetReadTimeout(-1ms), ETzClient);
}

// Much more than the socket takes at once: the rest goes out within the write
// deadline while the peer reads, and a peer that never reads costs the
// connection instead of hanging the writer.
TEST(TTezoraClientTest, WritesWhatTheSocketCannotTakeAtOnce) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  std::string request(16 << 20, ' ');
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>('a' + i % 26);
  const auto connect = [port](TTezoraClient& client, std::chrono::milliseconds writeTimeout) {
    client.SetConnectTimeout(500ms);
    client.SetReadTimeout(writeTimeout);
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.Connect();
  };

  TTezoraClient client;
  connect(client, 5000ms);
  std::string received;
  std::thread peer([&received, socket = listener.accept()]() mutable {
    boost::system::error_code untilClosed;
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), untilClosed);
  });
  client.Write(request);
  client.Disconnect();
  peer.join();
  EXPECT_EQ(received.size(), request.size());
  EXPECT_TRUE(received == request);

  // Never accepted, so never read.
  TTezoraClient stuck;
  connect(stuck, 200ms);
  try {
    stuck.Write(request);
    FAIL() << "a write that cannot finish returned";
  } catch (const ETzClient& e) {
    EXPECT_EQ(e.Message(), "Connection lost: writing to 127.0.0.1:" + std::to_string(port) +
                               " timed out after 200 ms");
  }
  EXPECT_FALSE(stuck.Connected());
}

TEST(TTezoraClientTest, ParsePortTextTakesWholeNumbersFrom1To65535) {
  struct TCase {
    const char* Text;
    std::optional<std::uint16_t> Port;
  };
  const TCase cases[] = {
      {"4001", 4001},
      {"1", 1},
      {"65535", 65535},
      {" 502 ", 502},
      {"04001", 4001},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"abc", std::nullopt},
      {"4001x", std::nullopt},
      {"40 01", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePortText(c.Text), c.Port) << '"' << c.Text << '"';
}

// The wait hook runs between the slices of a wait without moving its
// deadline; what it raises ends the wait at once and closes the connection.
TEST(TTezoraClientTest, WaitHookRunsBetweenSlicesAndMayEndTheWait) {
  struct EStop {};
  TSimMeter meter(Steady(TSimFault::Silent));
  TTezoraClient client;
  client.SetConnectTimeout(500ms);
  client.SetHost("127.0.0.1");
  client.SetPort(meter.Port());
  int waits = 0;
  client.SetWaitHook([&waits] { ++waits; });
  client.Connect();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadLn("\r", 200ms), "");
  EXPECT_TRUE(client.ReadLnTimedOut());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_GT(waits, 1);
  EXPECT_TRUE(client.Connected());

  client.SetWaitHook([] { throw EStop(); });
  EXPECT_THROW((void)client.ReadLn("\r", 5s), EStop);
  EXPECT_FALSE(client.Connected());
  EXPECT_THROW(client.Write("#R??U*07\r\n"), ETzClient);

  // A resolver that does not answer is left behind in the same way.
  client.SetHost("slow.test");
  client.SetConnectTimeout(5s);
  client.SetResolver([](const std::string&) {
    std::this_thread::sleep_for(300ms);
    return std::vector<std::string>{"127.0.0.1"};
  });
  EXPECT_THROW(client.Connect(), EStop);
  EXPECT_FALSE(client.Connected());
}

TEST(TTezoraClientTest, EndpointTextBracketsWhatWouldBeMisread) {
  EXPECT_EQ(EndpointText("127.0.0.1", 4001), "127.0.0.1:4001");
  EXPECT_EQ(EndpointText("meter.local", 1), "meter.local:1");
  EXPECT_EQ(EndpointText("fe80::1%eth0", 65535), "[fe80::1%eth0]:65535");
  // Bare, a host named serial would read as the serial device "4001".
  EXPECT_EQ(EndpointText("serial", 4001), "[serial]:4001");
  EXPECT_EQ(EndpointText("serial.local", 4001), "serial.local:4001");
}

// Names go through the client's resolver; address literals never do.
TEST(TTezoraClientTest, ResolverAnswersDecideTheConnection) {
  TSimMeter meter(Steady());
  struct TCase {
    const char* Host;
    TNameResolver Resolver;
    const char* Error;  // empty when the client connects
  };
  const auto answer = [](std::vector<std::string> addresses) {
    return [addresses](const std::string&) { return addresses; };
  };
  const TNameResolver unused = [](const std::string& host) -> std::vector<std::string> {
    throw ETzClient("asked for " + host);
  };
  const TCase cases[] = {
      {"meter.test", answer({"not an address", "127.0.0.1"}), ""},
      {"127.0.0.1", unused, ""},
      {"meter.test", unused, "the host name \"meter.test\" did not resolve (asked for meter.test)"},
      {"meter.test", answer({}), "the host name \"meter.test\" did not resolve (no address)"},
      {"meter.test", [](const std::string&) -> std::vector<std::string> { throw 42; },
       "the host name \"meter.test\" did not resolve (unknown error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    TTezoraClient client;
    client.SetConnectTimeout(500ms);
    client.SetHost(c.Host);
    client.SetPort(meter.Port());
    client.SetResolver(c.Resolver);
    try {
      client.Connect();
      EXPECT_EQ(*c.Error, '\0') << "connected";
    } catch (const ETzClient& e) {
      EXPECT_EQ(e.Message(), "Cannot connect: " + std::string(c.Error));
    }
    EXPECT_EQ(client.Connected(), *c.Error == '\0');
  }
}

// The system's resolver cannot be cancelled. One that has not answered by the
// connect time-out is left behind: neither Connect nor the client's end waits
// for it, and when it answers later it touches nothing of the gone client.
TEST(TTezoraClientTest, ResolverThatHangsIsLeftBehind) {
  auto gate = std::make_shared<TGate>();
  const std::weak_ptr<TGate> watch = gate;
  {
    TTezoraClient client;
    client.SetConnectTimeout(200ms);
    client.SetHost("slow.test");
    client.SetPort(4001);
    client.SetResolver(GatedResolver(gate));
    try {
      client.Connect();
      ADD_FAILURE() << "connected";
    } catch (const ETzClient& e) {
      EXPECT_EQ(e.Message(),
                "Cannot connect: the host name \"slow.test\" did not resolve within 200 ms");
    }
    EXPECT_FALSE(client.Connected());
  }
  {
    std::lock_guard lock(gate->Mutex);
    EXPECT_FALSE(gate->Returned) << "Connect waited for the resolver";
  }
  gate->Release();
  gate.reset();
  // The resolver's thread lets go of its copy of the gate when it ends.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

// A wait hook that raises ends a connect waiting on its host's lookup at once,
// not when the resolver returns.
TEST(TTezoraClientTest, WaitHookEndsAWaitForALookup) {
  auto gate = std::make_shared<TGate>();
  TTezoraClient client;
  client.SetConnectTimeout(30s);
  client.SetHost("hook.test");
  client.SetPort(4001);
  client.SetResolver(GatedResolver(gate));
  client.SetWaitHook([] { throw std::runtime_error("the window closed"); });
  EXPECT_THROW(client.Connect(), std::runtime_error);
  EXPECT_FALSE(client.Connected());
  {
    std::lock_guard lock(gate->Mutex);
    EXPECT_FALSE(gate->Returned) << "Connect waited for the resolver";
  }
  gate->Release();
}

// The link's clients share one loop: while a host's lookup hangs, every
// attempt of every cycle waits on that one lookup instead of starting another
// thread. Once it has answered, the next Connect resolves.
TEST(TTezoraClientTest, LookupThatHangsIsSharedByTheClientsOfALoop) {
  TSimMeter meter(Steady());
  auto gate = std::make_shared<TGate>();
  const auto loop = MakeEventLoop();
  const auto makeClient = [&](std::shared_ptr<TEventLoop> on, std::chrono::milliseconds timeout) {
    auto client = std::make_unique<TTezoraClient>(std::move(on));
    client->SetConnectTimeout(timeout);
    client->SetHost("hung.test");
    client->SetPort(meter.Port());
    client->SetResolver(GatedResolver(gate));
    return client;
  };
  const auto callsAtLeast = [&gate](int calls) {
    for (int i = 0; i < 4000 && gate->CallsSoFar() < calls; ++i) std::this_thread::sleep_for(5ms);
    return gate->CallsSoFar();
  };

  for (int cycle = 0; cycle < 3; ++cycle) {
    const auto client = makeClient(loop, 30ms);
    for (int attempt = 0; attempt < ConnectAttempts; ++attempt) {
      try {
        client->Connect();
        ADD_FAILURE() << "connected";
      } catch (const ETzClient& e) {
        EXPECT_EQ(e.Message(),
                  "Cannot connect: the host name \"hung.test\" did not resolve within 30 ms");
      }
    }
  }
  EXPECT_EQ(callsAtLeast(1), 1);
  // Another loop has lookups of its own.
  EXPECT_THROW(makeClient(MakeEventLoop(), 0ms)->Connect(), ETzClient);
  EXPECT_EQ(callsAtLeast(2), 2);

  gate->Release();
  const auto client = makeClient(loop, 5s);
  client->Connect();
  EXPECT_TRUE(client->Connected());
}

#ifdef __linux__
// The threads of this process.
std::size_t ThreadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}
#endif

// A name service that hangs holds the lookup pool's threads and no more: the
// clients of a loop connecting to many distinct names start no thread each,
// and past the cap on lookups in flight a connect fails at once, while every
// lookup still hangs. The queued ones run once the pool's threads are free.
TEST(TTezoraClientTest, LookupsThatHangRunOnABoundedPool) {
#ifndef __linux__
  GTEST_SKIP() << "counts the threads in /proc";
#else
  TSimMeter meter(Steady());
  auto gate = std::make_shared<TGate>();
  const auto loop = MakeEventLoop();
  const std::size_t threadsBefore = ThreadCount();
  constexpr std::size_t Refused = 16;
  constexpr std::size_t Clients = DefaultMaxLookups + Refused;
  std::vector<std::unique_ptr<TTezoraClient>> clients;
  std::vector<std::optional<std::string>> outcomes(Clients);  // "" when connected
  std::size_t ended = 0;
  for (std::size_t i = 0; i < Clients; ++i) {
    clients.push_back(std::make_unique<TTezoraClient>(loop));
    clients.back()->SetConnectTimeout(20s);
    clients.back()->SetHost("meter" + std::to_string(i) + ".test");
    clients.back()->SetPort(meter.Port());
    clients.back()->SetResolver(GatedResolver(gate));
    boost::asio::co_spawn(loop->Context, clients.back()->AsyncConnect(),
                          [&outcomes, &ended, i](std::exception_ptr error) {
                            ++ended;
                            outcomes[i] = "";
                            if (!error) return;
                            try {
                              std::rethrow_exception(error);
                            } catch (const ETzClient& e) {
                              outcomes[i] = e.Message();
                            }
                          });
  }
  const auto runUntilEnded = [&](std::size_t count) {
    for (int i = 0; i < 1000 && ended < count; ++i) loop->Context.run_for(10ms);
  };

  runUntilEnded(Refused);
  EXPECT_EQ(ended, Refused);
  EXPECT_LE(ThreadCount(), threadsBefore + LookupThreads);
  EXPECT_LE(static_cast<std::size_t>(gate->CallsSoFar()), LookupThreads);
  for (std::size_t i = 0; i < Clients; ++i) {
    if (i < DefaultMaxLookups) {
      EXPECT_FALSE(outcomes[i]) << i << ": " << outcomes[i].value_or("");
    } else {
      EXPECT_EQ(outcomes[i], "Cannot connect: too many name lookups in flight (" +
                                 std::to_string(DefaultMaxLookups) + ")");
    }
  }

  gate->Release();
  runUntilEnded(Clients);
  for (std::size_t i = 0; i < DefaultMaxLookups; ++i) EXPECT_EQ(outcomes[i], "") << i;
  EXPECT_LE(ThreadCount(), threadsBefore + LookupThreads);
#endif
}

// What has arrived counts however little time the read has left: a read of
// 0 ms takes a line that is buffered, waiting in the socket, or completed by
// bytes in the socket; a reply that arrives before the deadline is taken even
// when the loop only gets to it after the deadline. Only with no line there
// does a read of 0 ms time out, and at once (the wait hook never runs).
TEST(TTezoraClientTest, WhatArrivedByTheDeadlineIsTaken) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TTezoraClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(listener.local_endpoint().port());
  client.Connect();
  boost::asio::ip::tcp::socket meter = listener.accept();
  int waits = 0;
  std::function<void()> onWait;
  client.SetWaitHook([&] {
    ++waits;
    if (onWait) std::exchange(onWait, nullptr)();
  });
  // Lets bytes written by the meter reach the client's socket.
  const auto send = [&meter](std::string_view bytes) {
    boost::asio::write(meter, boost::asio::buffer(bytes));
    std::this_thread::sleep_for(50ms);
  };

  send("one\r\ntwo\r\n");
  EXPECT_EQ(client.ReadLn("\r\n", 0ms), "one");  // from the socket
  EXPECT_EQ(client.ReadLn("\r\n", 0ms), "two");  // from the buffer
  EXPECT_FALSE(client.ReadLnTimedOut());
  EXPECT_EQ(client.ReadLn("\r\n", 0ms), "");  // nothing there
  EXPECT_TRUE(client.ReadLnTimedOut());
  send("thr");
  EXPECT_EQ(client.ReadLn("\r\n", 0ms), "");
  send("ee\r\n");
  EXPECT_EQ(client.ReadLn("\r\n", 0ms), "three");  // buffer and socket together
  EXPECT_EQ(waits, 0);

  // The hook runs after the first slice, sees the reply arrive and keeps the
  // loop away until the deadline has passed.
  onWait = [&send] { send("four\r\n"); };
  EXPECT_EQ(client.ReadLn("\r\n", WaitSlice + 10ms), "four");
  EXPECT_FALSE(client.ReadLnTimedOut());
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(client.Connected());
}

TEST(TTezoraClientTest, ReadOnANeverConnectedClientSaysWhy) {
  TTezoraClient client;
  try {
    (void)client.ReadLn();
    FAIL() << "read without a connection";
  } catch (const ETzClient& e) {
    EXPECT_EQ(e.Message(), "Not connected: no connection was made");
  }
  EXPECT_THROW(client.Connect(), ETzClient);  // no host
  try {
    (void)client.ReadLn();
  } catch (const ETzClient& e) {
    EXPECT_EQ(e.Message(), "Not connected: no host name was given");
  }
}

}  // namespace
}  // namespace tezora
