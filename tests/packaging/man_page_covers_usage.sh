#!/usr/bin/env bash
# The man page names every option the usage text lists, the sources and every
# mode: help2man builds it from that text, and this catches a line it dropped.
# Usage: man_page_covers_usage.sh <program> <man page .1.gz>
set -euo pipefail
program=$1
page=$2
# Roff source to plain words: "\-" is a hyphen, "\fB" and friends change fonts.
text=$(gzip -dc "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g')
usage=$("$program" --help)
missing=0
while read -r option; do
  if ! grep -q -e "$option" <<<"$text"; then
    echo "man page lacks $option" >&2
    missing=1
  fi
done < <(grep -o -e '--[a-z][a-z-]*' <<<"$usage" | sort -u)
for word in "Sources: aileron, elevator, throttle, knob, rudder, zero" "Quick connect" \
  "$("$program" --version)"; do
  if ! grep -q -F -e "$word" <<<"$text"; then
    echo "man page lacks \"$word\"" >&2
    missing=1
  fi
done
[[ $missing -eq 0 ]] && echo "man page covers all $(grep -c -e '^  --' <<<"$usage") option lines"
exit $missing
