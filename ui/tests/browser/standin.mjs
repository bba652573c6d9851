// A small stand-in for the program's browser control panel: it serves the built
// page files from dist/ and answers /api/invoke and /api/events from a fixture
// snapshot, so the pages run in a real browser before the real panel exists.
// Run by hand: node tests/browser/standin.mjs [port]  (prints a sign-in URL).
import { randomBytes } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const kDist = join(here, '..', '..', 'dist');
export const kCookie = 'cvhd_session';
const kBaseSnapshot = JSON.parse(readFileSync(join(here, '..', 'fixtures', 'snapshot.json'), 'utf8'));
const kTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

/** Members of every object in ascending key order, like the panel's replies. */
function sortedJson(value) {
  const sort = (v) =>
    Array.isArray(v) ? v.map(sort) : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])])) : v;
  return JSON.stringify(sort(value));
}

export class Standin {
  constructor({ snapshot = structuredClone(kBaseSnapshot), logs = [] } = {}) {
    this.snapshot = snapshot;
    this.logs = logs;
    this.sessions = new Set();
    this.streams = new Set();
    this.sockets = new Set();
    this.received = []; // every command: {command, args}
    this.commands = {}; // overrides: name -> (args, standin) => reply, or throws a text
    this.delays = {}; // name -> ms before answering
    this.server = null;
    this.port = 0;
  }

  /** A new session id; the test puts it in the browser's cookie jar. */
  newSession() {
    const id = randomBytes(16).toString('hex');
    this.sessions.add(id);
    return id;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start(port = this.port) {
    this.server = createServer((req, res) => this.handle(req, res));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  /** Like the program going away: every connection drops and the port closes. */
  async stop() {
    for (const s of this.streams) s.destroy?.();
    this.streams.clear();
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
    this.server = null;
  }

  /** A restarted program: same port, no sessions. */
  async restart() {
    await this.stop();
    this.sessions.clear();
    await this.start(this.port);
  }

  push(kind, data) {
    for (const res of this.streams) res.write(`event: ${kind}\ndata: ${JSON.stringify(data)}\n\n`);
  }

  pushStatus() {
    this.push('status', this.snapshot);
  }

  pushLog(entry) {
    this.logs.push(entry);
    this.push('log', entry);
  }

  resync() {
    for (const res of this.streams) res.write('event: resync\ndata:\n\n');
  }

  hasSession(req) {
    const cookies = Object.fromEntries(
      (req.headers.cookie ?? '').split(';').map((c) => c.trim().split('=')).filter((p) => p.length === 2),
    );
    return this.sessions.has(cookies[kCookie]);
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith('/api/invoke/') && req.method === 'POST') return this.invoke(req, res, decodeURIComponent(url.pathname.slice(12)));
    if (url.pathname === '/api/events' && req.method === 'GET') return this.events(req, res);
    return this.file(url.pathname, res);
  }

  file(path, res) {
    const rel = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '');
    const full = join(kDist, rel);
    if (!full.startsWith(kDist) || !existsSync(full) || rel.includes('..')) {
      res.writeHead(404).end();
      return;
    }
    const ext = rel.slice(rel.lastIndexOf('.'));
    res.writeHead(200, { 'Content-Type': kTypes[ext] ?? 'application/octet-stream' }).end(readFileSync(full));
  }

  events(req, res) {
    if (!this.hasSession(req)) {
      res.writeHead(401).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(':\n\n');
    this.streams.add(res);
    req.on('close', () => this.streams.delete(res));
  }

  async invoke(req, res, command) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    if (!this.hasSession(req)) return void res.writeHead(401).end();
    if (!('x-cvhd' in req.headers)) return void res.writeHead(403).end();
    const text = Buffer.concat(chunks).toString('utf8');
    let args = null;
    if (text.length) {
      try {
        args = JSON.parse(text);
      } catch (e) {
        return void res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify(String(e.message)));
      }
    }
    this.received.push({ command, args });
    const delay = this.delays[command];
    if (delay) await new Promise((r) => setTimeout(r, delay));
    let reply;
    try {
      reply = this.dispatch(command, args ?? {});
    } catch (e) {
      return void res.writeHead(422, { 'Content-Type': 'application/json' }).end(JSON.stringify(String(e)));
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(sortedJson(reply ?? null));
    if (command === 'update_settings' && this.snapshot.settings.browser.enabled === false) {
      // The panel shuts down once the reply is out: the final status, then the streams end.
      this.pushStatus();
      setTimeout(() => this.stop(), 50);
    }
  }

  dispatch(command, args) {
    const own = this.commands[command];
    if (own) return own(args, this);
    switch (command) {
      case 'get_state':
        return this.snapshot;
      case 'get_logs':
        return this.logs;
      case 'clear_logs':
        this.logs = [];
        return null;
      case 'get_autostart':
        return false;
      case 'update_settings':
        this.snapshot = { ...this.snapshot, settings: args.settings };
        this.pushStatus();
        return this.snapshot;
      case 'open_url':
      case 'open_in_browser':
        throw `unknown command \`${command}\``;
      default:
        throw `unknown command \`${command}\``;
    }
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const s = await new Standin().start(Number(process.argv[2] ?? 0));
  const id = s.newSession();
  console.log(`stand-in panel on ${s.origin}; session cookie ${kCookie}=${id}`);
  // Manual use: a sign-in path that sets the cookie and goes to the page.
  const handle = s.handle.bind(s);
  s.handle = (req, res) => {
    if (req.url === '/signin') return void res.writeHead(302, { 'Set-Cookie': `${kCookie}=${id}; Path=/; HttpOnly`, Location: '/' }).end();
    return handle(req, res);
  };
  console.log(`open ${s.origin}/signin`);
}
