#!/usr/bin/env bash
# The systemd unit as the build writes it: service-unit-test.sh UNIT
# TEZORA_POLL SYSTEMD_ANALYZE. systemd takes it (with the built program in
# ExecStart, which it checks), and its exposure under `systemd-analyze
# security` stays at most 1.5, below the 1.6 of the unit before its
# hardening; a threshold, as the score moves between systemd versions.
# Prints "ok" when it does.
set -euo pipefail
unit=$1
poll=$2
analyze=$3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sed "s|^ExecStart=[^ ]*|ExecStart=$poll|" "$unit" >"$work/tezora-poll.service"
"$analyze" verify --man=no "$work/tezora-poll.service"
"$analyze" security --offline=true --threshold=15 --no-pager "$work/tezora-poll.service" |
  grep -v '^✓' || { echo "FAIL: the unit's exposure is above 1.5" >&2; exit 1; }
echo ok
