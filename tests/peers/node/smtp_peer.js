#!/usr/bin/env node
// SMTP test peer built on Nodemailer's smtp-server, started by smtp-node.sh with a config.json.
//
// Every accepted message becomes spool/NNNNNN.eml (the bytes after DATA, dot-unstuffed, CRLF
// kept) and then spool/NNNNNN.json (the envelope; written last, so its presence means the pair
// is complete). Both are on disk before the 250 reply. With "deliver" set the message also
// lands in each local recipient's Dovecot maildir.
//
// Magic recipients (local part): reject-rcpt -> 550 at RCPT, tempfail-rcpt -> 451 at RCPT,
// reject-data -> 554 after the final dot, tempfail-data -> 451 after the final dot.
// smtp-server adds the enhanced status code (x.y.z) to every reply itself.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { SMTPServer } = require('smtp-server');

const SIZE_LIMIT = 10 * 1024 * 1024;
const MAGIC = new Set(['reject-rcpt', 'tempfail-rcpt', 'reject-data', 'tempfail-data']);

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const accounts = new Map();
for (const line of fs.readFileSync(config.accounts, 'utf8').split('\n')) {
  if (!line) continue;
  const tab = line.indexOf('\t');
  accounts.set(line.slice(0, tab), line.slice(tab + 1));
}
// OAuth access tokens (user TAB token) for XOAUTH2.
const tokens = new Map();
if (config.tokens) {
  for (const line of fs.readFileSync(config.tokens, 'utf8').split('\n')) {
    if (!line) continue;
    const tab = line.indexOf('\t');
    tokens.set(line.slice(0, tab), line.slice(tab + 1));
  }
}
const logStream = fs.createWriteStream(config.log, { flags: 'a' });
function log(...parts) {
  logStream.write(`${new Date().toISOString()} ${parts.join(' ')}\n`);
}

function splitAddress(address) {
  const at = address.lastIndexOf('@');
  return at < 0 ? [address, ''] : [address.slice(0, at), address.slice(at + 1)];
}

function localUser(address) {
  const [local, domain] = splitAddress(address);
  return ['localhost', ''].includes(domain.toLowerCase()) ? local : null;
}

function maildir(user) {
  return path.join(config.deliver, user, 'Maildir');
}

function hasMaildir(user) {
  try {
    return fs.statSync(maildir(user)).isDirectory();
  } catch (e) {
    return false;
  }
}

function writeAtomic(file, data) {
  const tmp = `${file}.tmp`;
  const fd = fs.openSync(tmp, 'w');
  fs.writeSync(fd, data);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(tmp, file);
}

let deliveries = 0;
const host = (os.hostname() || 'localhost').replace(/[/:]/g, '_');
function deliver(user, data) {
  const md = maildir(user);
  deliveries += 1;
  const now = Date.now();
  const name = `${Math.floor(now / 1000)}.M${(now % 1000) * 1000}P${process.pid}Q${deliveries}.${host}`;
  const tmp = path.join(md, 'tmp', name);
  fs.writeFileSync(tmp, data, { mode: 0o600 });
  if (process.getuid && process.getuid() === 0) {
    const st = fs.statSync(md);
    fs.chownSync(tmp, st.uid, st.gid);
  }
  fs.renameSync(tmp, path.join(md, 'new', name));
}

function smtpError(code, text) {
  const err = new Error(text);
  err.responseCode = code;
  return err;
}

function optionList(args) {
  if (!args) return [];
  return Object.entries(args).map(([k, v]) => (v === true ? k : `${k}=${v}`));
}

let count = 0;

function options(secure) {
  const tls = Boolean(config.cert);
  const disabled = [];
  if (config.auth === 'off') disabled.push('AUTH');
  if (!tls || secure) disabled.push('STARTTLS');
  const opts = {
    name: 'localhost',
    banner: 'smtp-server peer',
    secure,
    hideSTARTTLS: !tls || secure,
    disabledCommands: disabled,
    authMethods: ['PLAIN', 'LOGIN', 'CRAM-MD5', 'XOAUTH2'],
    authOptional: config.auth !== 'required',
    allowInsecureAuth: true,
    size: SIZE_LIMIT,
    logger: false,
    disableReverseLookup: true,
    hideENHANCEDSTATUSCODES: false,
    hideDSN: false,

    onAuth(auth, session, callback) {
      if (auth.method === 'XOAUTH2') {
        // A wrong token gets the error report as a 334 challenge, then 535 after the client's
        // empty answer (as the big providers do).
        const good = tokens.has(auth.username) && auth.accessToken === tokens.get(auth.username);
        log('auth', auth.method, JSON.stringify(auth.username), good ? 'ok' : 'refused');
        if (!good) {
          return callback(null, { data: { status: '401', schemes: 'bearer', scope: 'https://mail.example/' } });
        }
        return callback(null, { user: auth.username });
      }
      const want = accounts.get(auth.username);
      let ok = false;
      if (want !== undefined) {
        ok = auth.method === 'CRAM-MD5' ? auth.validatePassword(want) : auth.password === want;
      }
      log('auth', auth.method, JSON.stringify(auth.username), ok ? 'ok' : 'refused');
      if (!ok) return callback(smtpError(535, 'Error: authentication failed: invalid username or password'));
      return callback(null, { user: auth.username });
    },

    onRcptTo(address, session, callback) {
      const local = splitAddress(address.address)[0].toLowerCase();
      if (local === 'reject-rcpt') {
        return callback(smtpError(550, `<${address.address}>: Recipient address rejected`));
      }
      if (local === 'tempfail-rcpt') {
        return callback(smtpError(451, `<${address.address}>: Temporary failure, try again later`));
      }
      if (config.deliver && !MAGIC.has(local)) {
        const user = localUser(address.address);
        if (user !== null && !hasMaildir(user)) {
          return callback(smtpError(550, `<${address.address}>: Recipient address rejected: User unknown`));
        }
      }
      return callback();
    },

    onData(stream, session, callback) {
      const chunks = [];
      stream.on('data', (chunk) => chunks.push(chunk));
      stream.on('error', (err) => callback(err));
      stream.on('end', () => {
        if (stream.sizeExceeded) return callback(smtpError(552, 'Error: message exceeds fixed maximum message size'));
        const env = session.envelope;
        const rcpts = env.rcptTo.map((r) => r.address);
        const locals = rcpts.map((a) => splitAddress(a)[0].toLowerCase());
        if (locals.includes('reject-data')) return callback(smtpError(554, 'Message rejected'));
        if (locals.includes('tempfail-data')) return callback(smtpError(451, 'Temporary failure, try again later'));
        const data = Buffer.concat(chunks);
        try {
          count += 1;
          const stem = path.join(config.spool, String(count).padStart(6, '0'));
          writeAtomic(`${stem}.eml`, data);
          const delivered = [];
          if (config.deliver) {
            for (const a of rcpts) {
              const user = localUser(a);
              if (user !== null && !delivered.includes(user) && hasMaildir(user)) {
                deliver(user, data);
                delivered.push(user);
              }
            }
          }
          const mailArgs = env.mailFrom.args || {};
          const record = {
            mail_from: env.mailFrom.address,
            mail_options: optionList(env.mailFrom.args),
            rcpt_tos: rcpts,
            rcpt_options: env.rcptTo.map((r) => optionList(r.args)),
            smtputf8: Boolean(mailArgs.SMTPUTF8),
            helo: session.hostNameAppearsAs || null,
            esmtp: String(session.transmissionType || '').startsWith('ESMTP'),
            auth_user: session.user || null,
            tls: Boolean(session.secure),
            peer: [session.remoteAddress, session.remotePort],
            size: data.length,
            dsn: env.dsn || null,
            file: `${path.basename(stem)}.eml`,
            delivered_to: delivered,
            time: Date.now() / 1000,
          };
          writeAtomic(`${stem}.json`, `${JSON.stringify(record)}\n`);
          log('stored', record.file, 'from', record.mail_from, 'to', rcpts.join(','));
          return callback(null, `OK: queued as ${String(count).padStart(6, '0')}`);
        } catch (err) {
          log('spool error', err.message);
          return callback(smtpError(451, 'Spool error'));
        }
      });
    },
  };
  if (tls) {
    opts.key = fs.readFileSync(config.key);
    opts.cert = fs.readFileSync(config.cert);
  }
  return opts;
}

const servers = [];
function listen(secure, port) {
  return new Promise((resolve, reject) => {
    const server = new SMTPServer(options(secure));
    server.on('error', (err) => {
      log('server error', err.message);
      reject(err);
    });
    server.listen(port, config.host, () => resolve(server));
    servers.push(server);
  });
}

function shutdown() {
  log('stopping');
  for (const s of servers) s.close();
  setTimeout(() => process.exit(0), 300);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

(async () => {
  try {
    await listen(false, config.port);
    if (config.cert && config.smtps_port) await listen(true, config.smtps_port);
  } catch (err) {
    console.error(`smtp_peer: cannot listen: ${err.message}`);
    process.exit(1);
  }
  fs.writeFileSync(`${config.pid_file}.tmp`, `${process.pid}\n`);
  fs.renameSync(`${config.pid_file}.tmp`, config.pid_file);
  log('listening on', `${config.host}:${config.port}`, config.smtps_port && config.cert ? `and ${config.smtps_port} (TLS)` : '');
})();
