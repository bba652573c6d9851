// Outside services for the tests against the real program, as the test
// programs of the C++ build provide them: the DuckDNS and DNS-over-HTTPS
// stand-ins on 127.0.0.1 (tls_stand_ins), and in the gateway namespace of
// tests/support/netns_run.sh the stand-in router (igd_gateway) or miniupnpd.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor, type Program } from './program';

function programFrom(variable: string): string {
  const exe = process.env[variable];
  if (!exe) throw new Error(`${variable} names the stand-in program (the CTest entry sets it)`);
  return exe;
}

// A program of a test, its output in a log of its own, ended with the test.
class StandInProcess {
  readonly dir = mkdtempSync(join(tmpdir(), 'hostdesk-stand-in-'));
  private child: ChildProcess | null = null;
  private exited = false;

  /** Everything the program wrote so far. */
  log(): string {
    const f = join(this.dir, 'output.log');
    return existsSync(f) ? readFileSync(f, 'utf8') : '';
  }

  // Starts it and waits until `ready` holds.
  protected async launch(argv: string[], ready: () => boolean) {
    const out = openSync(join(this.dir, 'output.log'), 'a');
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', out, out] });
    closeSync(out);
    this.child.on('exit', () => (this.exited = true));
    await waitFor(`${argv.join(' ')} to listen`, () => {
      if (this.exited) throw new Error(`${argv.join(' ')} ended before it listened: ${this.log()}`);
      return ready();
    });
  }

  async stop() {
    if (this.child && !this.exited) {
      const gone = new Promise((r) => this.child!.once('exit', r));
      this.child.kill('SIGTERM');
      await Promise.race([gone, new Promise((r) => setTimeout(r, 10_000))]);
      if (!this.exited) this.child.kill('SIGKILL');
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A stand-in program that writes its control port to "ports" in its folder
// once it listens, with the program's replacement endpoints beside it.
class ControlledStandIn extends StandInProcess {
  private controlPort = 0;

  protected async startWith(argv: string[]) {
    const ports = join(this.dir, 'ports');
    try {
      await this.launch(argv, () => existsSync(ports));
    } catch (e) {
      await this.stop();
      throw e;
    }
    this.controlPort = Number(readFileSync(ports, 'utf8').trim());
  }

  protected control(path: string, init?: RequestInit) {
    return fetch(`http://127.0.0.1:${this.controlPort}${path}`, init);
  }

  /** The replacement endpoints file for CORVANITHHOSTDESK_TEST_ENDPOINTS. */
  get endpointsFile(): string {
    return join(this.dir, 'endpoints.json');
  }
}

export interface TlsStandInOptions {
  /**
   * Certificates to make: a name of the test's choosing → the host names they
   * cover, and optionally the seconds from now until they expire (90 days
   * without); each was valid from a day ago.
   */
  leaves?: [string, string[], number?][];
  /** Addresses DuckDNS holds at the start: sub-domain → [IPv4, IPv6]. */
  held?: [string, string, string][];
  /** DNS-over-HTTPS answers: [name, "A" | "AAAA", address]. */
  records?: [string, string, string][];
}

/** DuckDNS and the DNS-over-HTTPS resolvers over HTTPS on 127.0.0.1, with their test CA. */
export class TlsStandIns extends ControlledStandIn {
  static async start(options: TlsStandInOptions = {}): Promise<TlsStandIns> {
    const s = new TlsStandIns();
    const argv = [programFrom('HOSTDESK_TLS_STAND_INS'), '--dir', s.dir];
    for (const [leaf, names, expiresIn] of options.leaves ?? [])
      argv.push('--leaf', `${join(s.dir, 'leaves', leaf)}=${names.join(',')}${expiresIn === undefined ? '' : `@${expiresIn}`}`);
    for (const [domain, ip, ipv6] of options.held ?? []) argv.push('--held', `${domain}=${ip},${ipv6}`);
    for (const [name, type, address] of options.records ?? []) argv.push('--record', `${name}=${type},${address}`);
    await s.startWith(argv);
    return s;
  }

  /** A certificate made at the start as the program's files (StartOptions.files) in `folder`. */
  leafFiles(leaf: string, folder: string): { [path: string]: string } {
    const read = (f: string) => readFileSync(join(this.dir, 'leaves', leaf, f), 'utf8');
    return { [`${folder}/fullchain.pem`]: read('fullchain.pem'), [`${folder}/privkey.pem`]: read('privkey.pem') };
  }

  /** The query pairs of every DuckDNS update request so far. */
  async duckdnsRequests(): Promise<Record<string, string>[]> {
    const r = await this.control('/control/duckdns');
    return (await r.json()) as Record<string, string>[];
  }
}

export interface RouterEntry {
  protocol: string;
  port: number;
  client: string;
  internal_port: number;
  description: string;
  /** NewEnabled; listed only when false. */
  enabled?: boolean;
}

/** The stand-in router in the gateway namespace, answering from 10.77.0.1. */
export class NetnsRouter extends StandInProcess {
  static readonly kAddress = '10.77.0.1';
  private controlPort = 0;

  static async start(): Promise<NetnsRouter> {
    const gw = process.env.HOSTDESK_NETNS_GW;
    if (!gw) throw new Error('the router tests run inside tests/support/netns_run.sh');
    const r = new NetnsRouter();
    const ports = join(r.dir, 'ports');
    try {
      const argv = ['ip', 'netns', 'exec', gw, programFrom('HOSTDESK_IGD_GATEWAY'), '--address', NetnsRouter.kAddress, '--port-file', ports];
      await r.launch(argv, () => existsSync(ports));
    } catch (e) {
      await r.stop();
      throw e;
    }
    r.controlPort = Number(readFileSync(ports, 'utf8').trim().split(/\s+/)[1]);
    return r;
  }

  private url(path: string) {
    return `http://${NetnsRouter.kAddress}:${this.controlPort}${path}`;
  }

  /** The router's external address and its table of entries. */
  async configure(config: { external_ip?: string; entries?: RouterEntry[] }) {
    const r = await fetch(this.url('/control/config'), { method: 'POST', body: JSON.stringify(config) });
    if (!r.ok) throw new Error(`configuring the router: ${r.status}`);
  }

  async entries(): Promise<RouterEntry[]> {
    return (await (await fetch(this.url('/control/entries'))).json()) as RouterEntry[];
  }
}

function runIn(argv: string[]): Promise<{ code: number; out: string }> {
  return new Promise((resolve) => {
    execFile(argv[0], argv.slice(1), { timeout: 20_000, encoding: 'utf8' }, (error, out, err) =>
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, out: out + err }),
    );
  });
}

/**
 * The real miniupnpd in the gateway namespace (netns_run.sh --wan), its WAN
 * side the public 11.22.33.44, with the nftables chains it expects.
 */
export class NetnsMiniupnpd extends StandInProcess {
  static async start(): Promise<NetnsMiniupnpd> {
    const gw = process.env.HOSTDESK_NETNS_GW;
    const wanIf = process.env.HOSTDESK_NETNS_WAN_IF;
    const gwIf = process.env.HOSTDESK_NETNS_GW_IF;
    if (!gw || !wanIf || !gwIf) throw new Error('the miniupnpd tests run inside tests/support/netns_run.sh --wan');
    const m = new NetnsMiniupnpd();
    try {
      for (const args of [
        ['add', 'table', 'inet', 'filter'],
        ['add', 'chain', 'inet', 'filter', 'miniupnpd'],
        ['add', 'chain', 'inet', 'filter', 'prerouting_miniupnpd', '{ type nat hook prerouting priority -100; }'],
        ['add', 'chain', 'inet', 'filter', 'postrouting_miniupnpd', '{ type nat hook postrouting priority 100; }'],
      ]) {
        const r = await runIn(['ip', 'netns', 'exec', gw, 'nft', ...args]);
        if (r.code !== 0) throw new Error(`nft ${args.join(' ')} failed: ${r.out}`);
      }
      const conf = join(m.dir, 'miniupnpd.conf');
      writeFileSync(
        conf,
        `ext_ifname=${wanIf}\nlistening_ip=${gwIf}\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=no\n` +
          `system_uptime=yes\nuuid=3c7b5f0e-1111-4222-8333-123456789abc\nlease_file=${join(m.dir, 'leases')}\n` +
          'allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n',
      );
      const argv = ['ip', 'netns', 'exec', gw, 'miniupnpd', '-d', '-f', conf, '-P', join(m.dir, 'miniupnpd.pid')];
      await m.launch(argv, () => m.log().includes('HTTP listening on port'));
    } catch (e) {
      await m.stop();
      throw e;
    }
    return m;
  }

  /** A forward made by another program (upnpc) from this namespace. */
  async addByHand(client: string, port: number, description: string) {
    const r = await runIn(['upnpc', '-e', description, '-a', client, String(port), String(port), 'TCP']);
    if (!r.out.includes('is redirected to internal')) throw new Error(`upnpc -a failed: ${r.out}`);
  }

  /** The router's TCP forwards as upnpc lists them: "PORT->CLIENT:PORT 'DESCRIPTION'". */
  async table(): Promise<string[]> {
    const r = await runIn(['upnpc', '-l']);
    return r.out
      .split('\n')
      .map((l) => /TCP\s+(\d+->\S+)\s+('[^']*')/.exec(l))
      .filter((m): m is RegExpExecArray => m !== null)
      .map((m) => `${m[1]} ${m[2]}`)
      .sort();
  }
}

/** Jellyfin's download server on 127.0.0.1 with an install whose server is the stand-in Jellyfin. */
export class JellyfinStandIns extends ControlledStandIn {
  /** `slow`: the server archive comes in pieces; `missing`: it answers 404 until fix(). */
  static async start(options: { slow?: boolean; missing?: boolean } = {}): Promise<JellyfinStandIns> {
    const s = new JellyfinStandIns();
    const argv = [programFrom('HOSTDESK_JELLYFIN_STAND_INS'), '--dir', s.dir, '--fake', programFrom('HOSTDESK_FAKE_JELLYFIN')];
    if (options.slow) argv.push('--slow');
    if (options.missing) argv.push('--missing');
    await s.startWith(argv);
    return s;
  }

  /** From now on the server archive is served. */
  async fix() {
    await this.control('/control/fix', { method: 'POST' });
  }

  /** GET requests for the two archives so far. */
  async requests(): Promise<{ server: number; ffmpeg: number }> {
    return (await (await this.control('/control/requests')).json()) as { server: number; ffmpeg: number };
  }
}

/** The requests the stand-in Jellyfin of `program` answered so far, as "METHOD /path?query". */
export function jellyfinRequests(program: Program): string[] {
  const f = program.path('app', 'data', 'jellyfin', 'log', 'fake-jellyfin-requests.jsonl');
  if (!existsSync(f)) return [];
  return readFileSync(f, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { method: string; path: string })
    .map((r) => `${r.method} ${r.path}`);
}

/** A release the site offers (the scripted offers of the release site stand-in). */
export type ReleaseOffer = 'newer' | 'equal' | 'older' | 'bad_signature' | 'truncated' | 'longer' | 'over_cap' | 'missing_file' | 'slow' | 'hang';

/** The release site: its feed and signed release file over HTTPS on 127.0.0.1, with its own key. */
export class UpdateSite extends ControlledStandIn {
  static async start(): Promise<UpdateSite> {
    const s = new UpdateSite();
    await s.startWith([programFrom('HOSTDESK_UPDATE_SITE'), '--dir', s.dir]);
    return s;
  }

  /** Offers `version` with `body` as the file; "hang" stops the file halfway until resume(). */
  async offer(offer: ReleaseOffer, body: string, version = '2.2.0') {
    const r = await this.control('/control/offer', { method: 'POST', body: JSON.stringify({ offer, version, body }) });
    if (!r.ok) throw new Error(`offering ${offer}: ${r.status} ${await r.text()}`);
  }

  /** A hanging file sends the rest of its body. */
  async resume() {
    await this.control('/control/resume', { method: 'POST' });
  }

  /** Requests for the feed and for the file so far. */
  async requests(): Promise<{ feed: number; file: number }> {
    return (await (await this.control('/control/requests')).json()) as { feed: number; file: number };
  }

  /** The replacement endpoints with more entries, as a file beside the site's own. */
  endpointsWith(extra: { [name: string]: string }): string {
    const file = join(this.dir, 'endpoints-more.json');
    writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(this.endpointsFile, 'utf8')), ...extra }));
    return file;
  }
}

export interface PlexRequest {
  service: 'local' | 'account';
  method: string;
  path: string;
  query: string;
  body: string;
}

/** The Plex Media Server (HTTP) and the Plex account service (HTTPS with its test CA) on 127.0.0.1. */
export class PlexStandIns extends ControlledStandIn {
  static async start(): Promise<PlexStandIns> {
    const s = new PlexStandIns();
    await s.startWith([programFrom('HOSTDESK_PLEX_STAND_INS'), '--dir', s.dir]);
    return s;
  }

  /** The local server's port, for `settings.plex.port`. */
  get plexPort(): number {
    return Number(readFileSync(join(this.dir, 'plex-port'), 'utf8').trim());
  }

  /** The replacement endpoints with a package marker that says "snap". */
  get snapEndpointsFile(): string {
    return join(this.dir, 'endpoints-snap.json');
  }

  /** The next link codes are approved after `polls` polls (-1: never). */
  async approveAfter(polls: number) {
    await this.control('/control/pin', { method: 'POST', body: JSON.stringify({ polls }) });
  }

  /** Whether the server says it is claimed (it starts claimed). */
  async setClaimed(claimed: boolean) {
    await this.control('/control/claimed', { method: 'POST', body: JSON.stringify({ claimed }) });
  }

  /** From now on the account service rejects the token. */
  async expire() {
    await this.control('/control/expire', { method: 'POST' });
  }

  async requests(): Promise<PlexRequest[]> {
    return (await (await this.control('/control/requests')).json()) as PlexRequest[];
  }

  async libraries(): Promise<{ key: string; title: string; type: string; locations: string[] }[]> {
    return (await (await this.control('/control/libraries')).json()) as { key: string; title: string; type: string; locations: string[] }[];
  }

  async shares(): Promise<string[]> {
    return (await (await this.control('/control/shares')).json()) as string[];
  }
}
