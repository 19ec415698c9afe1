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
#   and, with TLS (the default): ZOV_POP3S_PORT ZOV_SMTPS_AIO_PORT ZOV_SMTPS_NODE_PORT (the
#   implicit-TLS ports) and ZOV_TLS_CA (the test CA that signed every server's certificate;
#   ZOV_TLS_CERT_DIR holds the other certificates of tests/tls/make-certs.sh).
# With TLS every server also offers STARTTLS or STLS on its plain port, where plain sessions
# work as before. PEERS_TLS=0 starts them without TLS.
#   ZOV_PEER_TOKENS (tokens.tsv: user TAB OAuth token, taken by smtp-server's XOAUTH2)
#   ZOV_SMTP_POSTFIX_PORT ZOV_POSTFIX_LOG (as root only: Postfix with Dovecot's SASL; with TLS
#   also STARTTLS and ZOV_SMTPS_POSTFIX_PORT, implicit TLS)
# Ports: POP3_PORT, POP3S_PORT, SMTP_PORT, SMTPS_PORT, NODE_SMTP_PORT, NODE_SMTPS_PORT,
# POSTFIX_SMTP_PORT, POSTFIX_SMTPS_PORT (see the single scripts); ZOV_PEERS_POSTFIX=0 leaves
# Postfix out. `down` stops each server by its own pid.
set -euo pipefail
PEER_NAME=peers
# shellcheck source=tests/peers/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

peer_dir_init
envfile=$PEER_DIR/peers.env

# greets PORT PREFIX [tls]: a connection on PORT gets a first line starting with PREFIX (with
# "tls": after a TLS handshake; the certificate is not checked here, selftest.py does that).
greets() {
  "$PEERS_PY" - "$PEERS_HOST" "$1" "$2" "${3:-}" <<'EOF'
import socket, ssl, sys, time
host, port, prefix, tls = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4] == "tls"
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
deadline = time.monotonic() + 15
while True:
    try:
        with socket.create_connection((host, port), timeout=2) as raw:
            raw.settimeout(5)
            s = ctx.wrap_socket(raw, server_hostname="localhost") if tls else raw
            line = s.makefile("rb").readline()
            if line.startswith(prefix):
                sys.exit(0)
            print(f"unexpected greeting on {port}: {line!r}", file=sys.stderr)
    except (OSError, ssl.SSLError):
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
  local pop3s=${POP3S_PORT:-21995} aios=${SMTPS_PORT:-21465} nodes=${NODE_SMTPS_PORT:-21466}
  local tls=${PEERS_TLS:-1}
  [[ $tls == 0 || $tls == 1 ]] || peer_die "PEERS_TLS must be 0 or 1"
  export POP3_PORT=$pop3 SMTP_PORT=$aio NODE_SMTP_PORT=$node
  export POP3S_PORT=$pop3s SMTPS_PORT=$aios NODE_SMTPS_PORT=$nodes
  export POP3_TLS=$tls SMTP_TLS=$tls NODE_SMTP_TLS=$tls
  if ! bash "$PEERS_HOME/pop3-dovecot.sh" start >/dev/null ||
     ! SMTP_DELIVER=1 bash "$PEERS_HOME/smtp-aiosmtpd.sh" start >/dev/null ||
     ! NODE_SMTP_DELIVER=1 bash "$PEERS_HOME/smtp-node.sh" start >/dev/null; then
    down >/dev/null 2>&1 || true
    peer_die "could not start the peers (logs under $PEER_DIR)"
  fi
  if ! greets "$pop3" '+OK' || ! greets "$aio" '220' || ! greets "$node" '220' ||
     { [[ $tls == 1 ]] && { ! greets "$pop3s" '+OK' tls || ! greets "$aios" '220' tls ||
                            ! greets "$nodes" '220' tls; }; } ||
     { [[ -n $PEERS_HOST6 ]] && { ! PEERS_HOST=$PEERS_HOST6 greets "$pop3" '+OK' ||
                                  ! PEERS_HOST=$PEERS_HOST6 greets "$aio" '220'; }; }; then
    down >/dev/null 2>&1 || true
    peer_die "a peer does not answer"
  fi
  # Postfix with Dovecot's SASL (SCRAM-SHA-256 over SMTP) needs root; where it cannot run,
  # its tests skip and say so.
  local postfix=${POSTFIX_SMTP_PORT:-21027} postfix_vars=()
  if [[ ${ZOV_PEERS_POSTFIX:-1} == 1 && $(id -u) -eq 0 && -x /usr/sbin/postfix ]]; then
    local postfixs=${POSTFIX_SMTPS_PORT:-21467}
    if POSTFIX_SMTP_PORT=$postfix POSTFIX_SMTPS_PORT=$postfixs POSTFIX_TLS=$tls \
         bash "$PEERS_HOME/smtp-postfix.sh" start >/dev/null &&
       greets "$postfix" '220' && { [[ $tls != 1 ]] || greets "$postfixs" '220' tls; }; then
      postfix_vars=("ZOV_SMTP_POSTFIX_PORT=$postfix" "ZOV_POSTFIX_LOG=$PEER_DIR/postfix/logs/postfix.log")
      [[ $tls != 1 ]] || postfix_vars+=("ZOV_SMTPS_POSTFIX_PORT=$postfixs")
    else
      peer_log "Postfix did not start: its tests will skip (logs under $PEER_DIR/postfix)"
    fi
  fi
  local vars=(
    "ZOV_PEER_DIR=$PEER_DIR"
    "ZOV_PEER_HOST=$PEERS_HOST"
    "ZOV_PEER_HOST6=$PEERS_HOST6"
    "ZOV_POP3_PORT=$pop3"
    "ZOV_SMTP_AIO_PORT=$aio"
    "ZOV_SMTP_NODE_PORT=$node"
    "ZOV_MAILDIR_ROOT=$PEER_DIR/dovecot/mail"
    "ZOV_AIO_SPOOL=$PEER_DIR/aiosmtpd/spool"
    "ZOV_NODE_SPOOL=$PEER_DIR/node-smtp/spool"
    "ZOV_DELIVER=$PEERS_HOME/deliver.sh"
    "ZOV_PEER_ACCOUNTS=$PEERS_ACCOUNTS"
    "ZOV_PEER_TOKENS=$PEERS_TOKENS"
    "${postfix_vars[@]}")
  if [[ $tls == 1 ]]; then
    local certs
    certs=$(tls_cert_dir)
    vars+=("ZOV_POP3S_PORT=$pop3s" "ZOV_SMTPS_AIO_PORT=$aios" "ZOV_SMTPS_NODE_PORT=$nodes"
           "ZOV_TLS_CA=$certs/ca.pem" "ZOV_TLS_CERT_DIR=$certs")
  fi
  write_env "$envfile" "${vars[@]}"
  if [[ $tls == 1 ]]; then
    peer_log "up: Dovecot POP3 $pop3 (STLS) and $pop3s (TLS), aiosmtpd $aio (STARTTLS) and $aios (TLS), smtp-server $node (STARTTLS) and $nodes (TLS); env in $envfile"
  else
    peer_log "up: Dovecot POP3 $pop3, aiosmtpd $aio, smtp-server $node (no TLS); env in $envfile"
  fi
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
