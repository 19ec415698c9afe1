#!/usr/bin/env bash
# An aiosmtpd SMTP server on 127.0.0.1 (and PEER_HOST6 when set) for the tests (aiosmtpd_peer.py on Debian's python3).
#
#   smtp-aiosmtpd.sh start | stop | status
#
# Env: PEER_DIR, SMTP_PORT (21025), SMTPS_PORT (21465), SMTP_AUTH = optional (default) |
#      required | off, SMTP_TLS=1 (STARTTLS + implicit TLS on SMTPS_PORT, the server
#      certificate of the test CA: see make_cert in lib.sh), SMTP_REQUIRE_STARTTLS=1 (with SMTP_TLS=1), SMTP_DELIVER=1 (also deliver into
#      the Dovecot maildirs: start pop3-dovecot.sh first), SMTP_SMTPUTF8=0.
set -euo pipefail
PEER_NAME=smtp-aiosmtpd
# shellcheck source=tests/peers/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

peer_dir_init
dir=$PEER_DIR/aiosmtpd
pidfile=$dir/pid
script=$PEERS_HOME/aiosmtpd_peer.py

running_pid() { pid_file_alive "$pidfile" "$dir/spool"; }

cmd_start() {
  already_running && return 0
  local port=${SMTP_PORT:-21025} sport=${SMTPS_PORT:-21465} auth=${SMTP_AUTH:-optional}
  local tls=${SMTP_TLS:-0} deliver=${SMTP_DELIVER:-0}
  [[ $auth =~ ^(optional|required|off)$ ]] || peer_die "SMTP_AUTH must be optional, required or off"
  check_port "$port"
  [[ $tls != 1 ]] || check_port "$sport"
  "$PEERS_PY" -c 'import aiosmtpd' 2>/dev/null || peer_die "aiosmtpd missing for $PEERS_PY (run scripts/install-deps.sh)"

  local mail_root=$PEER_DIR/dovecot/mail
  if [[ $deliver == 1 && ! -d $mail_root ]]; then
    peer_die "SMTP_DELIVER=1 needs Dovecot's maildirs in $mail_root (start pop3-dovecot.sh first)"
  fi

  rm -rf "$dir"
  mkdir -p "$dir"/{spool,logs}
  local args=(--host "$PEERS_HOST${PEERS_HOST6:+,$PEERS_HOST6}" --port "$port" --auth "$auth" --spool "$dir/spool" --accounts "$PEERS_ACCOUNTS"
              --pid-file "$pidfile")
  if [[ $tls == 1 ]]; then
    make_cert "$dir/tls"
    args+=(--smtps-port "$sport" --cert "$dir/tls/cert.pem" --key "$dir/tls/key.pem")
    [[ ${SMTP_REQUIRE_STARTTLS:-0} != 1 ]] || args+=(--require-starttls)
  fi
  [[ ${SMTP_SMTPUTF8:-1} != 0 ]] || args+=(--no-smtputf8)
  [[ $deliver != 1 ]] || args+=(--deliver "$mail_root")

  # setsid: the server leaves the caller's process group (no stray signals from a terminal).
  setsid "$PEERS_PY" "$script" "${args[@]}" </dev/null >>"$dir/logs/server.log" 2>&1 &
  local child=$! pid
  await_server "$child" "$port" "$dir/logs/server.log" "aiosmtpd"
  pid=$STARTED_PID

  local vars=("PEER_DIR=$PEER_DIR" "AIOSMTPD_DIR=$dir" "AIOSMTPD_PID=$pid" "SMTP_PORT=$port")
  [[ $tls != 1 ]] || vars+=("SMTPS_PORT=$sport" "SMTP_CERT=$dir/tls/cert.pem" "SMTP_CA=$dir/tls/ca.pem")
  vars+=("SMTP_AUTH=$auth" "SMTP_DELIVER=$deliver" "SMTP_SPOOL=$dir/spool"
         "SMTP_LOG=$dir/logs/server.log")
  write_env "$dir/env" "${vars[@]}"
  peer_log "started (pid $pid)"
  cat "$dir/env"
}

peer_main "$@"
