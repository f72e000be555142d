#!/usr/bin/env bash
# The two Debian packages as a user gets them: builds them (scripts/package.sh), checks their file
# lists, their fields, lintian, the menu entry and the user unit, runs the extracted binaries (the
# headless one links nothing of the desktop), then installs each with dpkg -i, uses it from the PATH
# and purges both again. Installing needs root (CI runs as root
# on a throwaway machine; elsewhere sudo is used).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
step() { echo "== package: $*" >&2; }
fail() {
  echo "package test FAILED: $*" >&2
  exit 1
}

for p in orvane-agent orvane-agent-headless; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    fail "$p is already installed here; this test installs and purges it, so remove it first"
  fi
done

step "build"
debs=$(bash scripts/package.sh)
headless_deb=$(grep '/orvane-agent-headless_[^/]*\.deb$' <<<"$debs" || true)
desktop_deb=$(grep '/orvane-agent_[^/]*\.deb$' <<<"$debs" || true)
[ -f "$headless_deb" ] || fail "no orvane-agent-headless package was built: $debs"
[ -f "$desktop_deb" ] || fail "no orvane-agent package was built: $debs"
work=$(mktemp -d)
installed=()
cleanup() {
  for p in "${installed[@]}"; do $SUDO dpkg --purge "$p" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# check_contents DEB EXPECTED: every file with its mode and owner; directories are all root-owned 0755.
check_contents() {
  local deb=$1 expected=$2 contents actual bad
  step "contents of $(basename "$deb")"
  contents=$(dpkg-deb --contents "$deb")
  actual=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$contents" | LC_ALL=C sort)
  if [ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]; then
    diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") >&2 || true
    fail "$(basename "$deb") does not hold exactly the expected files (- expected, + found)"
  fi
  bad=$(awk '$1 ~ /^d/ && !($1 == "drwxr-xr-x" && $2 == "root/root") {print}' <<<"$contents")
  [ -z "$bad" ] || fail "directories that are not root-owned 0755: $bad"
}

check_contents "$headless_deb" "-rw-r--r-- root/root ./usr/lib/systemd/user/orvane-agent.service
-rw-r--r-- root/root ./usr/share/doc/orvane-agent-headless/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/orvane-agent-headless/copyright
-rw-r--r-- root/root ./usr/share/man/man1/orvane-agent-headless.1.gz
-rwxr-xr-x root/root ./usr/bin/orvane-agent-headless"
check_contents "$desktop_deb" "-rw-r--r-- root/root ./usr/share/applications/ai.orvane.agent.desktop
-rw-r--r-- root/root ./usr/share/doc/orvane-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/orvane-agent/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/ai.orvane.agent.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/ai.orvane.agent.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/ai.orvane.agent.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/ai.orvane.agent.svg
-rw-r--r-- root/root ./usr/share/icons/hicolor/symbolic/apps/ai.orvane.agent-tray-symbolic.svg
-rw-r--r-- root/root ./usr/share/man/man1/orvane-agent.1.gz
-rwxr-xr-x root/root ./usr/bin/orvane-agent
-rwxr-xr-x root/root ./usr/lib/orvane-agent/orvane-agent-window"

step "fields"
version=$(dpkg-deb -f "$headless_deb" Version)
[ "$version" = "0.2.0~beta.1" ] || fail "version is $version"
dpkg --compare-versions "$version" lt 0.2.0 || fail "$version does not sort before 0.2.0"
[ "$(dpkg-deb -f "$desktop_deb" Version)" = "$version" ] || fail "the two packages differ in version"
[ "$(dpkg-deb -f "$headless_deb" Package)" = orvane-agent-headless ] || fail "headless package name"
[ "$(dpkg-deb -f "$desktop_deb" Package)" = orvane-agent ] || fail "desktop package name"
[ "$(dpkg-deb -f "$headless_deb" Recommends)" = "tesseract-ocr, tesseract-ocr-eng, poppler-utils, libsecret-1-0" ] ||
  fail "Recommends of the headless package: $(dpkg-deb -f "$headless_deb" Recommends)"
headless_depends=$(dpkg-deb -f "$headless_deb" Depends)
for lib in libc6 libstdc++6 libssl3; do
  grep -q "\b$lib\b" <<<"$headless_depends" || fail "the headless package's Depends lacks $lib: $headless_depends"
done
! grep -qE 'gtk|webkit|appindicator|libx11|soup' <<<"$headless_depends" ||
  fail "the headless package depends on the desktop stack: $headless_depends"
desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends)
# bubblewrap and xdg-dbus-proxy: the web process's sandbox.
for dep in "orvane-agent-headless (= $version)" libsecret-1-0 libgtk-3-0 libwebkit2gtk-4.1-0 bubblewrap xdg-dbus-proxy; do
  grep -qF "$dep" <<<"$desktop_depends" || fail "the desktop package's Depends lacks $dep: $desktop_depends"
done

step "extracted binaries"
dpkg-deb -x "$headless_deb" "$work/root"
dpkg-deb -x "$desktop_deb" "$work/root"
for agent in orvane-agent-headless orvane-agent; do
  bin="$work/root/usr/bin/$agent"
  ! readelf -S "$bin" | grep -q '\.symtab' || fail "$agent is not stripped"
  [ "$("$bin" --version)" = "$agent 0.2.0-beta.1" ] || fail "--version of the extracted $agent"
  "$bin" hardware | grep -q '^{"cpu_cores":' || fail "hardware of the extracted $agent"
  # The manual page is --help: every option and subcommand of --help appears in it.
  man_text=$(MANWIDTH=200 man -l "$work/root/usr/share/man/man1/$agent.1.gz" 2>/dev/null | col -b)
  for word in $("$bin" --help | grep -oE '^  (--?[a-z][a-z-]*(,--[a-z-]+)?|[a-z]+) ' | tr -d ' '); do
    grep -qF -- "$word" <<<"$man_text" || fail "the manual page of $agent lacks $word of --help"
  done
done
needed=$(readelf -d "$work/root/usr/bin/orvane-agent-headless" | grep NEEDED)
! grep -qiE 'gtk|gdk|webkit|javascriptcore|appindicator|libX|soup|secret|glib|gobject|gio' <<<"$needed" ||
  fail "orvane-agent-headless links a library of the desktop or the D-Bus stack: $needed"
# The desktop agent keeps the tray and the runtime; everything of WebKit is its window process's.
needed=$(readelf -d "$work/root/usr/bin/orvane-agent" | grep NEEDED)
! grep -qiE 'webkit|javascriptcore' <<<"$needed" ||
  fail "orvane-agent links WebKit or JavaScriptCore, which only its window process may: $needed"
window_bin="$work/root/usr/lib/orvane-agent/orvane-agent-window"
! readelf -S "$window_bin" | grep -q '\.symtab' || fail "orvane-agent-window is not stripped"
grep -qi webkit2gtk <<<"$(readelf -d "$window_bin" | grep NEEDED)" || fail "orvane-agent-window links no WebKit"
! grep -qi appindicator <<<"$(readelf -d "$window_bin" | grep NEEDED)" || fail "orvane-agent-window links the tray's AppIndicator"

step "desktop-file-validate"
desktop-file-validate "$work/root/usr/share/applications/ai.orvane.agent.desktop" ||
  fail "the menu entry does not validate"

step "lintian"
# Warnings left in place are named and explained in README.md ("Packaging"); any other warning,
# and any error, fails.
allowed_warnings=""
for deb in "$headless_deb" "$desktop_deb"; do
  lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
  echo "$lintian_out" >&2
  errors=$(grep '^E: ' <<<"$lintian_out" || true)
  [ -z "$errors" ] || fail "lintian errors in $(basename "$deb")"
  while read -r line; do
    [ -n "$line" ] || continue
    tag=$(awk '{print $3}' <<<"$line")
    grep -qxF "$tag" <<<"$allowed_warnings" || fail "lintian warning not explained in README.md: $line"
  done < <(grep '^W: ' <<<"$lintian_out" || true)
done

step "dpkg -i orvane-agent-headless"
$SUDO dpkg -i "$headless_deb" >&2
installed=(orvane-agent-headless)
[ "$(command -v orvane-agent-headless)" = /usr/bin/orvane-agent-headless ] || fail "not on the PATH"
[ "$(orvane-agent-headless --version)" = "orvane-agent-headless 0.2.0-beta.1" ] || fail "--version from the PATH"
[ "$(man -w orvane-agent-headless)" = /usr/share/man/man1/orvane-agent-headless.1.gz ] || fail "man -w"
orvane-agent-headless --no-such-option 2>/dev/null && fail "a usage error succeeded" || rc=$?
[ "$rc" = 2 ] || fail "a usage error exits $rc, not 2"

step "systemd-analyze verify"
# The user manager of the check needs a runtime folder; ExecStart and the man page are the installed ones.
verify_out=$(XDG_RUNTIME_DIR="$work" systemd-analyze verify --user /usr/lib/systemd/user/orvane-agent.service 2>&1) ||
  fail "systemd-analyze verify: $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify: $verify_out"

step "systemd-analyze security"
# The unit's sandbox as systemd rates it: 1.7 OK (README.md, "Headless service"); a change that
# weakens it fails here. The threshold is in tenths.
security_out=$(systemd-analyze security --offline=true --threshold=17 /usr/lib/systemd/user/orvane-agent.service 2>&1) ||
  fail "the unit's exposure level rose above 1.7: $(tail -n 1 <<<"$security_out")"

step "the installed agent refuses a token file that others can read"
mkdir -p "$work/home/.config/orvane-agent" "$work/creds"
printf 'token\n' >"$work/home/.config/orvane-agent/device-token"
chmod 644 "$work/home/.config/orvane-agent/device-token"
printf 'token\n' >"$work/creds/device-token"
chmod 400 "$work/creds/device-token"
rc=0
err=$(env -i PATH=/usr/bin:/bin HOME="$work/home" CREDENTIALS_DIRECTORY="$work/creds" \
  orvane-agent-headless 2>&1 </dev/null) || rc=$?
[ "$rc" = 78 ] || fail "a world-readable token file: exit $rc, not 78 ($err)"
grep -q "can be read by other users (mode 0644)" <<<"$err" || fail "no clear error: $err"

step "the installed agent refuses to run without a device token"
mkdir -p "$work/empty-home"
rc=0
err=$(env -i PATH=/usr/bin:/bin HOME="$work/empty-home" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
  orvane-agent-headless 2>&1 </dev/null) || rc=$?
[ "$rc" = 78 ] || fail "no device token: exit $rc, not 78 ($err)"
grep -q "No device token found" <<<"$err" || fail "no clear error without a token: $err"

step "dpkg -i orvane-agent"
$SUDO dpkg -i "$desktop_deb" >&2
installed=(orvane-agent orvane-agent-headless)
[ "$(command -v orvane-agent)" = /usr/bin/orvane-agent ] || fail "orvane-agent is not on the PATH"
[ "$(orvane-agent --version)" = "orvane-agent 0.2.0-beta.1" ] || fail "--version from the PATH"
[ "$(man -w orvane-agent)" = /usr/share/man/man1/orvane-agent.1.gz ] || fail "man -w orvane-agent"

step "dpkg --purge"
for p in orvane-agent orvane-agent-headless; do
  $SUDO dpkg --purge "$p" >&2
done
installed=()
for deb in "$headless_deb" "$desktop_deb"; do
  while read -r path; do
    [ ! -e "/${path#./}" ] || fail "left behind after purge: /${path#./}"
  done < <(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}')
done
for dir in /usr/share/doc/orvane-agent /usr/share/doc/orvane-agent-headless; do
  [ ! -e "$dir" ] || fail "left behind after purge: $dir"
done

echo "== package: all checks passed" >&2
