#!/usr/bin/env bash
# Starts or stops all test peers together, on 127.0.0.1:
#   Dovecot POP3 (first), then aiosmtpd and smtp-server, both delivering into Dovecot's
#   maildirs, so SMTP -> POP3 round trips work.
#
#   peers.sh up | down | status
#
# `up` waits until every server greets, then writes $PEER_DIR/peers.env (NAME=value lines,
# read by the tests and exported by scripts/test.sh):
#   ZOV_PEER_DIR ZOV_PEER_HOST ZOV_POP3_PORT ZOV_SMTP_AIO_PORT ZOV_SMTP_NODE_PORT
#   ZOV_PEER_HOST6 (PEER_HOST6: Dovecot and aiosmtpd listen there too; empty when not set)
#   ZOV_MAILDIR_ROOT (holds <user>/Maildir) ZOV_AIO_SPOOL ZOV_NODE_SPOOL
#   ZOV_DELIVER (deliver.sh USER FILE|-) ZOV_PEER_ACCOUNTS (accounts.tsv: user TAB password)
#   ZOV_PEER_TOKENS (tokens.tsv: user TAB OAuth token, taken by smtp-server's XOAUTH2)
#   ZOV_SMTP_POSTFIX_PORT ZOV_POSTFIX_LOG (as root only: Postfix with Dovecot's SASL)
# Ports: POP3_PORT, SMTP_PORT, NODE_SMTP_PORT, POSTFIX_SMTP_PORT (see the single scripts). `down` stops each
# server by its own pid.
set -euo pipefail
PEER_NAME=peers
# shellcheck source=tests/peers/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

peer_dir_init
envfile=$PEER_DIR/peers.env

# greets PORT PREFIX: a connection on PORT gets a first line starting with PREFIX.
greets() {
  "$PEERS_PY" - "$PEERS_HOST" "$1" "$2" <<'EOF'
import socket, sys, time
host, port, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
deadline = time.monotonic() + 15
while True:
    try:
        with socket.create_connection((host, port), timeout=2) as s:
            s.settimeout(5)
            line = s.makefile("rb").readline()
            if line.startswith(prefix):
                sys.exit(0)
            print(f"unexpected greeting on {port}: {line!r}", file=sys.stderr)
    except OSError:
        pass
    if time.monotonic() > deadline:
        print(f"no greeting on port {port}", file=sys.stderr)
        sys.exit(1)
    time.sleep(0.2)
EOF
}

down() {
  local rc=0
  [[ ! -d $PEER_DIR/postfix ]] || bash "$PEERS_HOME/smtp-postfix.sh" stop || rc=1
  bash "$PEERS_HOME/smtp-node.sh" stop || rc=1
  bash "$PEERS_HOME/smtp-aiosmtpd.sh" stop || rc=1
  bash "$PEERS_HOME/pop3-dovecot.sh" stop || rc=1
  rm -f "$envfile"
  return $rc
}

up() {
  local pop3=${POP3_PORT:-21110} aio=${SMTP_PORT:-21025} node=${NODE_SMTP_PORT:-21026}
  export POP3_PORT=$pop3 SMTP_PORT=$aio NODE_SMTP_PORT=$node
  if ! bash "$PEERS_HOME/pop3-dovecot.sh" start >/dev/null ||
     ! SMTP_DELIVER=1 bash "$PEERS_HOME/smtp-aiosmtpd.sh" start >/dev/null ||
     ! NODE_SMTP_DELIVER=1 bash "$PEERS_HOME/smtp-node.sh" start >/dev/null; then
    down >/dev/null 2>&1 || true
    peer_die "could not start the peers (logs under $PEER_DIR)"
  fi
  if ! greets "$pop3" '+OK' || ! greets "$aio" '220' || ! greets "$node" '220' ||
     { [[ -n $PEERS_HOST6 ]] && { ! PEERS_HOST=$PEERS_HOST6 greets "$pop3" '+OK' ||
                                  ! PEERS_HOST=$PEERS_HOST6 greets "$aio" '220'; }; }; then
    down >/dev/null 2>&1 || true
    peer_die "a peer does not answer"
  fi
  # Postfix with Dovecot's SASL (SCRAM-SHA-256 over SMTP) needs root; where it cannot run,
  # its tests skip and say so.
  local postfix=${POSTFIX_SMTP_PORT:-21027} postfix_vars=()
  if [[ $(id -u) -eq 0 && -x /usr/sbin/postfix ]]; then
    if POSTFIX_SMTP_PORT=$postfix bash "$PEERS_HOME/smtp-postfix.sh" start >/dev/null &&
       greets "$postfix" '220'; then
      postfix_vars=("ZOV_SMTP_POSTFIX_PORT=$postfix" "ZOV_POSTFIX_LOG=$PEER_DIR/postfix/logs/postfix.log")
    else
      peer_log "Postfix did not start: its tests will skip (logs under $PEER_DIR/postfix)"
    fi
  fi
  write_env "$envfile" \
    "ZOV_PEER_DIR=$PEER_DIR" \
    "ZOV_PEER_HOST=$PEERS_HOST" \
    "ZOV_PEER_HOST6=$PEERS_HOST6" \
    "ZOV_POP3_PORT=$pop3" \
    "ZOV_SMTP_AIO_PORT=$aio" \
    "ZOV_SMTP_NODE_PORT=$node" \
    "ZOV_MAILDIR_ROOT=$PEER_DIR/dovecot/mail" \
    "ZOV_AIO_SPOOL=$PEER_DIR/aiosmtpd/spool" \
    "ZOV_NODE_SPOOL=$PEER_DIR/node-smtp/spool" \
    "ZOV_DELIVER=$PEERS_HOME/deliver.sh" \
    "ZOV_PEER_ACCOUNTS=$PEERS_ACCOUNTS" \
    "ZOV_PEER_TOKENS=$PEERS_TOKENS" \
    "${postfix_vars[@]}"
  peer_log "up: Dovecot POP3 $pop3, aiosmtpd $aio, smtp-server $node; env in $envfile"
  cat "$envfile"
}

status() {
  local rc=0
  bash "$PEERS_HOME/pop3-dovecot.sh" status || rc=1
  bash "$PEERS_HOME/smtp-aiosmtpd.sh" status || rc=1
  bash "$PEERS_HOME/smtp-node.sh" status || rc=1
  return $rc
}

case ${1:-} in
  up) up ;;
  down) down || exit 1 ;;
  status) status || exit 1 ;;
  *) echo "usage: $0 up | down | status" >&2; exit 2 ;;
esac
