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
# The flavour: installed under a system prefix the program never updates itself; a standalone
# installation (with its marker) does.
[ "$("$dest/usr/bin/velqa" host app_flavor)" = '"package"' ] || fail "a system installation is not the package flavour"
cmake --install "$build" --prefix "$dest/opt/velqa" >"$dest/log" 2>&1 || fail "install failed: $(cat "$dest/log")"
[ -e "$dest/opt/velqa/.velqa-standalone" ] && fail "a plain install claims to be standalone"
cmake --install "$build" --prefix "$dest/opt/velqa" --component standalone >"$dest/log" 2>&1 || fail "standalone marker: $(cat "$dest/log")"
[ "$("$dest/opt/velqa/bin/velqa" host app_flavor)" = '"standalone"' ] || fail "a standalone installation is not the standalone flavour"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the entry is not a valid desktop entry"
fi
echo "ok"
