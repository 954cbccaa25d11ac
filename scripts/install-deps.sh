#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the
# server. Quiet and quick when everything is already there.
set -euo pipefail
pkgs=(build-essential cmake pkg-config git
      libgtest-dev libgmock-dev
      libssl-dev libpcre2-dev libtinyxml2-dev libexpat1-dev libsqlite3-dev
      libclamav-dev zlib1g-dev
      python3 python3-pytest python3-aiosmtpd python3-dnslib openssl curl swaks fetchmail isync mutt tmux
      sendxmpp python3-slixmpp
      dovecot-imapd dovecot-pop3d clang libclang-rt-14-dev
      libgtk-3-dev xvfb trayer xdotool imagemagick)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
