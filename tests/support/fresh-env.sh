#!/usr/bin/env bash
# Runs one test program with a fresh home: HOME, the XDG folders, LOCALAPPDATA, APPDATA and TMPDIR
# all point into a new folder that is removed afterwards, so no test touches the real home.
set -u
root=$(mktemp -d "${TMPDIR:-/tmp}/halvane-test.XXXXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home/.local/share" "$root/home/.config" "$root/home/.cache" "$root/home/.local/state" \
         "$root/runtime" "$root/tmp"
chmod 700 "$root/runtime" "$root/tmp"
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$root/runtime"
export LOCALAPPDATA="$XDG_DATA_HOME"
export APPDATA="$XDG_CONFIG_HOME"
export TMPDIR="$root/tmp"
export QT_QPA_PLATFORM=offscreen
# One device thread per test, so that parallel test runs do not oversubscribe the machine.
export HALVANE_CPU_DEVICE_THREADS=1
unset DISPLAY WAYLAND_DISPLAY
# No proxy of the machine's reaches a test: tests that want one set it themselves.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
"$@"
exit $?
