#!/usr/bin/env bash
# The Debian package as a user gets it: builds it (scripts/package.sh), checks its file list, its
# fields, lintian, the menu entry and the user unit, runs the extracted binary, then installs it
# with dpkg -i, uses it from the PATH and purges it again. Installing needs root (CI runs as root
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

if dpkg-query -W -f='${Status}' orvane-agent 2>/dev/null | grep -q 'installed'; then
  fail "orvane-agent is already installed here; this test installs and purges it, so remove it first"
fi

step "build"
deb=$(bash scripts/package.sh | tail -n 1)
[ -f "$deb" ] || fail "no package was built"
work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then $SUDO dpkg --purge orvane-agent >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "contents of $(basename "$deb")"
# Every file with its mode and owner; directories are all root-owned 0755.
expected_files="-rw-r--r-- root/root ./usr/lib/systemd/user/orvane-agent.service
-rw-r--r-- root/root ./usr/share/applications/ai.orvane.agent.desktop
-rw-r--r-- root/root ./usr/share/doc/orvane-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/orvane-agent/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/ai.orvane.agent.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/ai.orvane.agent.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/ai.orvane.agent.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/ai.orvane.agent.svg
-rw-r--r-- root/root ./usr/share/man/man1/orvane-agent.1.gz
-rwxr-xr-x root/root ./usr/bin/orvane-agent"
contents=$(dpkg-deb --contents "$deb")
actual_files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$contents" | LC_ALL=C sort)
if [ "$actual_files" != "$(LC_ALL=C sort <<<"$expected_files")" ]; then
  diff <(LC_ALL=C sort <<<"$expected_files") <(echo "$actual_files") >&2 || true
  fail "the package does not hold exactly the expected files (- expected, + found)"
fi
bad_dirs=$(awk '$1 ~ /^d/ && !($1 == "drwxr-xr-x" && $2 == "root/root") {print}' <<<"$contents")
[ -z "$bad_dirs" ] || fail "directories that are not root-owned 0755: $bad_dirs"

step "fields"
[ "$(dpkg-deb -f "$deb" Package)" = orvane-agent ] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "0.2.0~beta.1" ] || fail "version is $version"
dpkg --compare-versions "$version" lt 0.2.0 || fail "$version does not sort before 0.2.0"
[ "$(dpkg-deb -f "$deb" Recommends)" = "tesseract-ocr, tesseract-ocr-eng, poppler-utils" ] || fail "Recommends"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libsecret-1-0 libssl3; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib (computed by dpkg-shlibdeps): $depends"
done
for pkg in bubblewrap xdg-dbus-proxy; do
  grep -q "\b$pkg\b" <<<"$depends" || fail "Depends lacks $pkg (the web process's sandbox): $depends"
done

step "extracted binary"
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin/orvane-agent"
! readelf -S "$bin" | grep -q '\.symtab' || fail "the binary is not stripped"
[ "$("$bin" --version)" = "orvane-agent 0.2.0-beta.1" ] || fail "--version of the extracted binary"
"$bin" hardware | grep -q '^{"cpu_cores":' || fail "hardware of the extracted binary"
# The manual page is --help: every option and subcommand of --help appears in it.
man_text=$(MANWIDTH=200 man -l "$work/root/usr/share/man/man1/orvane-agent.1.gz" 2>/dev/null | col -b)
for word in $("$bin" --help | grep -oE '^  (--?[a-z][a-z-]*(,--[a-z-]+)?|[a-z]+) ' | tr -d ' '); do
  grep -qF -- "$word" <<<"$man_text" || fail "the manual page lacks $word of --help"
done

step "desktop-file-validate"
desktop-file-validate "$work/root/usr/share/applications/ai.orvane.agent.desktop" ||
  fail "the menu entry does not validate"

step "lintian"
# Warnings left in place are named and explained in README.md ("Packaging"); any other warning,
# and any error, fails.
allowed_warnings=""
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
echo "$lintian_out" >&2
errors=$(grep '^E: ' <<<"$lintian_out" || true)
[ -z "$errors" ] || fail "lintian errors"
while read -r line; do
  [ -n "$line" ] || continue
  tag=$(awk '{print $3}' <<<"$line")
  grep -qxF "$tag" <<<"$allowed_warnings" || fail "lintian warning not explained in README.md: $line"
done < <(grep '^W: ' <<<"$lintian_out" || true)

step "dpkg -i"
$SUDO dpkg -i "$deb" >&2
installed=1
[ "$(command -v orvane-agent)" = /usr/bin/orvane-agent ] || fail "orvane-agent is not on the PATH"
[ "$(orvane-agent --version)" = "orvane-agent 0.2.0-beta.1" ] || fail "--version from the PATH"
[ "$(man -w orvane-agent)" = /usr/share/man/man1/orvane-agent.1.gz ] || fail "man -w orvane-agent"
orvane-agent --no-such-option 2>/dev/null && fail "a usage error succeeded" || rc=$?
[ "$rc" = 2 ] || fail "a usage error exits $rc, not 2"

step "systemd-analyze verify"
# The user manager of the check needs a runtime folder; ExecStart and the man page are the installed ones.
verify_out=$(XDG_RUNTIME_DIR="$work" systemd-analyze verify --user /usr/lib/systemd/user/orvane-agent.service 2>&1) ||
  fail "systemd-analyze verify: $verify_out"
[ -z "$verify_out" ] || fail "systemd-analyze verify: $verify_out"

step "the installed agent refuses a token file that others can read"
mkdir -p "$work/home/.config/orvane-agent" "$work/creds"
printf 'token\n' >"$work/home/.config/orvane-agent/device-token"
chmod 644 "$work/home/.config/orvane-agent/device-token"
printf 'token\n' >"$work/creds/device-token"
chmod 400 "$work/creds/device-token"
rc=0
err=$(env -i PATH=/usr/bin:/bin HOME="$work/home" CREDENTIALS_DIRECTORY="$work/creds" \
  orvane-agent --headless 2>&1 </dev/null) || rc=$?
[ "$rc" = 78 ] || fail "a world-readable token file: exit $rc, not 78 ($err)"
grep -q "can be read by other users (mode 0644)" <<<"$err" || fail "no clear error: $err"

step "dpkg --purge"
$SUDO dpkg --purge orvane-agent >&2
installed=0
while read -r path; do
  [ ! -e "/${path#./}" ] || fail "left behind after purge: /${path#./}"
done < <(awk '$1 !~ /^d/ {print $6}' <<<"$contents")
for dir in /usr/share/doc/orvane-agent; do
  [ ! -e "$dir" ] || fail "left behind after purge: $dir"
done

echo "== package: all checks passed" >&2
