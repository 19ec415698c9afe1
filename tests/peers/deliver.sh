#!/usr/bin/env bash
# Drops a message into a test account's Dovecot maildir, atomically.
#
#   deliver.sh USER FILE     (or - to read the message from standard input)
#
# The bytes are written to Maildir/tmp and renamed into Maildir/new, unchanged; LF and CRLF
# files both work (Dovecot sends CRLF and counts it in LIST/STAT). As root the file is given
# to the owner of the maildir. Prints the path of the new file.
set -euo pipefail
PEER_NAME=deliver
# shellcheck source=tests/peers/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

(($# == 2)) || { echo "usage: $0 USER FILE|-" >&2; exit 2; }
user=$1 src=$2
[[ $user =~ ^[A-Za-z0-9._-]+$ ]] || peer_die "bad user name: $user"
peer_dir_init
maildir=$PEER_DIR/dovecot/mail/$user/Maildir
[[ -d $maildir/new && -d $maildir/tmp ]] || peer_die "no maildir for $user (start pop3-dovecot.sh first)"

host=$(hostname 2>/dev/null || echo localhost)
host=${host//[^A-Za-z0-9.-]/_}
name=$(date +%s).M$(date +%N | cut -c1-6)P$$R$RANDOM.$host
tmp=$maildir/tmp/$name
if [[ $src == - ]]; then
  cat >"$tmp"
else
  [[ -r $src ]] || peer_die "cannot read $src"
  cat -- "$src" >"$tmp"
fi
if [[ $(id -u) -eq 0 ]]; then
  chown "$(stat -c %u:%g "$maildir")" "$tmp"
fi
chmod 600 "$tmp"
mv "$tmp" "$maildir/new/$name"
printf '%s\n' "$maildir/new/$name"
