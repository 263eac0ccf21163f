#!/usr/bin/env bash
# The desktop launcher as a user meets it, in a temporary HOME with system folders of its own:
# scripts/install-desktop writes an entry that desktop-file-validate accepts and that xdg-mime names
# as the handler of marrowby: links over a system-wide default for another program; opening a link
# (xdg-open, gio open) starts the named program with exactly the link as its one argument; and
# scripts/uninstall-desktop leaves the home folder as it was. With a build folder, `cmake --install`
# does the same for the installed program.
# Usage: desktop_entry_test.sh REPO_ROOT [BUILD_DIR]
set -uo pipefail
repo="$(cd "$1" && pwd)"
build="${2:-}"
install_desktop="$repo/scripts/install-desktop"
uninstall_desktop="$repo/scripts/uninstall-desktop"

for tool in xdg-mime xdg-open gio desktop-file-validate; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "desktop test: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

work="$(mktemp -d /tmp/marrowby-desktop-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Nothing of the machine's own desktop may answer: no desktop environment, no session bus, system
# folders of our own, never a browser as xdg-open's last resort. xdg-open hands links to a handler
# only when it sees a display; nothing here connects to it.
export HOME="$work/home"
export XDG_DATA_DIRS="$work/system/share" XDG_CONFIG_DIRS="$work/system/config"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION \
  KDE_FULL_SESSION KDE_SESSION_VERSION GNOME_DESKTOP_SESSION_ID MATE_DESKTOP_SESSION_ID XDG_MENU_PREFIX
export DBUS_SESSION_BUS_ADDRESS="disabled:" BROWSER=false DISPLAY="${DISPLAY:-:0}"
export MARROWBY_TEST_RECORD="$work/launched"
mkdir -p "$HOME/.config" "$HOME/.local/share" "$XDG_DATA_DIRS/applications" "$XDG_CONFIG_DIRS"

# A stand-in program that records the path it was started as and its arguments, one per line.
make_program() {
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<'PROGRAM'
#!/usr/bin/env bash
{ printf '%s\n' "$0"; printf '%s\n' "$@"; } >"$MARROWBY_TEST_RECORD.tmp"
mv "$MARROWBY_TEST_RECORD.tmp" "$MARROWBY_TEST_RECORD"
PROGRAM
  chmod +x "$1"
}

# Another handler of the scheme, the system-wide default: whatever the user's registration does not
# cover falls through to it.
make_program "$work/system/bin/other-links"
cat >"$XDG_DATA_DIRS/applications/other-links.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Other Links
Exec=$work/system/bin/other-links %u
MimeType=x-scheme-handler/marrowby;
ENTRY
printf '[Default Applications]\nx-scheme-handler/marrowby=other-links.desktop\n' \
  >"$XDG_CONFIG_DIRS/mimeapps.list"

# The user's own associations, which every step must leave as they are.
printf '[Added Associations]\ntext/plain=org.example.Editor.desktop;\n' >"$HOME/.config/mimeapps.list"

entry="$HOME/.local/share/applications/com.marrowby.app.desktop"
# The icon's sizes as the repository has them (16x16 ... 256x256), and the scalable drawing.
icon_sizes=()
for dir in "$repo/desktop/icons"/*x*/; do icon_sizes+=("$(basename "$dir")"); done
[ ${#icon_sizes[@]} -ge 8 ] || { echo "desktop test: the icon's sizes are missing: ${icon_sizes[*]}" >&2; exit 1; }
icon_sizes+=(scalable)
icon_name() { if [ "$1" = scalable ]; then echo com.marrowby.app.svg; else echo com.marrowby.app.png; fi; }
# Every size of the icon is in the hicolor theme below DATA ($1), as the repository has it.
icons_installed() {
  local size file
  for size in "${icon_sizes[@]}"; do
    file="$1/icons/hicolor/$size/apps/$(icon_name "$size")"
    cmp -s "$file" "$repo/desktop/icons/$size/$(icon_name "$size")" || fail "icon $size not installed at $file" || return 1
  done
}
# None of them is left below DATA ($1).
icons_gone() {
  local size
  for size in "${icon_sizes[@]}"; do
    [ ! -e "$1/icons/hicolor/$size/apps/$(icon_name "$size")" ] || fail "icon $size stayed" || return 1
  done
}
link='marrowby://session/Physics/2024-03-01?at=90s&note=a%20b'

passed=0
failed=0
fail() {
  echo "  $*"
  return 1
}
check() {
  local name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
  fi
}

# Every path below HOME with its type and permissions, and every file's digest.
snapshot() {
  (cd "$HOME" && find . -printf '%y %m %p\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

default_handler() {
  xdg-mime query default x-scheme-handler/marrowby
}

# Opens the link with one opener and expects the program to have been started with it, alone.
expect_launch() {
  local opener="$1" program="$2"
  rm -f "$MARROWBY_TEST_RECORD"
  "$opener" "$link" >"$work/open.log" 2>&1 || fail "$opener failed: $(cat "$work/open.log")" || return 1
  # gio returns once the program is spawned; wait for its record (the bound is a last guard).
  for _ in $(seq 1 300); do
    [ -f "$MARROWBY_TEST_RECORD" ] && break
    sleep 0.1
  done
  local expected
  expected="$(printf '%s\n%s' "$program" "$link")"
  [ "$(cat "$MARROWBY_TEST_RECORD" 2>/dev/null)" = "$expected" ] ||
    fail "$opener started: $(cat "$MARROWBY_TEST_RECORD" 2>/dev/null || echo nothing); expected: $expected"
}

validate() {
  local out
  out="$(desktop-file-validate "$1" 2>&1)" || fail "desktop-file-validate: $out" || return 1
  [ -z "$out" ] || fail "desktop-file-validate warns: $out"
}

program="$work/bin/marrowby"
make_program "$program"
snapshot >"$work/before"

installs_and_opens_links() {
  "$install_desktop" "$program" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")" || return 1
  validate "$entry" || return 1
  grep -qx "Exec=$program %u" "$entry" || fail "Exec line: $(grep '^Exec=' "$entry")" || return 1
  grep -qx 'MimeType=x-scheme-handler/marrowby;' "$entry" || fail "no MimeType line" || return 1
  grep -qx 'Icon=com.marrowby.app' "$entry" || fail "no Icon line" || return 1
  icons_installed "$HOME/.local/share" || return 1
  for size in 16x16 32x32 48x48 64x64 128x128 256x256 scalable; do
    [[ " ${icon_sizes[*]} " == *" $size "* ]] || fail "no $size icon" || return 1
  done
  [ "$(default_handler)" = "com.marrowby.app.desktop" ] || fail "xdg-mime answers '$(default_handler)'" || return 1
  grep -qx 'text/plain=org.example.Editor.desktop;' "$HOME/.config/mimeapps.list" ||
    fail "the user's association is gone" || return 1
  expect_launch xdg-open "$program" && expect_launch "$work/gio-open" "$program"
}
printf '#!/bin/sh\nexec gio open "$@"\n' >"$work/gio-open"
chmod +x "$work/gio-open"
check "install-desktop registers an entry that opens marrowby: links" installs_and_opens_links

installs_again_to_the_same_files() {
  snapshot >"$work/once"
  "$install_desktop" "$program" >/dev/null 2>&1 || fail "second install failed" || return 1
  snapshot | diff "$work/once" - >"$work/diff" || fail "changed: $(cat "$work/diff")"
}
check "installing again writes the same files" installs_again_to_the_same_files

uninstalls_to_the_home_before() {
  "$uninstall_desktop" >"$work/uninstall.log" 2>&1 || fail "uninstall: $(cat "$work/uninstall.log")" || return 1
  snapshot | diff "$work/before" - >"$work/diff" || fail "left behind: $(cat "$work/diff")" || return 1
  [ "$(default_handler)" = "other-links.desktop" ] || fail "xdg-mime answers '$(default_handler)'" || return 1
  "$uninstall_desktop" >/dev/null 2>&1 || fail "a second uninstall failed"
}
check "uninstall-desktop leaves the home folder as it was before" uninstalls_to_the_home_before

# The entry format's quoting and string escapes, read back by GLib's launcher (xdg-open's own reader
# cuts the command at the first space, whatever the quoting).
odd_program="$work/Lecture Apps/\"done\" \$HOME's \\ \`notes\`/marrowby"
make_program "$odd_program"
quotes_a_path_with_reserved_characters() {
  "$install_desktop" "$odd_program" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")" || return 1
  validate "$entry" || return 1
  expect_launch "$work/gio-open" "$odd_program" || return 1
  "$uninstall_desktop" >/dev/null 2>&1 && snapshot | diff -q "$work/before" - >/dev/null ||
    fail "uninstall left something behind"
}
check "a program path with spaces, quotes, '\$', '\`' and '\\' is started as it is" \
  quotes_a_path_with_reserved_characters

keeps_the_users_later_choice() {
  "$install_desktop" "$program" >/dev/null 2>&1 || fail "install failed" || return 1
  xdg-mime default org.example.Browser.desktop x-scheme-handler/marrowby
  cp "$HOME/.config/mimeapps.list" "$work/chosen"
  "$uninstall_desktop" >/dev/null 2>&1 || fail "uninstall failed" || return 1
  cmp -s "$work/chosen" "$HOME/.config/mimeapps.list" || fail "mimeapps.list changed" || return 1
  [ ! -e "$entry" ] || fail "the entry stayed" || return 1
  icons_gone "$HOME/.local/share" || return 1

  # A default listing several programs loses only this entry, in the list's own form.
  local list="$HOME/.config/mimeapps.list" before after
  while read -r before after; do
    printf '[Default Applications]\nx-scheme-handler/marrowby=%s\ntext/html=b.desktop\n' "$before" >"$list"
    "$uninstall_desktop" >/dev/null 2>&1 || fail "uninstall failed" || return 1
    [ "$(cat "$list")" = "$(printf '[Default Applications]\nx-scheme-handler/marrowby=%s\ntext/html=b.desktop' "$after")" ] ||
      fail "$before left as: $(cat "$list")" || return 1
  done <<'CASES'
com.marrowby.app.desktop;other-links.desktop; other-links.desktop;
a.desktop;com.marrowby.app.desktop;other-links.desktop a.desktop;other-links.desktop
CASES
  printf '[Added Associations]\ntext/plain=org.example.Editor.desktop;\n' >"$list"
}
check "uninstalling keeps a default the user chose since and other programs of the list" \
  keeps_the_users_later_choice

refuses_a_missing_program() {
  local out
  if out="$("$install_desktop" "$work/nowhere/marrowby" 2>&1)"; then fail "installed: $out"; return 1; fi
  [[ "$out" == *"no program at $work/nowhere/marrowby"* ]] || fail "message: $out" || return 1
  snapshot | diff -q "$work/before" - >/dev/null || fail "something was written"
}
check "install-desktop refuses a program that is not there and writes nothing" refuses_a_missing_program

follows_xdg_data_home() {
  local data="$work/data"
  XDG_DATA_HOME="$data" "$install_desktop" "$program" >/dev/null 2>&1 || fail "install failed" || return 1
  [ -f "$data/applications/com.marrowby.app.desktop" ] || fail "no entry in \$XDG_DATA_HOME" || return 1
  [ "$(XDG_DATA_HOME="$data" default_handler)" = "com.marrowby.app.desktop" ] || fail "not registered" || return 1
  XDG_DATA_HOME="$data" "$uninstall_desktop" >/dev/null 2>&1 || fail "uninstall failed" || return 1
  [ ! -e "$data" ] || fail "left in \$XDG_DATA_HOME: $(cd "$data" && find .)" || return 1
  snapshot | diff -q "$work/before" - >/dev/null || fail "home changed"
}
check "the scripts write below \$XDG_DATA_HOME when it is set" follows_xdg_data_home

keeps_the_permissions_of_mimeapps_list() {
  local list="$HOME/.config/mimeapps.list"
  chmod 0600 "$list"
  snapshot >"$work/private"
  "$install_desktop" "$program" >/dev/null 2>&1 || fail "install failed" || return 1
  [ "$(stat -c %a "$list")" = 600 ] || fail "after install: mode $(stat -c %a "$list")" || return 1
  [ "$(default_handler)" = "com.marrowby.app.desktop" ] || fail "not registered" || return 1
  "$uninstall_desktop" >/dev/null 2>&1 || fail "uninstall failed" || return 1
  snapshot | diff "$work/private" - >"$work/diff" || fail "changed: $(cat "$work/diff")" || return 1
  chmod 0644 "$list"
}
check "an existing mimeapps.list keeps its permissions through install and uninstall" \
  keeps_the_permissions_of_mimeapps_list

# A home without ~/.config or ~/.local, and XDG folders that do not exist yet: what the install
# makes goes again, and nothing else.
removes_the_folders_it_made() {
  local bare="$work/bare" out
  mkdir -p "$bare"
  HOME="$bare" "$install_desktop" "$program" >"$work/install.log" 2>&1 ||
    fail "install: $(cat "$work/install.log")" || return 1
  validate "$bare/.local/share/applications/com.marrowby.app.desktop" || return 1
  [ -f "$bare/.config/mimeapps.list" ] || fail "not registered" || return 1
  # Installing again remembers what the first install made.
  HOME="$bare" "$install_desktop" "$program" >/dev/null 2>&1 || fail "second install failed" || return 1
  HOME="$bare" "$uninstall_desktop" >/dev/null 2>&1 || fail "uninstall failed" || return 1
  out="$(cd "$bare" && find . -mindepth 1)"
  [ -z "$out" ] || fail "left in the bare home: $out" || return 1

  local data="$work/xdg/data" config="$work/xdg/config"
  mkdir -p "$bare/.config/keep"  # the user's own folder, empty, stays
  HOME="$bare" XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$config" "$install_desktop" "$program" \
    >/dev/null 2>&1 || fail "install with XDG folders failed" || return 1
  [ -f "$config/mimeapps.list" ] && [ -f "$data/applications/com.marrowby.app.desktop" ] ||
    fail "not written to the XDG folders" || return 1
  HOME="$bare" XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$config" "$uninstall_desktop" \
    >/dev/null 2>&1 || fail "uninstall with XDG folders failed" || return 1
  [ ! -e "$work/xdg" ] || fail "left: $(cd "$work" && find xdg)" || return 1
  [ "$(cd "$bare" && find . -mindepth 1)" = "./.config
./.config/keep" ] || fail "the user's folders changed: $(cd "$bare" && find .)"
}
check "uninstall-desktop removes the folders the install made, and only those" \
  removes_the_folders_it_made

# Folders that were there before the install, empty, stay after the uninstall: each case names the
# folders below ~/.local/share that the home has before.
keeps_empty_folders_it_did_not_make() {
  local folders dir case_home
  while read -r folders; do
    case_home="$work/case-$RANDOM"
    mkdir -p "$case_home/.config" "$case_home/.local/share"
    for dir in $folders; do mkdir -p "$case_home/.local/share/$dir"; done
    local before
    before="$(cd "$case_home" && find . -printf '%y %m %p\n' | sort)"
    HOME="$case_home" "$install_desktop" "$program" >/dev/null 2>&1 || fail "install ($folders) failed" || return 1
    [ -f "$case_home/.local/share/applications/com.marrowby.app.desktop" ] || fail "no entry ($folders)" || return 1
    HOME="$case_home" "$uninstall_desktop" >/dev/null 2>&1 || fail "uninstall ($folders) failed" || return 1
    [ "$(cd "$case_home" && find . -printf '%y %m %p\n' | sort)" = "$before" ] ||
      fail "with $folders before, left: $(cd "$case_home" && find . | sort | tr '\n' ' ')" || return 1
    rm -rf "$case_home"
  done <<'CASES'
applications
icons
icons/hicolor
icons/hicolor/48x48/apps icons/hicolor/scalable
applications icons/hicolor/16x16 icons/hicolor/256x256/apps
CASES
}
check "uninstall-desktop keeps the empty folders that were there before the install" \
  keeps_empty_folders_it_did_not_make

if [ -n "$build" ]; then
  install_target_installs_the_launcher() {
    local prefix="$work/prefix"
    cmake --install "$build" --prefix "$prefix" >"$work/cmake.log" 2>&1 || fail "cmake --install: $(tail -5 "$work/cmake.log")" || return 1
    [ -x "$prefix/bin/marrowby" ] && [ -x "$prefix/bin/marrowby-mcp" ] && [ -x "$prefix/bin/marrowby-pdf-text" ] || fail "programs not installed" || return 1
    local installed="$prefix/share/applications/com.marrowby.app.desktop"
    grep -qx "Exec=$prefix/bin/marrowby %u" "$installed" || fail "Exec: $(grep '^Exec=' "$installed")" || return 1
    icons_installed "$prefix/share" || return 1
    [ "$(XDG_DATA_DIRS="$prefix/share:$XDG_DATA_DIRS" default_handler)" = "com.marrowby.app.desktop" ] ||
      fail "not registered" || return 1
    "$uninstall_desktop" --data-dir "$prefix/share" >/dev/null 2>&1 || fail "uninstall failed" || return 1
    [ ! -e "$installed" ] || fail "entry stayed" || return 1
    snapshot | diff -q "$work/before" - >/dev/null || fail "home changed"
  }
  check "the install target installs both programs and the launcher" install_target_installs_the_launcher

  install_target_stages_below_destdir() {
    DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/marrowby >"$work/cmake.log" 2>&1 ||
      fail "cmake --install: $(tail -5 "$work/cmake.log")" || return 1
    local staged="$work/stage/opt/marrowby/share/applications/com.marrowby.app.desktop"
    grep -qx "Exec=/opt/marrowby/bin/marrowby %u" "$staged" || fail "staged Exec: $(grep '^Exec=' "$staged" 2>&1)" || return 1
    [ -x "$work/stage/opt/marrowby/bin/marrowby-mcp" ] || fail "server not staged" || return 1
    snapshot | diff -q "$work/before" - >/dev/null || fail "staging registered something in the home"
  }
  check "with DESTDIR the install target stages the launcher and registers nothing" install_target_stages_below_destdir
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
