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

# port_bindable PORT: a server could bind PORT on 127.0.0.1 now.
port_bindable() {
  "$PEERS_PY" - "$PEERS_HOST" "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((sys.argv[1], int(sys.argv[2])))
except OSError:
    sys.exit(1)
finally:
    s.close()
EOF
}

check_port() {  # refuse a port that is not a number or is already taken
  [[ $1 =~ ^[0-9]+$ ]] && (($1 > 1024 && $1 < 65536)) || peer_die "bad port: $1"
  ! port_open "$1" 0.3 || peer_die "port $1 on $PEERS_HOST is already taken"
  # Nothing listens, yet the port may still be held by a closed connection of another program
  # that used it as its local port (TIME_WAIT, up to a minute): wait for it to come free.
  local i
  for ((i = 0; i < 70; i++)); do
    port_bindable "$1" && return 0
    ((i > 0)) || peer_log "port $1 is held by a closed connection; waiting for it to come free"
    sleep 1
  done
  peer_die "port $1 on $PEERS_HOST cannot be bound"
}

# The certificates of the TLS sessions: tests/tls/make-certs.sh makes the tests' own CA and
# the certificates signed by it once, in TLS_CERT_DIR (default $PEER_DIR/certs); the test
# clients trust ca.pem there, and nothing is trusted from outside.
tls_cert_dir() {
  local certs=${TLS_CERT_DIR:-$PEER_DIR/certs}
  [[ $certs =~ ^[A-Za-z0-9_./+-]+$ ]] || peer_die "TLS_CERT_DIR must be a plain path: $certs"
  bash "$PEERS_HOME/../tls/make-certs.sh" "$certs" >/dev/null 2>&1 ||
    peer_die "tests/tls/make-certs.sh $certs failed"
  (cd "$certs" && pwd -P)
}

# make_cert DIR: DIR/cert.pem and DIR/key.pem, the server certificate of the test CA (names
# localhost, 127.0.0.1 and ::1; PEER_TLS_CERT=NAME serves NAME.pem of make-certs.sh instead,
# e.g. expired or wrongname), and DIR/ca.pem, the CA that signed it.
make_cert() {
  local certs name=${PEER_TLS_CERT:-server}
  [[ $name =~ ^[a-z-]+$ ]] || peer_die "PEER_TLS_CERT must be a certificate name of make-certs.sh"
  certs=$(tls_cert_dir)
  [[ -r $certs/$name.pem && -r $certs/$name.key ]] || peer_die "no certificate $name in $certs"
  mkdir -p "$1"
  cp "$certs/$name.pem" "$1/cert.pem"
  cp "$certs/$name.key" "$1/key.pem"
  cp "$certs/ca.pem" "$1/ca.pem"
  # As root the servers' own users (Dovecot's login processes) read them from this folder.
  chmod 644 "$1/cert.pem" "$1/key.pem" "$1/ca.pem"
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

# pid_file_alive FILE WORD: prints the pid stored in FILE when that process is alive with WORD
# in its command line (each server script's running_pid).
pid_file_alive() {
  local pid
  pid=$(pid_from "$1")
  pid_alive "$pid" "$2" && printf '%s\n' "$pid"
}

# The start, stop and status commands of every server script; each script defines running_pid
# (its server's pid, if it runs), dir (its state folder, with the env file of a started server)
# and cmd_start before calling them.

# The start of a server that runs already: says so and shows its env file; false when none runs.
already_running() {
  local pid
  pid=$(running_pid) || return 1
  peer_log "already running (pid $pid)"
  cat "$dir/env"
}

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

# The command line of a server script: start (its arguments go to cmd_start; PEER_START_USAGE
# shows them), stop or status.
peer_main() {
  case ${1:-} in
    start) shift; cmd_start "$@" ;;
    stop) cmd_stop ;;
    status) cmd_status || exit 1 ;;
    *) echo "usage: $0 ${PEER_START_USAGE:-start} | stop | status" >&2; exit 2 ;;
  esac
}
