#include "poll/uPollHelp.h"

#include "common/uBoundedFile.h"
#include "poll/config/uPollConfig.h"
#include "poll/fleet/uAcceptance.h"
#include "poll/outputs/mqtt/uMqtt.h"
#include "poll/report/uEnergyReport.h"
#include "poll/schedule/uPollSchedule.h"
#include "poll/schedule/uShard.h"
#include "poll/text/uDurationText.h"
#include "poll/web/http/uBasicAuth.h"
#include "poll/web/uEndpoints.h"

namespace tezora {

namespace {

// "2000ms": the link's default time-outs in the unit they are set in.
std::string Milliseconds(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + "ms";
}

// A small count as prose writes it ("two"); digits from ten on.
std::string CountWord(int count) {
  constexpr std::string_view Words[] = {"no",   "one", "two",   "three", "four",
                                        "five", "six", "seven", "eight", "nine"};
  if (count >= 0 && count < static_cast<int>(std::size(Words))) return std::string(Words[count]);
  return std::to_string(count);
}

// The configuration's keys, with their ranges and defaults.
std::string ConfigurationHelp() {
  return std::string(
             "Configuration (YAML; any key may be left out, an unknown one is an error):\n"
             "  listen         ADDRESS:PORT of the HTTP endpoint, [::1]:9464 for IPv6, 0.0.0.0\n"
             "                 or [::] for every address, port 0 for a free one that the\n"
             "                 start line names (default 127.0.0.1:9464)\n"
             "  interval       how often each meter is read, ") +
         DurationText(MinPollInterval) + " to " + DurationText(MaxPollInterval) + " (default " +
         DurationText(DefaultPollInterval) +
         ")\n"
         "  concurrency    how many meters are read at once, " +
         std::to_string(MinPollConcurrency) + " to " + std::to_string(MaxPollConcurrency) +
         " (default " + std::to_string(DefaultPollConcurrency) +
         ")\n"
         "  timeouts       the link's time-outs, " +
         DurationText(MinPollTimeout) + " to " + DurationText(MaxPollTimeout) +
         " each (default {connect:\n"
         "                 " +
         Milliseconds(DefaultConnectTimeout) + ", read: " + Milliseconds(DefaultReadTimeout) +
         "})\n"
         "  history        the SQLite file of the readings; empty or left out: none;\n"
         "                 the daemon locks HISTORY.lock beside it while it runs\n"
         "  retention      how long the history keeps readings: 0 for ever (default), or\n"
         "                 " +
         DurationText(MinRetention) +
         " and more\n"
         "  meters         a list of {name, address: HOST:PORT, net: 0..99, interval,\n"
         "                 labels: {NAME: VALUE}}; name defaults to the address, or to\n"
         "                 \"HOST:PORT net=N\" for meters that share an address (a bus:\n"
         "                 read one after another over one connection; each needs\n"
         "                 its own net). A meter on a serial adapter has address:\n"
         "                 serial:/dev/ttyUSB0 and, unless at 9600 8N1, serial: {baud:\n"
         "                 1200..230400, data_bits: 5..8, parity: none|even|odd,\n"
         "                 stop_bits: 1|2}, alike for every meter of the device, which\n"
         "                 is held with flock while a pass reads it. Under systemd it\n"
         "                 needs the drop-in /usr/share/tezora-poll/systemd/serial.conf\n"
         "  targets_files  more meters: tezora-read's targets files (HOST:PORT or\n"
         "                 serial:DEVICE, [net=N] [name=TEXT] a line) or, for a name\n"
         "                 ending in .json, Prometheus file_sd lists (labels name and\n"
         "                 net set those of the meter)\n"
         "  auth           {users: {NAME: HASH}}: basic authentication with bcrypt\n"
         "                 hashes of cost " +
         std::to_string(MaxBcryptCost) +
         " at most, as htpasswd -nBC 10 NAME makes them\n"
         "                 (default: none)\n"
         "  tls            {cert: FILE, key: FILE}: HTTPS instead of HTTP (default: none),\n"
         "                 TLS 1.2 with ECDHE and AES-GCM or ChaCha20-Poly1305 suites, and\n"
         "                 TLS 1.3\n"
         "  http           the HTTP endpoint's connections: {max_connections: " +
         std::to_string(DefaultHttpConnections) +
         ",\n"
         "                 max_connections_per_client: " +
         std::to_string(DefaultHttpConnectionsPerClient) +
         " (from one address),\n"
         "                 header_timeout: " +
         DurationText(DefaultHeaderTimeout) +
         " (for a request to arrive), idle_timeout: " + DurationText(DefaultIdleTimeout) +
         "\n"
         "                 (for a keep-alive connection's next request)}\n"
         "  lifecycle      true (default), or false to turn POST /-/reload off (403)\n"
         "  mqtt           each reading published to an MQTT broker (default: none):\n"
         "                 {broker: HOST:PORT or mqtts://HOST:PORT, ca_file, username,\n"
         "                 password or password_file, base: tezora, retain_state: false,\n"
         "                 home_assistant: {enabled, prefix: homeassistant},\n"
         "                 queue_limit: " +
         std::to_string(DefaultMqttQueueLimit) +
         ", instance: none (with --shard I/N:\n"
         "                 shard-I-of-N), a topic level naming the daemon's status}\n"
         "  probe          /probe's limits: {enabled: true (false: 403), allow: a list of\n"
         "                 configured (the configured meters' HOST:PORT), address ranges\n"
         "                 (10.0.0.0/8, ::1/128, an address) and host names; left out:\n"
         "                 any target; another one gets 403 before any lookup, and a name\n"
         "                 is never looked up to match a range; concurrency: " +
         std::to_string(DefaultProbeConcurrency) + ", " + std::to_string(MinProbeConcurrency) +
         " to " + std::to_string(MaxProbeConcurrency) +
         "\n"
         "                 probes at once, beyond it 503}. Listening beyond loopback\n"
         "                 without auth, an open /probe gets a warning at start\n"
         "  Durations are written as Prometheus writes them (500ms, 15s, 1m30s, 30d),\n"
         "  relative paths are taken against the file's folder, and a meter's name,\n"
         "  and its address, port and network number, are unique. The example\n"
         "  configuration (/etc/tezora/tezora-poll.yaml when installed as a package)\n"
         "  explains each key. tls.key and mqtt.password_file are refused unless only\n"
         "  their owner may read them (mode 600), or also their group when root owns\n"
         "  them (640 root:ssl-cert). The configuration and the files it names must be\n"
         "  regular files (symbolic links are followed) of " +
         ByteSizeText(MaxListFileBytes) +
         " at most, and tls.cert,\n"
         "  tls.key, mqtt.ca_file and mqtt.password_file of " +
         ByteSizeText(MaxKeyFileBytes) +
         "; a FIFO, a device\n"
         "  or a folder is refused at once.\n"
         "\n";
}

// The schedule: start offsets, the back-off and shards.
std::string PollingHelp() {
  return std::string(
             "Polling:\n"
             "  Each meter is read every interval, starting at an offset into it taken from\n"
             "  a hash of its name, so that a fleet does not start at once. A meter is never\n"
             "  read twice at once and a dead one holds one of the concurrency slots only.\n"
             "  A meter that was not up waits longer each time (doubling, with jitter, up to\n"
             "  its interval or ") +
         DurationWords(RetryCap) +
         ", whichever is longer) and is back on its interval\n"
         "  after one good poll. --shard I/N keeps the meters whose names hash to shard\n"
         "  I of N (0 <= I < N <= " +
         std::to_string(MaxShards) +
         "), so that N daemons given one configuration split\n"
         "  its meters between them.\n"
         "\n";
}

// The HTTP endpoints, from the routes' own table.
std::string HttpHelp() {
  return std::string("HTTP endpoints:\n") + EndpointHelp() +
         "  HEAD is answered wherever GET is; another method gets 405, another path 404.\n"
         "  With auth users, a request without their name and password gets 401; an\n"
         "  address with " +
         std::to_string(MaxLoginFailures) + " wrong ones within " +
         DurationText(LoginFailureWindow) + " gets 429 for " + DurationText(LoginBlockTime) +
         ", and 503 comes when\n"
         "  too many logins are being checked at once. A client address beyond its\n"
         "  share of connections, or any when the endpoint is full and no connection\n"
         "  waits idle to be closed for it, gets 503. POST /-/reload from another site's\n"
         "  page (Origin, Sec-Fetch-Site) gets 403, as any with lifecycle: false.\n"
         "\n";
}

// The families of /metrics and /probe.
std::string MetricsHelp() {
  return std::string(
             "Metrics (each meter's carry the label meter and the meter's own labels):\n"
             "  tezora_voltage_volts{phase}              phase voltage, V\n"
             "  tezora_current_amperes{phase}            phase current, A\n"
             "  tezora_power_factor{phase}               phase power factor\n"
             "  tezora_energy_joules_total{count,tariff} energy registers, J (Wh x 3600), of\n"
             "                                           the three-tariff (count=\"3\") and\n"
             "                                           two-tariff (count=\"2\") counts; never\n"
             "                                           go down\n"
             "  tezora_up                                1 when the last poll connected and\n"
             "                                           read a group of values, else 0\n"
             "  tezora_read_duration_seconds             how long the last poll took\n"
             "  tezora_read_errors_total{stage}          failures by stage: connect,\n"
             "                                           connection, timeout, packet, reply\n"
             "  tezora_last_success_timestamp_seconds    start of the last poll that was up\n"
             "  tezora_missed_polls                      polls in a row that were not up\n"
             "  Values are the last ones read, without timestamps; a value a poll missed is\n"
             "  kept for ") +
         CountWord(MissedPollsToDrop - 1) + " more polls, and after " +
         CountWord(MissedPollsToDrop) +
         " its series disappears while\n"
         "  tezora_up 0 stays. /probe gives the meter families of its one reading\n"
         "  without the label meter and the schedule's figures: its failures are the\n"
         "  gauge tezora_read_errors{stage}, and there is no tezora_missed_polls.\n"
         "  The daemon's own: tezora_poll_meters, tezora_poll_reads_in_flight,\n"
         "  tezora_poll_lag_seconds (a histogram of how late readings start),\n"
         "  tezora_poll_build_info{version}, tezora_poll_start_time_seconds,\n"
         "  tezora_poll_history_write_errors_total and\n"
         "  tezora_poll_history_rows_dropped_total; with mqtt, also\n"
         "  tezora_poll_mqtt_connected (1 while connected to the broker),\n"
         "  tezora_poll_mqtt_messages_published_total (acknowledged by the broker) and\n"
         "  tezora_poll_mqtt_messages_dropped_total (readings dropped from the full\n"
         "  queue while the broker was away). Where meters share an address or a\n"
         "  serial device (a bus), tezora_poll_bus_pass_seconds{bus} is how long the\n"
         "  last pass over them took; a bus whose pass takes longer than its meters'\n"
         "  interval is logged.\n"
         "\n";
}

// MQTT, signals, the log, the export and report, exit statuses and examples.
std::string OtherHelp() {
  return "MQTT (with mqtt):\n"
         "  One connection for the fleet, QoS 1. <base>/status is online, or offline\n"
         "  (retained; also the broker's last will when the daemon dies);\n"
         "  <base>/<meter>/state one JSON object per scheduled reading (time, the values\n"
         "  published, error; a value held back from /metrics is left out, error says\n"
         "  why); <base>/<meter>/availability online or offline (retained) as\n"
         "  the meter answers or not. <meter> is the name with each character other\n"
         "  than A-Z, a-z, 0-9 and - written as _XX, its UTF-8 bytes in hexadecimal.\n"
         "  home_assistant announces each meter under its prefix, and again when\n"
         "  <prefix>/status says online, each meter's last state after it; a meter\n"
         "  removed by a reload is cleared. While the broker is away, polling goes on\n"
         "  and at most queue_limit readings wait. With an instance, the status is\n"
         "  <base>/status/<instance>, with its own last will, and each meter's entities\n"
         "  depend on the status of the daemon that reads it only. On connecting, the\n"
         "  daemon gathers the retained topics under its base and prefix for " +
         DurationText(DefaultMqttCleanUpWait) +
         "\n"
         "  and clears the discovery, availability and state of the meters it no longer\n"
         "  has: those whose discovery lists its status topic, and without an instance\n"
         "  also meter topics that no discovery lists. Those of another instance are\n"
         "  left alone; a topic of its own meters that another empties is sent again.\n"
         "\n"
         "Signals:\n"
         "  SIGHUP           read the configuration again, all or nothing (what cannot\n"
         "                   be taken is logged and the one in use kept; one during a\n"
         "                   reload makes one more after it); the tls files are read\n"
         "                   again at their paths; listen, http, history, mqtt and\n"
         "                   new tls paths wait for a restart\n"
         "  SIGTERM, SIGINT  stop: no reading starts, those under way end, and the\n"
         "                   history is written\n"
         "\n"
         "Log:\n"
         "  One line on stderr per start, reload, stop and change of a meter between up\n"
         "  and down, never a password or a hash.\n"
         "\n"
         "Export (tezora-poll export: a history's readings as tezora-read prints them):\n"
         "  --history FILE  the history file (required)\n"
         "  --csv, --json   CSV rows with a header, or JSON lines (one of the two)\n"
         "  --meter NAME    only the readings of that meter\n"
         "  --since T       only the readings from T on\n"
         "  --until T       only the readings before T\n"
         "  T is 2026-12-15T10:00:00Z, 2026-12-15, or a span back from now: -45s, -30m,\n"
         "  -1h, -7d. Readings come oldest first; tezora-poll export --help tells more.\n"
         "  Values are as read; the last CSV column held (JSON \"held\") says why values\n"
         "  were held back from /metrics and MQTT.\n"
         "  Its exit status: 0 printed, 64 bad usage, 66 the history cannot\n"
         "  be read, 74 the output could not be written.\n"
         "\n"
         "Energy report (tezora-poll report: the energy each meter used per period):\n"
         "  --history FILE     the history file (required)\n"
         "  --by PERIOD        hour, day, week (ISO, from Monday) or month (required)\n"
         "  --csv, --json, --table  CSV with a header, JSON lines or an aligned table\n"
         "  --meter NAME       only that meter\n"
         "  --since T, --until T  the periods that [T, T) touches, whole; T is RFC 3339\n"
         "                     or a date (2026-03-01) in the zone\n"
         "  --timezone ZONE    an IANA zone (default the machine's: TZ, /etc/localtime)\n"
         "  A row per meter and local period: start, end, hours (23 or 25 on the days\n"
         "  of a change of summer time), kWh of energy3_t1..t3, energy3_total,\n"
         "  energy2_t1..t2, complete, segments. Energy between readings across a\n"
         "  period's end is split in proportion to time; a period is complete when\n"
         "  readings at most " +
         DurationText(DefaultMaxGap) +
         " apart cover it; a register that goes down starts a\n"
         "  new segment. tezora-poll report --help tells more. Its exit status: 0\n"
         "  printed, 64 bad usage (a bad zone or T), 66 the history cannot be read,\n"
         "  74 the output could not be written.\n"
         "\n"
         "Exit status:\n"
         "  0   stopped by SIGTERM or SIGINT; with --check-config, the configuration is\n"
         "      good\n"
         "  64  bad usage or a bad configuration, told as FILE:LINE: KEY: why (a TLS\n"
         "      file that cannot be read included)\n"
         "  69  the HTTP endpoint cannot be opened: an address in use or not of this\n"
         "      machine, TLS files that hold no usable certificate and key\n"
         "  70  an internal error the daemon did not expect\n"
         "  74  the history cannot be opened, or another tezora-poll uses it (its lock\n"
         "      HISTORY.lock is held)\n"
         "\n"
         "Examples:\n"
         "  tezora-poll --config /etc/tezora/tezora-poll.yaml\n"
         "  tezora-poll --config poll.yaml --shard 0/2    the first of two daemons\n"
         "  tezora-poll --config poll.yaml --check-config\n"
         "  curl -s http://127.0.0.1:9464/metrics\n"
         "  curl -s 'http://127.0.0.1:9464/probe?target=192.168.0.10:4001&net=5'\n"
         "  curl -s -X POST http://127.0.0.1:9464/-/reload\n"
         "  tezora-poll export --history /var/lib/tezora-poll/history.sqlite --csv\n"
         "  tezora-poll report --history history.sqlite --by day --table\n";
}

}  // namespace

std::string PollHelpFooter() {
  return ConfigurationHelp() + PollingHelp() + HttpHelp() + MetricsHelp() + OtherHelp();
}

}  // namespace tezora
