#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12: the tool chain, GoogleTest, OpenSSL 3
# (libssl-dev; also libcrypto for SCRAM-SHA-256) with the system trust store (ca-certificates),
# Postfix unconfigured, and the
# real mail servers the tests talk to on 127.0.0.1 (Dovecot POP3, aiosmtpd, Node's smtp-server).
#
# Idempotent: when every package is already there it does not touch apt at all, and the npm
# step is skipped while node_modules matches package-lock.json. The packages' own system
# services are kept from starting (policy-rc.d answers 101 during the install) and disabled;
# the tests start private instances of their own under tests/peers/.
#
# Needs root only when a Debian package is missing.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
node_dir=$repo/tests/peers/node

say() { printf 'install-deps: %s\n' "$*"; }

packages=(build-essential cmake ninja-build libgtest-dev googletest python3
          libssl-dev ca-certificates
          dovecot-core dovecot-pop3d python3-aiosmtpd openssl ripmime postfix
          clang libclang-rt-14-dev
          python3-venv python3-setuptools python3-wheel python3-setuptools-whl python3-wheel-whl mypy
          dpkg-dev pkg-config man-db gzip curl)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$p")
done
# Node.js may come from another Debian-format source that already bundles npm; installing
# Debian's npm next to such a nodejs would conflict, so both are asked for only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

policy=/usr/sbin/policy-rc.d
policy_saved=
restore_policy() {
  if [[ -n $policy_saved ]]; then
    mv -f "$policy_saved" "$policy"
  elif [[ -e $policy.zov-installed ]]; then
    rm -f "$policy" "$policy.zov-installed"
  fi
}

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    say "missing Debian packages: ${missing[*]}"
    say "run this script as root to install them"
    exit 1
  fi
  say "installing: ${missing[*]}"
  # No daemon may start while packages are unpacked: the tests run their own instances.
  if [[ -e $policy ]]; then
    policy_saved=$(mktemp "$policy.saved.XXXXXX")
    cp -p "$policy" "$policy_saved"
  else
    : >"$policy.zov-installed"
  fi
  trap restore_policy EXIT
  printf '#!/bin/sh\n# Keep package services from starting during install-deps.sh.\nexit 101\n' >"$policy"
  chmod 755 "$policy"

  export DEBIAN_FRONTEND=noninteractive
  # Postfix unconfigured: the tests run a private instance (tests/peers/smtp-postfix.sh).
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  apt-get update -q
  apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
  restore_policy
  trap - EXIT
else
  say "all Debian packages present"
fi

# The system Dovecot must neither run nor start at boot: the tests use a private instance on
# high ports. Stopped by the PID in its own pid file.
if [[ $(id -u) -eq 0 && -e /lib/systemd/system/dovecot.service ]]; then
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
  elif command -v update-rc.d >/dev/null 2>&1 && [[ -e /etc/init.d/dovecot ]]; then
    update-rc.d dovecot disable >/dev/null 2>&1 || true
  fi
fi
if [[ -r /run/dovecot/master.pid ]]; then
  syspid=$(cat /run/dovecot/master.pid 2>/dev/null || true)
  if [[ $syspid =~ ^[0-9]+$ ]] && kill -0 "$syspid" 2>/dev/null &&
     grep -q dovecot "/proc/$syspid/cmdline" 2>/dev/null; then
    say "stopping the system Dovecot (pid $syspid)"
    kill "$syspid" || true
  fi
fi

# smtp-server from npm, pinned by the committed package-lock.json.
lock_matches() {  # $1: folder holding node_modules and package-lock.json
  node -e '
    const fs = require("fs"), path = require("path");
    const dir = process.argv[1];
    const lock = JSON.parse(fs.readFileSync(path.join(dir, "package-lock.json"), "utf8"));
    for (const [key, want] of Object.entries(lock.packages || {})) {
      if (!key) continue;
      let have;
      try { have = JSON.parse(fs.readFileSync(path.join(dir, key, "package.json"), "utf8")); }
      catch (e) { process.exit(1); }
      if (have.version !== want.version) process.exit(1);
    }
  ' "$1" 2>/dev/null
}

# The same for the mail readers that the tests read the library's messages back with
# (mailparser, tests/readers): $1 the folder, $2 the cache folder of a read-only checkout.
npm_install() {
  local dir=$1 target=$1
  if [[ ! -w $dir ]]; then
    # A read-only checkout: install into a cache folder that the users also look in.
    target=${XDG_CACHE_HOME:-$HOME/.cache}/$2
    mkdir -p "$target"
    cp "$dir/package.json" "$dir/package-lock.json" "$target/"
  fi
  if lock_matches "$target"; then
    say "node_modules up to date in $target"
  else
    say "npm ci in $target"
    (cd "$target" && npm ci --no-audit --no-fund --loglevel=error)
    lock_matches "$target" || { say "node_modules does not match package-lock.json in $target"; exit 1; }
  fi
}
npm_install "$node_dir" zovml-peers-node
npm_install "$repo/tests/readers" zovml-readers-node

# The aiosmtpd peer must run on Debian's interpreter, where python3-aiosmtpd lives.
/usr/bin/python3 -c 'import aiosmtpd' || { say "aiosmtpd not importable by /usr/bin/python3"; exit 1; }
say "done"
