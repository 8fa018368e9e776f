#!/usr/bin/env bash
# `cmake --install` puts the program, its menu entry and its icons in the XDG places, and the
# entry opens files with the program. Usage: install_test.sh BUILD_DIR
set -u
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cmake --install "$build" --prefix "$dest/usr" >"$dest/log" 2>&1 || fail "install failed: $(cat "$dest/log")"
for f in bin/velqa bin/velqa-tv share/applications/velqa.desktop share/icons/hicolor/64x64/apps/velqa.png \
  share/icons/hicolor/256x256/apps/velqa.png; do
  [ -s "$dest/usr/$f" ] || fail "not installed: $f"
done
entry="$dest/usr/share/applications/velqa.desktop"
grep -qx "Exec=velqa %F" "$entry" || fail "the entry does not open files with velqa"
grep -qx "Icon=velqa" "$entry" || fail "the entry does not name the installed icon"
grep -q "^MimeType=.*audio/flac" "$entry" || fail "the entry claims no audio types"
"$dest/usr/bin/velqa" --version >/dev/null || fail "the installed program does not run"
"$dest/usr/bin/velqa-tv" --help >/dev/null || fail "the installed TV receiver does not run"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the entry is not a valid desktop entry"
fi
echo "ok"
