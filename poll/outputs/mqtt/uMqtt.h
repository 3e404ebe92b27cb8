#pragma once

// tezora-poll's MQTT output: the fleet's readings on one broker connection,
// with Home Assistant's discovery.
//
// Topics under the configuration's base:
//   <base>/status               "online" once connected, "offline" on a clean
//                               close and as the broker's last will (retained);
//                               <base>/status/<instance> with an instance, so
//                               that each daemon of a fleet speaks for its own
//   <base>/<id>/state           a JSON object per reading (retained only with
//                               RetainState)
//   <base>/<id>/availability    "online" / "offline" as the meter is up or down
//                               (retained)
// where <id> is MqttTopicId of the meter's name. Discovery, when enabled, puts
// one sensor per value under <prefix>/sensor/<node>/<key>/config (retained),
// the meter being one device, available while both its daemon's status and
// its own availability say "online".
//
// On connecting, the publisher gathers the retained discovery configs,
// availabilities and states under its topics for CleanUpWait (MQTT has no
// end of the retained messages) and clears those of meters it no longer has,
// by the rules of uMqttCleanUp.h; from then on, a topic of one of its meters
// that another client empties is published again.
//
// Every message goes with QoS 1, so that one handed to the client library
// survives a lost connection and is sent again after it. Readings wait in a
// queue of at most QueueLimit, the oldest dropped and counted; retained
// messages wait as the last one of each topic, as a broker would keep them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "poll/config/uMqttSection.h"
#include "poll/fleet/uAcceptance.h"
#include "protocol/uTezoraException.h"
#include "reading/uMeterReading.h"

namespace tezora {

// The client library refused the configuration (a CA file it cannot use).
class ETzMqtt : public Exception {
 public:
  using Exception::Exception;
};

// A meter name as one topic level and Home Assistant id: the bytes A-Z, a-z,
// 0-9 and "-" as they are, every other byte as "_" and two upper-case hex
// digits ("board-1" stays, "Цех 2" is "_D0_A6_D0_B5_D1_85_202", "a/b" is
// "a_2Fb"). The escape can be undone, so two names never share an id, and an
// id depends on its name alone.
[[nodiscard]] std::string MqttTopicId(std::string_view name);

// The payload of <base>/<id>/state: {"time": ISO 8601 UTC, then each value
// the acceptance step published under its key as a number with its decimals,
// then "error": the failure reason and the reasons of values held back, or
// null}. A value not read or held back is left out, never 0.
[[nodiscard]] std::string MqttStateJson(const TAcceptedReading& accepted);

// How long the retained messages under the daemon's topics are gathered
// after connecting before what it no longer owns is cleared.
inline constexpr std::chrono::milliseconds DefaultMqttCleanUpWait{2000};

struct TMqttTimings {
  // Waits between connection attempts: the first one for SteadyRetryFor
  // after the broker was lost (or the daemon started), so that a broker
  // started beside the daemon, as at boot, is found within a second; then
  // doubling up to the last.
  std::chrono::milliseconds ReconnectMin{1000};
  std::chrono::milliseconds ReconnectMax{60000};
  std::chrono::milliseconds SteadyRetryFor{30000};
  // Discovery is sent again this long after Home Assistant says "online"
  // (random within the range), so that a restart of it with many publishers
  // does not meet them all at once.
  std::chrono::milliseconds RediscoveryMin{1000};
  std::chrono::milliseconds RediscoveryMax{5000};
  // How long the retained messages are gathered after connecting.
  std::chrono::milliseconds CleanUpWait = DefaultMqttCleanUpWait;
  std::chrono::seconds KeepAlive{30};
  // How long a close waits for "offline" and the disconnect to go out.
  std::chrono::milliseconds CloseTimeout{2000};
};

// The wait before the next connection attempt, after `previous`, when the
// broker has been out of reach for `outage`.
[[nodiscard]] std::chrono::milliseconds NextReconnectWait(std::chrono::milliseconds previous,
                                                          std::chrono::milliseconds outage,
                                                          const TMqttTimings& timings);

struct TMqttStats {
  bool Connected = false;
  std::uint64_t Published = 0;  // acknowledged by the broker
  std::uint64_t Dropped = 0;    // readings dropped from the full queue
  std::size_t Queued = 0;       // messages waiting, not yet handed to the client library
};

// A line for the daemon's log. Called on the publisher's own thread too.
using TMqttLog = std::function<void(std::string_view line)>;

class TMqttPublisher {
 public:
  // Starts connecting in the background; nothing here waits for the broker.
  // Raises ETzMqtt when the client library refuses the TLS settings.
  TMqttPublisher(TMqttConfig config, TMqttLog log, TMqttTimings timings = {});
  // Publishes "offline" and disconnects, waiting at most CloseTimeout.
  ~TMqttPublisher();
  TMqttPublisher(const TMqttPublisher&) = delete;
  TMqttPublisher& operator=(const TMqttPublisher&) = delete;

  // The meters by name. A new one is announced to Home Assistant; one no
  // longer given has its retained topics cleared (discovery, availability,
  // a retained state).
  void SetMeters(const std::vector<std::string>& names);
  // One reading of a meter: its state, and its availability when IsUp
  // changed. A meter not in the last SetMeters is ignored. Never waits. The
  // last state of each meter is sent again after discovery when Home
  // Assistant comes online.
  void Publish(const TAcceptedReading& accepted);
  // The same for a reading taken as it came.
  void Publish(const TMeterReading& reading) { Publish(AsRead(reading)); }

  [[nodiscard]] TMqttStats Stats() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> F;
};

}  // namespace tezora
