#include "poll/outputs/mqtt/uMqtt.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/uBoundedFile.h"
#include "common/uEndpointText.h"
#include "common/uThreadName.h"
#include "formats/uReadingOutput.h"
#include "poll/fleet/uDaemonFigures.h"
#include "poll/outputs/mqtt/uMqttCleanUp.h"

namespace tezora {

using std::chrono::milliseconds;
using TSteadyClock = std::chrono::steady_clock;

namespace {

// Messages handed to the client library and not yet acknowledged; the rest
// wait in the publisher's own queues, where the limit holds.
constexpr int SendWindow = 64;
constexpr std::string_view Online = "online";
constexpr std::string_view Offline = "offline";
constexpr std::string_view SoftwareName = "tezora-poll";
constexpr std::string_view DeviceModel = "Three-phase meter";

void InitLibrary() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

// The text of a libmosquitto result, without the full stop its texts end
// with, so that a log line can go on after it.
std::string LibraryText(int rc) {
  std::string text = mosquitto_strerror(rc);
  if (text.ends_with('.')) text.pop_back();
  return text;
}

// The reason of OpenSSL's last error, which it then forgets.
std::string OpenSslText() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(error);
  return reason != nullptr ? reason : "not PEM certificates";
}

// The certificates (and revocation lists) of PEM text, added to `store`, as
// OpenSSL's CA file loading does; false when it holds none or is damaged.
bool AddCertificates(X509_STORE* store, const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return false;
  int added = 0;
  bool good = true;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      good = good && X509_STORE_add_cert(store, info->x509) == 1;
      ++added;
    }
    if (info->crl != nullptr) {
      good = good && X509_STORE_add_crl(store, info->crl) == 1;
      ++added;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return good && added > 0;
}

bool Matches(const std::string& filter, const char* topic) {
  bool result = false;
  return mosquitto_topic_matches_sub(filter.c_str(), topic, &result) == MOSQ_ERR_SUCCESS && result;
}

// LibraryText, or errno right after the call for MOSQ_ERR_ERRNO.
std::string ErrorText(int rc, int error) {
  if (rc == MOSQ_ERR_ERRNO) return std::generic_category().message(error);
  return LibraryText(rc);
}

struct THomeAssistantClass {
  std::string_view DeviceClass;
  std::string_view StateClass;
};

THomeAssistantClass SensorClass(TQuantity quantity) {
  switch (quantity) {
    case TQuantity::Voltage:
      return {"voltage", "measurement"};
    case TQuantity::Current:
      return {"current", "measurement"};
    case TQuantity::PowerFactor:
      return {"power_factor", "measurement"};
    case TQuantity::Energy:
      return {"energy", "total_increasing"};
  }
  return {};
}

// "Voltage A", "Power factor C", "Energy 3-tariff T1".
std::string SensorName(const TValueRow& row) {
  switch (row.Quantity) {
    case TQuantity::Voltage:
      return "Voltage " + std::string(row.Column);
    case TQuantity::Current:
      return "Current " + std::string(row.Column);
    case TQuantity::PowerFactor:
      return "Power factor " + std::string(row.Column);
    case TQuantity::Energy:
      break;
  }
  std::string_view tariff = row.Line;
  if (tariff.ends_with(':')) tariff.remove_suffix(1);
  return std::string(row.Box == TValueBox::Energy3 ? "Energy 3-tariff " : "Energy 2-tariff ") +
         std::string(tariff);
}

struct TMessage {
  std::string Topic;
  std::string Payload;
  bool Retain = false;
};

}  // namespace

std::string MqttTopicId(std::string_view name) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(name.size());
  for (const char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      id += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      id += '_';
      id += Hex[byte >> 4];
      id += Hex[byte & 0xF];
    }
  }
  return id;
}

std::string MqttStateJson(const TAcceptedReading& accepted) {
  TJson json = TJson::object();
  json["time"] = IsoUtc(accepted.Reading.Time);
  for (std::size_t i = 0; i < MeterValues.size(); ++i) {
    if (accepted.Values[i]) json[std::string(MeterValues[i].Key)] = ValueJson(accepted.Values[i]);
  }
  const auto error = accepted.ErrorText();
  json["error"] = error ? TJson(*error) : TJson(nullptr);
  return JsonLine(json);
}

// The client library runs on a thread of the publisher's own, which calls
// mosquitto_loop and reconnects: its connect resolves the broker's name and
// its TLS handshake may take long, neither of which may stall the meters'
// event loop, and unlike mosquitto_loop_start's thread, which ends for good
// on a failed name lookup, a TLS error or a refused login, this one keeps
// trying with back-off, as a daemon must when the broker comes later.
struct TMqttPublisher::TImpl {
  struct TMeter {
    std::string Node;  // Home Assistant's device: the state topic's levels as one id
    std::string StateTopic;
    std::string AvailabilityTopic;
    std::optional<bool> Up;
    std::optional<std::string> LastState;
  };

  TMqttConfig Config;
  TMqttLog Log;
  TMqttTimings Timings;
  std::string StatusTopic;
  std::string HomeAssistantStatus;
  // What is gathered after connecting: the topics where retained messages of
  // meters no longer here may be.
  std::string ConfigFilter;
  std::string AvailabilityFilter;
  std::string StateFilter;
  mosquitto* Client = nullptr;
  std::thread Thread;

  mutable std::mutex Mutex;
  std::condition_variable Wake;  // the back-off's wait, cut short by a close
  bool Stopping = false;
  TSteadyClock::time_point StopDeadline;
  bool Connected = false;
  bool ConnectedSinceWait = false;
  bool FailureLogged = false;  // once per outage
  bool DropLogged = false;
  std::map<std::string, TMeter, std::less<>> Meters;
  // Retained messages: the last payload of each topic, in the order the
  // topics were first queued.
  std::deque<std::string> RetainedOrder;
  std::unordered_map<std::string, std::string> Retained;
  std::deque<TMessage> Readings;
  int Outstanding = 0;
  bool Pumping = false;
  bool PumpAgain = false;
  std::optional<TSteadyClock::time_point> RediscoverAt;
  std::optional<TSteadyClock::time_point> CleanUpAt;  // set while gathering
  TRetainedFound Found;
  std::set<std::string> Reannounce;  // meters whose topics another client emptied
  std::mt19937 Random{std::random_device{}()};
  std::uint64_t Published = 0;
  std::uint64_t Dropped = 0;

  TImpl(TMqttConfig config, TMqttLog log, TMqttTimings timings)
      : Config(std::move(config)),
        Log(std::move(log)),
        Timings(timings),
        StatusTopic(Config.Base + "/status" + (Config.Instance ? "/" + *Config.Instance : "")),
        HomeAssistantStatus(Config.DiscoveryPrefix + "/status"),
        ConfigFilter(Config.DiscoveryPrefix + "/sensor/+/+/config"),
        AvailabilityFilter(Config.Base + "/+/availability"),
        StateFilter(Config.Base + "/+/state") {}

  [[nodiscard]] std::string Broker() const { return EndpointText(Config.Host, Config.Port); }

  void Setup() {
    InitLibrary();
    Client = mosquitto_new(nullptr, true, this);
    if (Client == nullptr) throw ETzMqtt("MQTT: the client cannot be made: out of memory");
    mosquitto_threaded_set(Client, true);
    mosquitto_max_inflight_messages_set(Client, SendWindow);
    Check(mosquitto_will_set(Client, StatusTopic.c_str(), static_cast<int>(Offline.size()),
                             Offline.data(), 1, true),
          "the last will");
    if (Config.Username) {
      Check(mosquitto_username_pw_set(Client, Config.Username->c_str(),
                                      Config.Password ? Config.Password->c_str() : nullptr),
            "the login");
    }
    if (Config.Tls) {
      if (Config.CaFile) {
        UseCaFile(*Config.CaFile);
      } else {
        Check(mosquitto_int_option(Client, MOSQ_OPT_TLS_USE_OS_CERTS, 1),
              "the system's certificate authorities");
      }
    }
    mosquitto_connect_callback_set(
        Client, [](mosquitto*, void* self, int rc) { static_cast<TImpl*>(self)->OnConnect(rc); });
    mosquitto_disconnect_callback_set(Client, [](mosquitto*, void* self, int rc) {
      static_cast<TImpl*>(self)->OnDisconnect(rc);
    });
    mosquitto_publish_callback_set(
        Client, [](mosquitto*, void* self, int) { static_cast<TImpl*>(self)->OnPublish(); });
    mosquitto_message_callback_set(Client,
                                   [](mosquitto*, void* self, const mosquitto_message* message) {
                                     static_cast<TImpl*>(self)->OnMessage(*message);
                                   });
  }

  // The CA file's certificates, read here within their bound: given the
  // file's name, libmosquitto would read it whole at every connection. The
  // context is as libmosquitto makes its own, and checks the broker's name
  // (or address) as it does.
  void UseCaFile(const std::filesystem::path& path) const {
    const std::string what = "the CA file " + path.string();
    std::string pem;
    try {
      pem = ReadBoundedFile(path, MaxKeyFileBytes, TFileKinds::Regular);
    } catch (const ETzFileRead& e) {
      throw ETzMqtt("MQTT: the CA file cannot be used: " + e.Message());
    }
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
        SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) throw ETzMqtt("MQTT: " + what + " cannot be used: " + OpenSslText());
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
    if (!AddCertificates(SSL_CTX_get_cert_store(context.get()), pem))
      throw ETzMqtt("MQTT: " + what + " cannot be used: " + OpenSslText());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, Config.Host.c_str()) != 1) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, Config.Host.c_str(), Config.Host.size()) != 1)
        throw ETzMqtt("MQTT: " + what + " cannot be used: " + OpenSslText());
    }
    ERR_clear_error();
    Check(mosquitto_int_option(Client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0), what);
    // libmosquitto holds a reference of its own.
    Check(mosquitto_void_option(Client, MOSQ_OPT_SSL_CTX, context.get()), what);
  }

  void Check(int rc, const std::string& what) const {
    if (rc != MOSQ_ERR_SUCCESS)
      throw ETzMqtt("MQTT: " + what + " cannot be used: " + ErrorText(rc, errno));
  }

  // --- Queues; the mutex is held.

  void QueueRetained(const std::string& topic, std::string_view payload, bool first = false) {
    const auto [at, added] = Retained.insert_or_assign(topic, std::string(payload));
    if (!added) return;
    if (first) {
      RetainedOrder.push_front(at->first);
    } else {
      RetainedOrder.push_back(at->first);
    }
  }

  // Whether the oldest reading was dropped for it.
  bool QueueReading(const std::string& topic, std::string payload) {
    Readings.push_back({topic, std::move(payload), Config.RetainState});
    if (Readings.size() <= Config.QueueLimit) return false;
    Readings.pop_front();
    ++Dropped;
    return true;
  }

  void QueueLastState(const TMeter& meter) {
    if (meter.LastState) QueueReading(meter.StateTopic, *meter.LastState);
  }

  std::optional<TMessage> TakeNext() {
    if (!RetainedOrder.empty()) {
      const auto found = Retained.find(RetainedOrder.front());
      TMessage message{std::move(RetainedOrder.front()), std::move(found->second), true};
      Retained.erase(found);
      RetainedOrder.pop_front();
      return message;
    }
    if (Readings.empty()) return std::nullopt;
    TMessage message = std::move(Readings.front());
    Readings.pop_front();
    return message;
  }

  [[nodiscard]] std::string DiscoveryTopic(const TMeter& meter, const TValueRow& row) const {
    return Config.DiscoveryPrefix + "/sensor/" + meter.Node + "/" + std::string(row.Key) +
           "/config";
  }

  [[nodiscard]] std::string Discovery(const std::string& name, const TMeter& meter,
                                      const TValueRow& row) const {
    const auto sensor = SensorClass(row.Quantity);
    TJson json = TJson::object();
    json["name"] = SensorName(row);
    json["unique_id"] = meter.Node + "_" + std::string(row.Key);
    json["state_topic"] = meter.StateTopic;
    // A value the reading left out renders as None, which Home Assistant
    // shows as unknown rather than as a number.
    json["value_template"] = "{{ value_json." + std::string(row.Key) + " | default(None) }}";
    json["device_class"] = sensor.DeviceClass;
    if (!row.Unit.empty()) json["unit_of_measurement"] = row.Unit;
    json["state_class"] = sensor.StateClass;
    json["suggested_display_precision"] = row.Decimals;
    TJson availability = TJson::array();
    availability.push_back(TJson{{"topic", StatusTopic}});
    availability.push_back(TJson{{"topic", meter.AvailabilityTopic}});
    json["availability"] = std::move(availability);
    json["availability_mode"] = "all";
    TJson device = TJson::object();
    device["identifiers"] = TJson::array({meter.Node});
    device["name"] = name;
    device["model"] = DeviceModel;
    json["device"] = std::move(device);
    json["origin"] = TJson{{"name", SoftwareName}, {"sw_version", TDaemonMetrics::PollVersion()}};
    return JsonLine(json);
  }

  // Discovery (when enabled) and the availability known.
  void Announce(const std::string& name, const TMeter& meter) {
    if (Config.HomeAssistant) {
      for (const TValueRow& row : MeterValues)
        QueueRetained(DiscoveryTopic(meter, row), Discovery(name, meter, row));
    }
    if (meter.Up) QueueRetained(meter.AvailabilityTopic, *meter.Up ? Online : Offline);
  }

  void AnnounceAll() {
    for (const auto& [name, meter] : Meters) Announce(name, meter);
  }

  [[nodiscard]] TMqttOwned Owned() const {
    TMqttOwned owned{StatusTopic, !Config.Instance, {}, {}};
    for (const auto& [name, meter] : Meters) {
      if (Config.HomeAssistant) {
        for (const TValueRow& row : MeterValues) owned.Configs.insert(DiscoveryTopic(meter, row));
      }
      owned.MeterTopics.insert(meter.AvailabilityTopic);
      owned.MeterTopics.insert(meter.StateTopic);
    }
    return owned;
  }

  // The meter one of whose retained topics `topic` is, if any.
  [[nodiscard]] const std::string* MeterOf(std::string_view topic) const {
    const std::string discovery = Config.DiscoveryPrefix + "/sensor/";
    for (const auto& [name, meter] : Meters) {
      if (topic == meter.AvailabilityTopic) return &name;
      if (Config.HomeAssistant && topic.starts_with(discovery) &&
          topic.substr(discovery.size()).starts_with(meter.Node + "/"))
        return &name;
    }
    return nullptr;
  }

  // An empty retained message deletes the broker's retained one.
  void Clear(const TMeter& meter) {
    if (Config.HomeAssistant) {
      for (const TValueRow& row : MeterValues) QueueRetained(DiscoveryTopic(meter, row), "");
    }
    QueueRetained(meter.AvailabilityTopic, "");
    if (Config.RetainState) QueueRetained(meter.StateTopic, "");
  }

  // Hands queued messages to the client library while connected and the
  // window has room. One thread at a time does it, so that messages keep
  // their order; another that comes meanwhile has it go round once more.
  void Pump() {
    std::unique_lock lock(Mutex);
    if (Pumping) {
      PumpAgain = true;
      return;
    }
    Pumping = true;
    do {
      PumpAgain = false;
      while (Connected && Outstanding < SendWindow) {
        std::optional<TMessage> next = TakeNext();
        if (!next) break;
        ++Outstanding;
        lock.unlock();
        const int rc = mosquitto_publish(Client, nullptr, next->Topic.c_str(),
                                         static_cast<int>(next->Payload.size()),
                                         next->Payload.data(), 1, next->Retain);
        const int error = errno;
        lock.lock();
        if (rc != MOSQ_ERR_SUCCESS) {
          // QoS 1 messages are queued whatever the connection: a refusal is
          // about the message itself, which another try would not change.
          --Outstanding;
          ++Dropped;
          lock.unlock();
          Log("MQTT: " + next->Topic + " not published: " + ErrorText(rc, error));
          lock.lock();
        }
      }
    } while (PumpAgain);
    Pumping = false;
  }

  // --- The client library's callbacks, on the publisher's thread.

  void OnConnect(int rc) {
    if (rc != 0) {
      Log("MQTT: " + Broker() + " refused the connection: " + mosquitto_connack_string(rc));
      return;
    }
    {
      std::lock_guard lock(Mutex);
      if (Stopping) return;
      Connected = true;
      ConnectedSinceWait = true;
      FailureLogged = false;
      DropLogged = false;
      AnnounceAll();
      QueueRetained(StatusTopic, Online, true);
      Found = {};
      CleanUpAt = TSteadyClock::now() + Timings.CleanUpWait;
    }
    Log("MQTT: connected to " + Broker());
    if (Config.HomeAssistant) mosquitto_subscribe(Client, nullptr, HomeAssistantStatus.c_str(), 1);
    for (const std::string* filter : {&ConfigFilter, &AvailabilityFilter, &StateFilter})
      mosquitto_subscribe(Client, nullptr, filter->c_str(), 1);
    Pump();
  }

  void OnDisconnect(int rc) {
    bool report = false;
    {
      std::lock_guard lock(Mutex);
      report = Connected && !Stopping;
      Connected = false;
      if (report) FailureLogged = true;
    }
    if (report) Log("MQTT: " + Broker() + ": " + LibraryText(rc));
  }

  void OnPublish() {
    {
      std::lock_guard lock(Mutex);
      if (Outstanding > 0) --Outstanding;
      ++Published;
    }
    Pump();
  }

  void OnMessage(const mosquitto_message& message) {
    const std::string_view topic = message.topic;
    const std::string_view payload(static_cast<const char*>(message.payload),
                                   static_cast<std::size_t>(std::max(message.payloadlen, 0)));
    std::lock_guard lock(Mutex);
    if (topic == HomeAssistantStatus) {
      if (payload != Online) return;
      std::uniform_int_distribution<milliseconds::rep> delay(Timings.RediscoveryMin.count(),
                                                             Timings.RediscoveryMax.count());
      RediscoverAt = TSteadyClock::now() + milliseconds(delay(Random));
    } else if (payload.empty()) {
      // Another daemon's clean-up that read our topics before a meter moved here.
      if (const std::string* name = MeterOf(topic)) Reannounce.insert(*name);
    } else if (message.retain && CleanUpAt) {
      if (Matches(ConfigFilter, message.topic)) {
        Found.Configs.insert_or_assign(std::string(topic), std::string(payload));
      } else {
        Found.MeterTopics.emplace(topic);
      }
    }
  }

  // --- The publisher's thread.

  // How long one mosquitto_loop may wait: at most a second, less before a
  // rediscovery or clean-up that is due, and little once closing.
  int LoopTimeout() {
    std::lock_guard lock(Mutex);
    if (Stopping) return 50;
    auto next = TSteadyClock::now() + milliseconds(1000);
    for (const auto& due : {RediscoverAt, CleanUpAt})
      if (due) next = std::min(next, *due);
    const auto left = std::chrono::duration_cast<milliseconds>(next - TSteadyClock::now()).count();
    return static_cast<int>(std::clamp<milliseconds::rep>(left, 0, 1000));
  }

  // Home Assistant came online: its discovery, and the states it has not seen.
  void RediscoverWhenDue() {
    {
      std::lock_guard lock(Mutex);
      if (!RediscoverAt || TSteadyClock::now() < *RediscoverAt) return;
      RediscoverAt.reset();
      AnnounceAll();
      for (const auto& [name, meter] : Meters) QueueLastState(meter);
    }
    Pump();
  }

  void CleanUpWhenDue() {
    std::vector<std::string> stale;
    {
      std::lock_guard lock(Mutex);
      if (!CleanUpAt || TSteadyClock::now() < *CleanUpAt) return;
      CleanUpAt.reset();
      stale = StaleTopics(Found, Owned());
      Found = {};
      for (const std::string& topic : stale) QueueRetained(topic, "");
    }
    // The configs stay watched for a clean-up of another daemon.
    mosquitto_unsubscribe(Client, nullptr, StateFilter.c_str());
    if (!Config.HomeAssistant) mosquitto_unsubscribe(Client, nullptr, ConfigFilter.c_str());
    if (!stale.empty()) {
      Log("MQTT: cleared " + std::to_string(stale.size()) +
          " retained topics of meters no longer here");
    }
    Pump();
  }

  void ReannounceWhenAsked() {
    std::size_t count = 0;
    {
      std::lock_guard lock(Mutex);
      for (const std::string& name : Reannounce) {
        const auto found = Meters.find(name);
        if (found == Meters.end()) continue;
        Announce(name, found->second);
        if (Config.RetainState) QueueLastState(found->second);
        ++count;
      }
      Reannounce.clear();
    }
    if (count == 0) return;
    Log("MQTT: " + std::to_string(count) +
        " meters announced again: another client cleared their topics");
    Pump();
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(Mutex);
    return Stopping && (!Connected || TSteadyClock::now() >= StopDeadline);
  }

  void Run() {
    milliseconds delay = Timings.ReconnectMin;
    auto outageSince = TSteadyClock::now();
    bool first = true;
    for (;;) {
      int rc = first ? mosquitto_connect_async(Client, Config.Host.c_str(), Config.Port,
                                               static_cast<int>(Timings.KeepAlive.count()))
                     : mosquitto_reconnect_async(Client);
      int error = errno;
      first = false;
      while (rc == MOSQ_ERR_SUCCESS && !Closed()) {
        rc = mosquitto_loop(Client, LoopTimeout(), 1);
        error = errno;
        RediscoverWhenDue();
        CleanUpWhenDue();
        ReannounceWhenAsked();
      }
      std::unique_lock lock(Mutex);
      if (Stopping) return;
      Connected = false;
      if (ConnectedSinceWait) {
        delay = Timings.ReconnectMin;
        outageSince = TSteadyClock::now();
      }
      ConnectedSinceWait = false;
      if (!FailureLogged) {
        FailureLogged = true;
        lock.unlock();
        Log("MQTT: cannot reach " + Broker() + ": " + ErrorText(rc, error) +
            "; trying again, waiting longer each time");
        lock.lock();
      }
      if (Wake.wait_for(lock, delay, [&] { return Stopping; })) return;
      const auto outage =
          std::chrono::duration_cast<milliseconds>(TSteadyClock::now() - outageSince);
      delay = NextReconnectWait(delay, outage, Timings);
    }
  }
};

milliseconds NextReconnectWait(milliseconds previous, milliseconds outage,
                               const TMqttTimings& timings) {
  if (outage < timings.SteadyRetryFor) return timings.ReconnectMin;
  return std::clamp(previous * 2, timings.ReconnectMin, timings.ReconnectMax);
}

TMqttPublisher::TMqttPublisher(TMqttConfig config, TMqttLog log, TMqttTimings timings)
    : F(std::make_unique<TImpl>(std::move(config), std::move(log), timings)) {
  try {
    F->Setup();
  } catch (...) {
    if (F->Client != nullptr) mosquitto_destroy(F->Client);
    throw;
  }
  F->Thread = std::thread([this] {
    NameThisThread("poll-mqtt");
    F->Run();
  });
}

TMqttPublisher::~TMqttPublisher() {
  bool connected = false;
  {
    std::lock_guard lock(F->Mutex);
    F->Stopping = true;
    F->StopDeadline = TSteadyClock::now() + F->Timings.CloseTimeout;
    connected = F->Connected;
  }
  F->Wake.notify_all();
  if (connected) {
    // QoS 0 goes straight to the socket's queue, ahead of the disconnect,
    // whatever the window holds; after a clean disconnect the broker drops
    // the last will, so this is what says offline.
    mosquitto_publish(F->Client, nullptr, F->StatusTopic.c_str(), static_cast<int>(Offline.size()),
                      Offline.data(), 0, true);
    mosquitto_disconnect(F->Client);
  }
  F->Thread.join();
  mosquitto_destroy(F->Client);
}

void TMqttPublisher::SetMeters(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(F->Mutex);
    std::map<std::string, TImpl::TMeter, std::less<>> meters;
    for (const std::string& name : names) {
      if (meters.contains(name)) continue;
      if (auto kept = F->Meters.extract(name)) {
        meters.insert(std::move(kept));
        continue;
      }
      const std::string id = MqttTopicId(name);
      TImpl::TMeter meter{MqttTopicId(F->Config.Base + "/" + id),
                          F->Config.Base + "/" + id + "/state",
                          F->Config.Base + "/" + id + "/availability",
                          {},
                          {}};
      F->Announce(name, meter);
      meters.emplace(name, std::move(meter));
    }
    for (const auto& [name, meter] : F->Meters) F->Clear(meter);
    F->Meters = std::move(meters);
  }
  F->Pump();
}

void TMqttPublisher::Publish(const TAcceptedReading& accepted) {
  const TMeterReading& reading = accepted.Reading;
  std::string state = MqttStateJson(accepted);
  const bool up = IsUp(reading);
  bool dropping = false;
  {
    std::lock_guard lock(F->Mutex);
    const auto found = F->Meters.find(reading.Target.Name);
    if (found == F->Meters.end()) return;
    TImpl::TMeter& known = found->second;
    known.LastState = state;
    if (F->QueueReading(known.StateTopic, std::move(state))) {
      dropping = !F->DropLogged;
      F->DropLogged = true;
    }
    if (known.Up != up) {
      known.Up = up;
      F->QueueRetained(known.AvailabilityTopic, up ? Online : Offline);
    }
  }
  if (dropping) {
    F->Log("MQTT: " + std::to_string(F->Config.QueueLimit) +
           " readings wait for the broker; the oldest are dropped");
  }
  F->Pump();
}

TMqttStats TMqttPublisher::Stats() const {
  std::lock_guard lock(F->Mutex);
  return {F->Connected, F->Published, F->Dropped, F->Retained.size() + F->Readings.size()};
}

}  // namespace tezora
