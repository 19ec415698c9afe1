# shellcheck shell=bash
# Shared helpers for the peer scripts (sourced, not run).
#
# State of all peers lives under one folder, PEER_DIR. When it is not set, the first script
# makes one with mktemp and remembers it in $TMPDIR/mail-peers-<uid>.dir, so the scripts find
# each other later (and SMTP can deliver into Dovecot's maildirs).

PEERS_HOME=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PEERS_HOST=127.0.0.1
# PEER_HOST6 (e.g. ::1): an IPv6 address on which Dovecot and aiosmtpd listen as well, on the
# same ports. Empty (the default): IPv4 only.
PEERS_HOST6=${PEER_HOST6:-}
[[ -z $PEERS_HOST6 || $PEERS_HOST6 =~ ^[0-9A-Fa-f:]+$ ]] || { echo "PEER_HOST6 must be an IPv6 address" >&2; exit 1; }
PEERS_PY=/usr/bin/python3      # Debian's interpreter: python3-aiosmtpd is installed for it

# A command that fails unexpectedly ends the script (set -e); say where, instead of silently.
set -E
trap 'printf "%s: failed at line %s (status %s)\n" "${PEER_NAME:-peers}" "$LINENO" "$?" >&2' ERR

peer_log() { printf '%s: %s\n' "${PEER_NAME:-peers}" "$*"; }
peer_die() { printf '%s: %s\n' "${PEER_NAME:-peers}" "$*" >&2; exit 1; }

# Sets and exports PEER_DIR (creating it when needed).
peer_dir_init() {
  local tmp=${TMPDIR:-/tmp} memo
  memo=$tmp/mail-peers-$(id -u).dir
  if [[ -z ${PEER_DIR:-} ]]; then
    PEER_DIR=
    if [[ -r $memo ]]; then
      PEER_DIR=$(head -n1 "$memo")
      [[ -d $PEER_DIR ]] || PEER_DIR=
    fi
    if [[ -z $PEER_DIR ]]; then
      PEER_DIR=$(mktemp -d "$tmp/mail-peers.XXXXXXXX")
      printf '%s\n' "$PEER_DIR" >"$memo"
    fi
  fi
  mkdir -p "$PEER_DIR"
  PEER_DIR=$(cd "$PEER_DIR" && pwd -P)
  # Paths go unquoted into Dovecot's config and into env files; Dovecot's unix sockets break
  # on paths over ~100 bytes.
  [[ $PEER_DIR =~ ^[A-Za-z0-9_./+-]+$ ]] || peer_die "PEER_DIR must be a plain path: $PEER_DIR"
  ((${#PEER_DIR} <= 60)) || peer_die "PEER_DIR is too long for Dovecot's sockets: $PEER_DIR"
  # As root the POP3 processes run as MAIL_USER and must reach their maildirs.
  [[ $(id -u) -ne 0 ]] || chmod 755 "$PEER_DIR"
  export PEER_DIR
}

# pid_alive PID WORD: the process exists and WORD occurs in its command line (so a pid file
# left behind by a killed server does not match some unrelated later process).
pid_alive() {
  local pid=$1 word=$2 cmd
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  [[ $cmd == *"$word"* ]]
}

# pid_from FILE: prints the pid stored in FILE (nothing when absent).
pid_from() { [[ -r $1 ]] && head -n1 "$1" | tr -dc '0-9' || true; }

# proc_field PID N: field N (3 = state, 4 = ppid, 22 = start time) of /proc/PID/stat.
proc_field() {
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  line=${line##*) }              # skip "pid (command name)"; the name may hold spaces
  local fields
  read -r -a fields <<<"$line"
  printf '%s\n' "${fields[$(($2 - 3))]}"
}

# Children of PID, then their children, as "pid:starttime" words (the start time tells a
# process from a later one that got the same pid).
pid_descendants() {
  # cat fails for processes that end during the scan; that must not stop the caller.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    { pid = $1; line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
      parent[pid] = f[2]; start[pid] = f[20]; order[++n] = pid }
    END {
      want[root] = 1
      do {
        added = 0
        for (i = 1; i <= n; i++) {
          p = order[i]
          if (!(p in want) && (parent[p] in want)) { want[p] = 1; added = 1; print p ":" start[p] }
        }
      } while (added)
    }'
}

# pid_running PID [STARTTIME]: alive, not a zombie waiting to be reaped, and (when given)
# still the process that started at STARTTIME.
pid_running() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(proc_field "$1" 3) || return 1
  [[ $state != Z ]] || return 1
  [[ -z ${2:-} || $(proc_field "$1" 22) == "$2" ]]
}

# stop_pid PID: TERM, wait, KILL if needed; then the same for every process it had started,
# each by its own pid.
stop_pid() {
  local pid=$1 kids k i
  kids=$(pid_descendants "$pid" || true)
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    pid_running "$pid" || break
    sleep 0.1
  done
  if pid_running "$pid"; then
    peer_log "pid $pid ignored TERM, killing"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  for k in $kids; do
    for ((i = 0; i < 30; i++)); do
      pid_running "${k%:*}" "${k#*:}" || break
      sleep 0.1
    done
    ! pid_running "${k%:*}" "${k#*:}" || kill -KILL "${k%:*}" 2>/dev/null || true
  done
  # Reap a direct child (only when this shell started it).
  wait "$pid" 2>/dev/null || true
}

# port_open PORT [TIMEOUT_S]: something on 127.0.0.1 accepts a TCP connection.
port_open() {
  "$PEERS_PY" - "$PEERS_HOST" "$1" "${2:-0.5}" <<'EOF'
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3])).close()
except OSError:
    sys.exit(1)
EOF
}

# wait_port PORT PID SECONDS: wait until PORT accepts while PID lives.
wait_port() {
  local port=$1 pid=$2 i
  for ((i = 0; i < ${3:-10} * 10; i++)); do
    port_open "$port" 0.2 && return 0
    [[ -z $pid ]] || kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# await_server CHILD PORT LOG NAME: waits for a server just started in the background as CHILD
# to write its pid file (running_pid) and accept on PORT; sets STARTED_PID. One that does not
# come up is stopped, the tail of LOG shown, and the script fails.
await_server() {
  local child=$1 port=$2 log=$3 name=$4 pid='' i
  for ((i = 0; i < 100; i++)); do
    pid=$(running_pid || true)
    [[ -z $pid ]] || break
    kill -0 "$child" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $pid ]] || ! wait_port "$port" "$pid" 10; then
    tail -n 20 "$log" >&2 || true
    [[ -z $pid ]] || stop_pid "$pid"
    kill -0 "$child" 2>/dev/null && stop_pid "$child"
    peer_die "$name did not start"
  fi
  STARTED_PID=$pid
}

check_port() {  # refuse a port that is not a number or is already taken
  [[ $1 =~ ^[0-9]+$ ]] && (($1 > 1024 && $1 < 65536)) || peer_die "bad port: $1"
  ! port_open "$1" 0.3 || peer_die "port $1 on $PEERS_HOST is already taken"
}

# make_cert DIR: fresh self-signed RSA certificate for localhost / 127.0.0.1.
make_cert() {
  mkdir -p "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj /CN=localhost \
    -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
    -keyout "$1/key.pem" -out "$1/cert.pem" >/dev/null 2>&1 || peer_die "openssl failed"
  chmod 644 "$1/cert.pem" "$1/key.pem"
}

# write_env FILE NAME=VALUE...: shell assignments, one a line (values are plain paths/numbers).
write_env() {
  local file=$1 kv
  shift
  : >"$file.tmp"
  for kv in "$@"; do printf '%s\n' "$kv" >>"$file.tmp"; done
  mv -f "$file.tmp" "$file"
}

# The test accounts: "user<TAB>password" lines.
PEERS_ACCOUNTS=$PEERS_HOME/accounts.tsv
# OAuth access tokens of the test accounts (user TAB token), taken by smtp-server's XOAUTH2.
PEERS_TOKENS=$PEERS_HOME/tokens.tsv

# The stop and status commands of every server script; each script defines running_pid
# (its server's pid, if it runs) and dir (its state folder) before calling them.
cmd_stop() {
  local pid
  pid=$(running_pid || true)
  if [[ -z $pid ]]; then
    peer_log "not running"
    return 0
  fi
  stop_pid "$pid"
  peer_log "stopped (pid $pid)"
}

cmd_status() {
  local pid
  if pid=$(running_pid); then
    peer_log "running (pid $pid) in $dir"
  else
    peer_log "not running"
    return 1
  fi
}
