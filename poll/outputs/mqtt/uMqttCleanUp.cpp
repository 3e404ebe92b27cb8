#include "poll/outputs/mqtt/uMqttCleanUp.h"

#include <algorithm>

#include "formats/uJsonLine.h"

namespace tezora {

namespace {

struct TConfigTopics {
  bool Parsed = false;
  std::vector<std::string> Availability;  // the topics of its availability list
  std::string State;
};

// The topics a discovery payload names; not Parsed for anything but a JSON
// object, which then names none.
TConfigTopics ConfigTopics(std::string_view payload) {
  const TJson json = TJson::parse(payload, nullptr, false);
  TConfigTopics topics;
  if (!json.is_object()) return topics;
  topics.Parsed = true;
  if (const auto state = json.find("state_topic"); state != json.end() && state->is_string())
    topics.State = state->get<std::string>();
  const auto list = json.find("availability");
  if (list == json.end() || !list->is_array()) return topics;
  for (const TJson& entry : *list) {
    if (!entry.is_object()) continue;
    const auto topic = entry.find("topic");
    if (topic != entry.end() && topic->is_string())
      topics.Availability.push_back(topic->get<std::string>());
  }
  return topics;
}

bool Lists(const std::vector<std::string>& topics, std::string_view topic) {
  return std::ranges::find(topics, topic) != topics.end();
}

}  // namespace

bool NamesOwner(std::string_view payload, std::string_view statusTopic) {
  return Lists(ConfigTopics(payload).Availability, statusTopic);
}

std::vector<std::string> StaleTopics(const TRetainedFound& found, const TMqttOwned& owned) {
  std::vector<std::string> stale;
  std::set<std::string, std::less<>> ours;    // meter topics named by the owner's configs
  std::set<std::string, std::less<>> theirs;  // named by any other config
  for (const auto& [topic, payload] : found.Configs) {
    TConfigTopics named = ConfigTopics(payload);
    const bool mine = Lists(named.Availability, owned.StatusTopic);
    if (mine && !owned.Configs.contains(topic)) stale.push_back(topic);
    auto& into = mine ? ours : theirs;
    if (!named.State.empty()) into.insert(std::move(named.State));
    for (std::string& availability : named.Availability) into.insert(std::move(availability));
  }
  for (const std::string& topic : found.MeterTopics) {
    if (owned.MeterTopics.contains(topic) || theirs.contains(topic)) continue;
    if (ours.contains(topic) || owned.ClaimsUnnamed) stale.push_back(topic);
  }
  return stale;
}

}  // namespace tezora
