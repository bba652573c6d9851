// Room members as the viewer application is one, for the file relay: an
// extension client of the Syncplay port that keeps its session token and
// reads the relay's lines, and the relay's HTTP requests on the same port.
import { request } from 'node:http';
import { connect, type Socket } from 'node:net';
import { waitFor } from './program';

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

export class RelayMember {
  token = '';
  private socket: Socket;
  private buffer = '';
  private lines: Json[] = [];

  private constructor(readonly port: number) {
    this.socket = connect(port, '127.0.0.1');
    this.socket.setEncoding('utf8');
    this.socket.on('data', (d: string) => {
      this.buffer += d;
      for (let nl = this.buffer.indexOf('\n'); nl >= 0; nl = this.buffer.indexOf('\n')) {
        const line = this.buffer.slice(0, nl).trim();
        this.buffer = this.buffer.slice(nl + 1);
        if (line) this.lines.push(JSON.parse(line));
      }
    });
    this.socket.on('error', () => {});
  }

  /** Logs in to `room` and waits for the session token. */
  static async join(port: number, user: string, room: string): Promise<RelayMember> {
    const m = new RelayMember(port);
    m.send({ Hello: { username: user, room: { name: room }, version: '1.2.255', realversion: '1.7.3', features: { corvanith: { protocol: 1 } } } });
    m.token = (await m.next('session')).token;
    return m;
  }

  send(value: Json) {
    this.socket.write(JSON.stringify(value) + '\r\n');
  }
  ext(name: string, body: Json) {
    this.send({ Corvanith: { [name]: body } });
  }

  /** The body of the next {"Corvanith":{name:…}} line that satisfies `want`; earlier lines are dropped. */
  async next(name: string, want: (body: Json) => boolean = () => true): Promise<Json> {
    return waitFor(`a "${name}" line`, () => {
      while (this.lines.length) {
        const l = this.lines.shift();
        const body = l?.Corvanith?.[name];
        if (body !== undefined && want(body)) return { body };
      }
      return null;
    }).then((r) => r.body);
  }

  close() {
    this.socket.destroy();
  }
}

function http(port: number, method: string, path: string, headers: Record<string, string>, body?: Buffer): Promise<{ status: number; body: Buffer }> {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, headers: { Host: `127.0.0.1:${port}`, ...headers } }, (res) => {
      const parts: Buffer[] = [];
      res.on('data', (c: Buffer) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

/** Bytes of a test file: a pattern that differs from one position to the next. */
export function fileBytes(n: number): Buffer {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + Math.floor(i / 1000)) & 0xff;
  return b;
}

/**
 * `seed` offers `data` as `name`, `view` downloads it, and `seed` uploads
 * the run it is asked for; resolves once the viewer has every byte.
 */
export async function relayFile(seed: RelayMember, view: RelayMember, name: string, data: Buffer, quickHash: string): Promise<void> {
  seed.ext('offer', { files: [{ name, size: data.length, quickHash, duration: 12.5 }] });
  const list = await view.next('files', (l: Json[]) => l.some((f) => f.quickHash === quickHash));
  const id: string = list.find((f: Json) => f.quickHash === quickHash).id;
  const download = http(view.port, 'GET', `/corvanith/files/${id}?t=${view.token}`, {});
  const ask = await seed.next('upload', (u: Json) => u.file === id);
  const put = await http(
    seed.port,
    'PUT',
    `/corvanith/upload/${ask.id}`,
    { Authorization: `Bearer ${seed.token}`, 'Content-Length': String(ask.length) },
    data.subarray(ask.offset, ask.offset + ask.length),
  );
  if (put.status !== 204) throw new Error(`upload answered ${put.status}: ${put.body}`);
  const got = await download;
  if (got.status !== 200 || !got.body.equals(data)) throw new Error(`download answered ${got.status} with ${got.body.length} bytes`);
}
