#!/usr/bin/env node
// Reads a stored message with Nodemailer's mailparser and prints what it shows of it as JSON:
// the subject, the display names and addresses of From, Reply-To, To and CC, the text and
// HTML bodies, and every attachment with its content type, file name and bytes (hex).
//
// Usage: node read_message.js MESSAGE_FILE
'use strict';
const fs = require('fs');
// NODE_PATH names the node_modules folder (tests/readers, or the cache of a read-only checkout).
const { simpleParser } = require('mailparser');

function mailboxes(header) {
  if (!header) return null;
  const list = Array.isArray(header) ? header : [header];
  const out = [];
  for (const h of list) for (const v of h.value) out.push([v.name, v.address]);
  return out;
}

simpleParser(fs.readFileSync(process.argv[2])).then((m) => {
  const out = {
    subject: m.subject === undefined ? null : m.subject,
    from: mailboxes(m.from),
    reply_to: mailboxes(m.replyTo),
    to: mailboxes(m.to),
    cc: mailboxes(m.cc),
    text: m.text === undefined ? null : m.text,
    html: m.html === false || m.html === undefined ? null : m.html,
    attachments: m.attachments.map((a) => ({
      content_type: a.contentType,
      filename: a.filename === undefined ? null : a.filename,
      data: a.content.toString('hex'),
    })),
  };
  process.stdout.write(JSON.stringify(out) + '\n');
}).catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e) }) + '\n');
  process.exit(1);
});
