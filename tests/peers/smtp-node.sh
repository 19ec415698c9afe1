#!/usr/bin/env bash
# A Nodemailer smtp-server SMTP server on 127.0.0.1 for the tests (node/smtp_peer.js).
#
#   smtp-node.sh start | stop | status
#
# Env: PEER_DIR, NODE_SMTP_PORT (21026), NODE_SMTPS_PORT (21466), NODE_SMTP_AUTH = optional
#      (default) | required | off, NODE_SMTP_TLS=1 (STARTTLS + implicit TLS on
#      NODE_SMTPS_PORT, the server certificate of the test CA: see make_cert in lib.sh), NODE_SMTP_DELIVER=1 (also deliver into the
#      Dovecot maildirs: start pop3-dovecot.sh first).
# smtp-server comes from tests/peers/node/node_modules (scripts/install-deps.sh runs npm ci).
set -euo pipefail
PEER_NAME=smtp-node
# shellcheck source=tests/peers/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

peer_dir_init
dir=$PEER_DIR/node-smtp
pidfile=$dir/pid
script=$PEERS_HOME/node/smtp_peer.js

running_pid() { pid_file_alive "$pidfile" "$dir/config.json"; }

json_str() {  # a JSON string for a plain path or word
  printf '"%s"' "$1"
}

cmd_start() {
  already_running && return 0
  local port=${NODE_SMTP_PORT:-21026} sport=${NODE_SMTPS_PORT:-21466} auth=${NODE_SMTP_AUTH:-optional}
  local tls=${NODE_SMTP_TLS:-0} deliver=${NODE_SMTP_DELIVER:-0}
  [[ $auth =~ ^(optional|required|off)$ ]] || peer_die "NODE_SMTP_AUTH must be optional, required or off"
  check_port "$port"
  [[ $tls != 1 ]] || check_port "$sport"
  command -v node >/dev/null || peer_die "node not found (run scripts/install-deps.sh)"

  # node_modules beside the script, or the cache folder install-deps.sh uses for a read-only tree.
  local modules=$PEERS_HOME/node/node_modules
  if [[ ! -d $modules/smtp-server ]]; then
    modules=${XDG_CACHE_HOME:-$HOME/.cache}/zovml-peers-node/node_modules
    [[ -d $modules/smtp-server ]] || peer_die "smtp-server not installed (run scripts/install-deps.sh)"
  fi

  local mail_root=$PEER_DIR/dovecot/mail
  if [[ $deliver == 1 && ! -d $mail_root ]]; then
    peer_die "NODE_SMTP_DELIVER=1 needs Dovecot's maildirs in $mail_root (start pop3-dovecot.sh first)"
  fi

  rm -rf "$dir"
  mkdir -p "$dir"/{spool,logs}
  local cert=null key=null
  if [[ $tls == 1 ]]; then
    make_cert "$dir/tls"
    cert=$(json_str "$dir/tls/cert.pem")
    key=$(json_str "$dir/tls/key.pem")
  fi
  local deliver_json=null
  [[ $deliver != 1 ]] || deliver_json=$(json_str "$mail_root")
  cat >"$dir/config.json" <<EOF
{
  "host": "$PEERS_HOST",
  "port": $port,
  "smtps_port": $([[ $tls == 1 ]] && echo "$sport" || echo null),
  "auth": "$auth",
  "cert": $cert,
  "key": $key,
  "deliver": $deliver_json,
  "spool": $(json_str "$dir/spool"),
  "accounts": $(json_str "$PEERS_ACCOUNTS"),
  "tokens": $(json_str "$PEERS_TOKENS"),
  "log": $(json_str "$dir/logs/server.log"),
  "pid_file": $(json_str "$pidfile")
}
EOF

  NODE_PATH=$modules setsid node "$script" "$dir/config.json" </dev/null >>"$dir/logs/server.log" 2>&1 &
  local child=$! pid
  await_server "$child" "$port" "$dir/logs/server.log" "smtp-server"
  pid=$STARTED_PID

  local vars=("PEER_DIR=$PEER_DIR" "NODE_SMTP_DIR=$dir" "NODE_SMTP_PID=$pid" "NODE_SMTP_PORT=$port")
  [[ $tls != 1 ]] || vars+=("NODE_SMTPS_PORT=$sport" "NODE_SMTP_CERT=$dir/tls/cert.pem" "NODE_SMTP_CA=$dir/tls/ca.pem")
  vars+=("NODE_SMTP_AUTH=$auth" "NODE_SMTP_DELIVER=$deliver" "NODE_SMTP_SPOOL=$dir/spool"
         "NODE_SMTP_LOG=$dir/logs/server.log")
  write_env "$dir/env" "${vars[@]}"
  peer_log "started (pid $pid)"
  cat "$dir/env"
}

peer_main "$@"
