#!/usr/bin/env bash
# The launcher, the AppStream data and the icons of an installed tree
# (cmake --install into a temporary prefix): valid for desktop-file-validate
# and appstreamcli, and all under the one application id.
# Usage: test_installed_metadata.sh BUILD_DIR SOURCE_DIR APP_ID
set -euo pipefail
build=$1 source=$2 app_id=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$tmp/usr" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL: cmake --install failed"
  exit 1
fi
share="$tmp/usr/share"
desktop="$share/applications/$app_id.desktop"
metainfo="$share/metainfo/$app_id.metainfo.xml"

# Hints are advice; warnings and errors fail.
if ! report=$(desktop-file-validate "$desktop" 2>&1) || grep -Eq 'error|warning' <<<"$report"; then
  fail "desktop-file-validate: $report"
fi
if ! report=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
  fail "appstreamcli validate: $report"
fi
grep -Eq '^(W|E):' <<<"$report" && fail "appstreamcli validate: $report"

# One id throughout.
grep -qxF "Icon=$app_id" "$desktop" || fail "the launcher's Icon is not $app_id"
grep -qxF "Exec=korvane" "$desktop" || fail "the launcher does not start korvane"
grep -qF "<id>$app_id</id>" "$metainfo" || fail "the metainfo's id is not $app_id"
grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $app_id.desktop"
grep -qF "<icon type=\"stock\">$app_id</icon>" "$metainfo" || fail "the metainfo's icon is not $app_id"
grep -qE '<image type="source"[^>]*>https://[^<]*/docs/screenshots/main_window\.png</image>' "$metainfo" ||
  fail "the metainfo does not show the main window's screenshot"
grep -q 'xml:lang="pl"' "$metainfo" || fail "the metainfo has no Polish text"
cmp -s "$source/docs/screenshots/main_window.png" "$share/doc/korvane/screenshots/main_window.png" ||
  fail "the installed screenshot is not docs/screenshots/main_window.png"

# Each icon at the size its folder names (the PNG header's width and height).
for size in 48 128 256; do
  icon="$share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  if [ ! -f "$icon" ]; then
    fail "no $size px icon"
    continue
  fi
  read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$icon")
  width=$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))
  height=$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the $size px icon is ${width}x${height}"
done
cmp -s "$source/assets/logo.svg" "$share/icons/hicolor/scalable/apps/$app_id.svg" || fail "no scalable icon"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "installed launcher, AppStream data and icons valid under $app_id"
