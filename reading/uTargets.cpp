#include "reading/uTargets.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

#include <boost/asio/ip/address_v6.hpp>

#include "common/uEndpointText.h"
#include "link/uTezoraClient.h"
#include "protocol/uTezoraPacket.h"
#include "reading/uPacketText.h"

namespace tezora {

namespace {

constexpr std::string_view Blanks = " \t";
constexpr std::string_view NetField = "net=";
constexpr std::string_view NameField = "name=";
constexpr std::string_view QuotedName = "name=\"";
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view BaudField = "baud=";
constexpr std::string_view DataBitsField = "data_bits=";
constexpr std::string_view ParityField = "parity=";
constexpr std::string_view StopBitsField = "stop_bits=";

std::string Quoted(std::string_view text) {
  return "\"" + EscapePacketText(text, true) + "\"";
}

// The fields of a line up to its comment: blank-separated, a quoted name whole.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(Blanks, at);
    if (at == std::string_view::npos || line[at] == '#') return fields;
    std::size_t end = 0;
    if (line.substr(at).starts_with(QuotedName)) {
      const std::size_t close = line.find('"', at + QuotedName.size());
      if (close == std::string_view::npos) throw ETzUsage("the quoted name has no closing quote");
      end = close + 1;
      if (end < line.size() && line.find_first_of(" \t#", end) != end)
        throw ETzUsage("a blank must follow the quoted name");
    } else {
      end = std::min(line.find_first_of(" \t#", at), line.size());
    }
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
}

std::string LineKey(const TMeterTarget& target) {
  if (target.Endpoint.IsSerial()) return EndpointText(target.Endpoint);
  std::string key = target.Endpoint.Host;
  std::ranges::transform(key, key.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key + " " + std::to_string(target.Endpoint.Port);
}

std::string MeterKey(const TMeterTarget& target) {
  return LineKey(target) + " " + (target.Net ? std::to_string(*target.Net) : "??");
}

}  // namespace

std::optional<std::int64_t> ParseWhole(std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const bool digitsOnly = text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, error] = std::from_chars(first, last, value);
  if (!digitsOnly || first == last || error != std::errc() || end != last || value < low ||
      value > high)
    return std::nullopt;
  return value;
}

namespace {

bool IsIpv6Address(std::string_view text) {
  boost::system::error_code error;
  static_cast<void>(boost::asio::ip::make_address_v6(std::string(text), error));
  return !error;
}

bool HasBracket(std::string_view text) {
  return text.find_first_of("[]") != std::string_view::npos;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> TrySplitHostPort(std::string_view target) {
  if (target.starts_with('[')) {
    const auto close = target.find(']');
    if (close != std::string_view::npos && target.substr(close + 1).starts_with(':') &&
        IsIpv6Address(target.substr(1, close - 1))) {
      return std::pair{std::string(target.substr(1, close - 1)),
                       std::string(target.substr(close + 2))};
    }
  } else if (const auto colon = target.find(':'); colon != std::string_view::npos &&
                                                  colon == target.rfind(':') &&
                                                  !HasBracket(target.substr(0, colon))) {
    return std::pair{std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
  }
  return std::nullopt;
}

std::string ParseHost(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']' &&
      IsIpv6Address(text.substr(1, text.size() - 2)))
    return std::string(text.substr(1, text.size() - 2));
  if (HasBracket(text))
    throw ETzUsage("brackets go around an IPv6 address alone, as [::1]; not " + Quoted(text));
  return std::string(text);
}

std::uint8_t ParseNetNumber(std::string_view option, std::string_view text) {
  if (const auto net = ParseWhole(text, 0, MaxNetAddress)) return static_cast<std::uint8_t>(*net);
  throw ETzUsage(std::string(option) + " takes N, a network number from 0 to " +
                 std::to_string(MaxNetAddress) + ", not \"" + EscapePacketText(text, true) + "\"");
}

std::uint16_t ParsePort(std::string_view text) {
  if (const auto port = ParsePortText(text)) return *port;
  throw ETzUsage("PORT must be a whole number from 1 to 65535, not \"" +
                 EscapePacketText(text, true) + "\"");
}

TMeterEndpoint ParseMeterAddress(std::string_view text) {
  if (text.starts_with(SerialScheme)) {
    const std::string_view device = text.substr(SerialScheme.size());
    if (!IsSerialDeviceName(device))
      throw ETzUsage("give a serial device " + std::string(SerialDeviceRule()) + ", not " +
                     Quoted(text));
    return {std::string(device), 0};
  }
  auto split = TrySplitHostPort(text);
  if (!split)
    throw ETzUsage("give the meter as HOST:PORT, [IPv6]:PORT or serial:DEVICE, not " +
                   Quoted(text));
  if (split->first.empty()) throw ETzUsage("HOST is empty in " + Quoted(text));
  return {std::move(split->first), ParsePort(split->second)};
}

namespace {

template <typename T>
void SetSerial(std::optional<T> (*parse)(std::string_view), std::string_view field,
               std::string_view option, std::string_view expected, T& into) {
  const auto value = parse(field.substr(option.size()));
  if (!value)
    throw ETzUsage(std::string(option) + " takes " + std::string(expected) + ", not " +
                   Quoted(field.substr(option.size())));
  into = *value;
}

// A setting of a serial device (baud=, data_bits=, parity=, stop_bits=) into
// its settings; false when the field is none of them.
bool SetSerialField(std::string_view field, TSerialSettings& settings) {
  if (field.starts_with(BaudField)) {
    SetSerial(ParseSerialBaud, field, BaudField, "a speed such as 9600 or 19200", settings.Baud);
  } else if (field.starts_with(DataBitsField)) {
    SetSerial(ParseSerialDataBits, field, DataBitsField, "5 to 8", settings.DataBits);
  } else if (field.starts_with(ParityField)) {
    SetSerial(ParseSerialParity, field, ParityField, "none, even or odd", settings.Parity);
  } else if (field.starts_with(StopBitsField)) {
    SetSerial(ParseSerialStopBits, field, StopBitsField, "1 or 2", settings.StopBits);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<TMeterTarget> ParseTargetLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (std::ranges::any_of(line,
                          [](char c) { return (c >= 0 && c < ' ' && c != '\t') || c == 127; }))
    throw ETzUsage("the line holds a control character: " + Quoted(line));
  const auto fields = Fields(line);
  if (fields.empty()) return std::nullopt;

  TMeterTarget target;
  target.Endpoint = ParseMeterAddress(fields[0]);
  std::optional<std::string> name;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.starts_with(NetField)) {
      if (target.Net) throw ETzUsage("net= is given twice");
      target.Net = ParseNetNumber(NetField, field.substr(NetField.size()));
    } else if (field.starts_with(NameField)) {
      if (name) throw ETzUsage("name= is given twice");
      std::string_view value = field.substr(NameField.size());
      // Fields() made sure that a quoted name ends with its quote.
      if (field.starts_with(QuotedName)) value = value.substr(1, value.size() - 2);
      if (value.empty()) throw ETzUsage("name= is empty");
      name = value;
    } else if (target.Endpoint.IsSerial() && SetSerialField(field, target.Serial)) {
      continue;
    } else {
      throw ETzUsage("unknown field " + Quoted(field) +
                     (target.Endpoint.IsSerial()
                          ? ": give net=N, name=TEXT, baud=, data_bits=, parity= or stop_bits="
                          : ": give net=N or name=TEXT after HOST:PORT"));
    }
  }
  target.Name = name ? *name : EndpointText(target.Endpoint);
  return target;
}

std::string TargetText(const TMeterTarget& target) {
  return EndpointText(target.Endpoint) + (target.Net ? " net=" + std::to_string(*target.Net) : "");
}

void TTargetList::Add(TMeterTarget target, const std::string& origin) {
  if (const auto line = FLines.find(LineKey(target));
      line != FLines.end() && line->second.Serial != target.Serial) {
    throw ETzUsage(TargetText(target) + " sets its device to " + SerialSettingsText(target.Serial) +
                   ", but the meter on " + line->second.Origin + " set it to " +
                   SerialSettingsText(line->second.Serial) +
                   ": the settings belong to the device, give them alike");
  }
  if (const auto line = FLines.find(LineKey(target)); line != FLines.end() &&
                                                      (line->second.Broadcast || !target.Net) &&
                                                      !FMeters.contains(MeterKey(target))) {
    throw ETzUsage(TargetText(target) + (target.Net ? "" : " without net=") +
                   " shares its address with the meter" + (target.Net ? " without net=" : "") +
                   " on " + line->second.Origin +
                   ": give each meter of a bus its own net=N, not the broadcast number");
  }
  const auto [meter, newMeter] = FMeters.emplace(MeterKey(target), origin);
  if (!newMeter)
    throw ETzUsage(TargetText(target) + " is given twice (first on " + meter->second + ")");
  // A name made of the address may repeat: the same address with another
  // network number. Any other name belongs to one meter only.
  const bool named = target.Name != EndpointText(target.Endpoint);
  const auto [name, newName] = FNames.try_emplace(target.Name, TNameUse{origin, named});
  if (!newName && (named || name->second.Named)) {
    FMeters.erase(meter);
    throw ETzUsage("the name " + Quoted(target.Name) + " is given twice (first on " +
                   name->second.Origin + ")");
  }
  const auto [line, newLine] =
      FLines.try_emplace(LineKey(target), TLineUse{origin, false, target.Serial});

  line->second.Broadcast = line->second.Broadcast || !target.Net;
  FTargets.push_back(std::move(target));
}

void TTargetList::AddFile(std::istream& in, std::string_view source) {
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // Some editors start a UTF-8 file with a byte order mark.
    if (number == 1 && line.starts_with(ByteOrderMark)) line.erase(0, ByteOrderMark.size());
    try {
      if (auto target = ParseTargetLine(line))
        Add(std::move(*target), "line " + std::to_string(number));
    } catch (const ETzUsage& e) {
      throw ETzUsage(std::string(source) + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  if (in.bad()) throw ETzUsage(std::string(source) + ": cannot be read");
}

}  // namespace tezora
