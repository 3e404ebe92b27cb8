#!/usr/bin/env bash
# The systemd unit as the build writes it: service-unit-test.sh UNIT
# TEZORA_POLL SYSTEMD_ANALYZE DROP_IN. systemd takes it (with the built program in
# ExecStart, which it checks), and its exposure under `systemd-analyze
# security` stays at most 1.5, below the 1.6 of the unit before its
# hardening; a threshold, as the score moves between systemd versions.
# The drop-in for serial adapters (DROP_IN) is taken with it. Prints "ok"
# when it does.
set -euo pipefail
unit=$1
poll=$2
analyze=$3
drop_in=$4
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir "$work/serial"
sed "s|^ExecStart=[^ ]*|ExecStart=$poll|" "$unit" >"$work/tezora-poll.service"
"$analyze" verify --man=no "$work/tezora-poll.service"
"$analyze" security --offline=true --threshold=15 --no-pager "$work/tezora-poll.service" |
  grep -v '^✓' || { echo "FAIL: the unit's exposure is above 1.5" >&2; exit 1; }
# A drop-in's section adds to the unit's, as a second section in one file
# does. systemd only warns of a setting it cannot take, so any word fails.
cat "$work/tezora-poll.service" "$drop_in" >"$work/serial/tezora-poll.service"
said="$("$analyze" verify --man=no "$work/serial/tezora-poll.service" 2>&1)"
[ -z "$said" ] || { echo "FAIL: the drop-in for serial adapters: $said" >&2; exit 1; }
echo ok
