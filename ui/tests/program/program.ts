// The real program in browser mode for the page tests: a private display and
// session bus (xvfb-run + dbus-run-session), scratch HOME and XDG folders,
// settings written before the start, a recording stand-in as the desktop's
// default browser (so the sign-in link the tray opens is caught, never
// followed), the tray driven through its com.canonical.dbusmenu interface,
// and a stop that ends the program and everything it started.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  chmodSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const kSourceDir = join(here, '..', '..', '..');
// Where each program's console log is kept after its test.
export const kResults = join(process.env.HOSTDESK_ARTIFACTS ?? join(here, '..', '..', 'test-results'), 'program');
const kMenuPath = '/org/ayatana/NotificationItem/main/Menu';
const kBusName = 'com.corvanith.hostdesk';

/** The program under test; the CTest entry passes the debug build's path. */
export function programPath(): string {
  const exe = process.env.HOSTDESK_EXE;
  if (!exe) throw new Error('HOSTDESK_EXE names the program to test');
  return exe;
}

/** Polls `probe` until it gives a value other than null/undefined/false, or fails after `timeoutMs`. */
export async function waitFor<T>(what: string, probe: () => T | null | undefined | false | Promise<T | null | undefined | false>, timeoutMs = 30_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let delay = 20;
  for (;;) {
    const v = await probe();
    if (v !== null && v !== undefined && v !== false) return v as T;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(delay * 2, 200);
  }
}

/** A TCP port that was free on 127.0.0.1 a moment ago (bound to 0 and read back). */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const addr = s.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      s.close(() => resolve(port));
    });
  });
}

/** Whether a TCP port on 127.0.0.1 can be bound right now. */
export function portIsFree(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

function run(cmd: string, args: string[], env: NodeJS.ProcessEnv, timeoutMs = 15_000): Promise<{ code: number; out: string; err: string }> {
  return new Promise((resolve) => {
    execFile(cmd, args, { env, timeout: timeoutMs, encoding: 'utf8' }, (error, out, err) => {
      const code = error ? (typeof error.code === 'number' ? error.code : -1) : 0;
      resolve({ code, out, err });
    });
  });
}

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export interface MenuRow {
  id: number;
  label: string; // "-" for a separator
  enabled: boolean;
  toggle: number; // -1: not a check item
}

/** Rows of a GetLayout answer as gdbus prints it. */
export function parseLayout(out: string): MenuRow[] {
  const rows: MenuRow[] = [];
  for (const m of out.matchAll(/<\((\d+), \{([^}]*)\}, @av \[\]\)>/g)) {
    const props = m[2];
    const label = /'label': <'([^']*)'>/.exec(props)?.[1] ?? (props.includes("'type': <'separator'>") ? '-' : '');
    rows.push({
      id: Number(m[1]),
      label,
      enabled: /'enabled': <(true|false)>/.exec(props)?.[1] !== 'false',
      toggle: Number(/'toggle-state': <(\d)>/.exec(props)?.[1] ?? -1),
    });
  }
  return rows;
}

export interface StartOptions {
  /** Settings sections merged over the defaults the harness writes (partial records are fine). */
  settings?: { [section: string]: { [key: string]: Json } };
  /** A name for the kept log under test-results/program/. */
  name?: string;
  /** Variables added to the program's environment. */
  env?: { [name: string]: string };
  /** Files written before the start, by path below the program's folder (CORVANITHHOSTDESK_HOME). */
  files?: { [path: string]: string };
  /**
   * The text of /etc/hosts as the program sees it: it then runs in a mount
   * namespace of its own where that file and a resolv.conf naming only
   * 127.0.0.1 are bound over the system's, so its name look-ups never leave
   * the machine. Rewrite `program.hostsFile` to change it while it runs.
   */
  hosts?: string;
  /**
   * Runs a copy of the program from bin/ in its folder (`program.executable`),
   * for a test that lets the program replace its own file.
   */
  ownCopy?: boolean;
}

// Every started program, so a crashed test run still ends them.
const live = new Set<Program>();
process.on('exit', () => {
  for (const p of live) p.killNow();
});

export class Program {
  readonly dir: string;
  readonly marker = randomBytes(8).toString('hex');
  syncplayPort = 0;
  private child: ChildProcess | null = null;
  private exitCode: number | null = null;
  private exited: Promise<number>;
  private resolveExit!: (code: number) => void;
  private env: NodeJS.ProcessEnv = {};
  private bus = '';
  private name: string;
  private ownMounts = false;
  private exe = '';

  private constructor(name: string) {
    this.dir = mkdtempSync(join(tmpdir(), 'hostdesk-program-'));
    this.name = name;
    this.exited = new Promise((r) => (this.resolveExit = r));
  }

  path(...parts: string[]): string {
    return join(this.dir, ...parts);
  }
  /** The program's settings file (its folders are under CORVANITHHOSTDESK_HOME). */
  get settingsFile(): string {
    return this.path('app', 'config', 'settings.json');
  }
  /** The file bound over /etc/hosts (StartOptions.hosts); rewrite it in place. */
  get hostsFile(): string {
    return this.path('hosts');
  }
  /** The file the program runs from. */
  get executable(): string {
    return this.exe;
  }
  /** Everything the program wrote to its console so far. */
  log(): string {
    return existsSync(this.path('program.log')) ? readFileSync(this.path('program.log'), 'utf8') : '';
  }
  /** Every address the desktop was asked to open, in order. */
  opened(): string[] {
    const f = this.path('opened.txt');
    return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
  }

  static async start(options: StartOptions = {}): Promise<Program> {
    const p = new Program(options.name ?? 'program');
    live.add(p);
    try {
      await p.launch(options);
    } catch (e) {
      await p.stop();
      throw new Error(`${(e as Error).message}\n--- program log:\n${p.log()}`);
    }
    return p;
  }

  private writeSettings(options: StartOptions) {
    const base: { [section: string]: { [key: string]: Json } } = {
      syncplay: { enabled: true, port: this.syncplayPort },
      browser: { enabled: true },
    };
    for (const [section, values] of Object.entries(options.settings ?? {})) base[section] = { ...(base[section] ?? {}), ...values };
    mkdirSync(dirname(this.settingsFile), { recursive: true, mode: 0o700 });
    writeFileSync(this.settingsFile, JSON.stringify(base, null, 2), { mode: 0o600 });
  }

  private installOpener() {
    // Records each address instead of starting a browser (the same stand-in
    // the shell's end-to-end tests register).
    const script = this.path('record-open');
    writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.path('opened.txt')}'\n`);
    chmodSync(script, 0o700);
    mkdirSync(this.path('home', '.local', 'share', 'applications'), { recursive: true });
    writeFileSync(
      this.path('home', '.local', 'share', 'applications', 'hostdesk-test-opener.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %u\n` +
        'MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\nNoDisplay=true\n',
    );
    mkdirSync(this.path('home', '.config'), { recursive: true });
    writeFileSync(
      this.path('home', '.config', 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=hostdesk-test-opener.desktop\n' +
        'x-scheme-handler/https=hostdesk-test-opener.desktop\ninode/directory=hostdesk-test-opener.desktop\n',
    );
  }

  private async launch(options: StartOptions) {
    this.syncplayPort = await freePort();
    for (const d of ['home/.cache', 'home/.local/share', 'run', 'app']) mkdirSync(this.path(d), { recursive: true });
    chmodSync(this.path('run'), 0o700);
    this.installOpener();
    this.exe = programPath();
    if (options.ownCopy) {
      this.exe = this.path('bin', 'corvanithhostdesk');
      mkdirSync(dirname(this.exe));
      copyFileSync(programPath(), this.exe);
      chmodSync(this.exe, 0o755);
    }
    this.writeSettings(options);
    for (const [file, text] of Object.entries(options.files ?? {})) {
      mkdirSync(dirname(this.path('app', file)), { recursive: true, mode: 0o700 });
      writeFileSync(this.path('app', file), text, { mode: 0o600 });
    }
    if (options.hosts !== undefined) {
      writeFileSync(this.hostsFile, options.hosts);
      writeFileSync(this.path('resolv.conf'), 'nameserver 127.0.0.1\n');
      this.ownMounts = true;
    }
    this.env = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: this.path('home'),
      XDG_CONFIG_HOME: this.path('home', '.config'),
      XDG_DATA_HOME: this.path('home', '.local', 'share'),
      XDG_CACHE_HOME: this.path('home', '.cache'),
      XDG_RUNTIME_DIR: this.path('run'),
      CORVANITHHOSTDESK_HOME: this.path('app'),
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
      // Inherited by everything the program starts: how the stop finds them all.
      HOSTDESK_TEST_RUN: this.marker,
      ...options.env,
    };
    await this.boot();
  }

  // One run of the program in a display and bus of its own, up to the point
  // where the tray can sign a browser in.
  private async boot() {
    const panels = (this.log().match(/browser control panel on 127\.0\.0\.1/g) ?? []).length;
    // xvfb-run -a looks for a free display from the number given; parallel
    // runs start from different numbers and retry when two still collide.
    for (let attempt = 0; attempt < 3; attempt++) {
      const first = 100 + ((process.pid * 7 + attempt * 131 + Math.floor(Math.random() * 400)) % 800);
      this.spawnSession(first);
      const up = await waitFor('the session bus', () => existsSync(this.path('bus')) || this.exitCode !== null, 30_000);
      if (up && existsSync(this.path('bus'))) break;
      await this.exited;
      this.exited = new Promise((r) => (this.resolveExit = r));
      this.exitCode = null;
    }
    if (!existsSync(this.path('bus'))) throw new Error('the display and the session bus did not come up');
    this.bus = readFileSync(this.path('bus'), 'utf8').trim();
    // The panel listens before the tray's "Open in Browser" can sign anyone in.
    await waitFor(
      'the browser control panel',
      () => {
        if (this.exitCode !== null) throw new Error(`the program ended with ${this.exitCode}`);
        return (this.log().match(/browser control panel on 127\.0\.0\.1/g) ?? []).length > panels;
      },
      60_000,
    );
    await waitFor('the tray menu', async () => (await this.menu()).some((r) => r.label === 'Open in Browser' && r.enabled), 30_000);
  }

  /** The exit code once the program ends by itself; null when it still runs after `timeoutMs`. */
  async exit(timeoutMs = 60_000): Promise<number | null> {
    let timer: NodeJS.Timeout | undefined;
    const late = new Promise<null>((r) => (timer = setTimeout(() => r(null), timeoutMs)));
    try {
      return await Promise.race([this.exited, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  /**
   * Ends the program the way stop() does but keeps its folders, runs
   * `whileDown`, then starts the program again on the same folders.
   */
  async restart(whileDown: () => Promise<void> = async () => {}): Promise<number | null> {
    const code = await this.end();
    await whileDown();
    this.exited = new Promise((r) => (this.resolveExit = r));
    this.exitCode = null;
    rmSync(this.path('pid'), { force: true });
    await this.boot();
    return code;
  }

  private spawnSession(display: number) {
    rmSync(this.path('bus'), { force: true });
    const inner =
      'echo "$DBUS_SESSION_BUS_ADDRESS" > "$1.tmp" && mv "$1.tmp" "$1"; echo $$ > "$2"; exec "$3" --minimized';
    const out = this.path('program.log');
    const fd = openSync(out, 'a', 0o600);
    let argv = ['xvfb-run', '-a', '-n', String(display), '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--', 'sh', '-c', inner, 'sh', this.path('bus'), this.path('pid'), this.exe];
    if (this.ownMounts) {
      // unshare execs (no fork), so the child is still the session's leader.
      const bind = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && exec "$@"';
      argv = ['unshare', '-m', '--propagation', 'private', 'sh', '-c', bind, 'sh', this.hostsFile, this.path('resolv.conf'), ...argv];
    }
    this.child = spawn(argv[0], argv.slice(1), { env: this.env, detached: true, stdio: ['ignore', fd, fd] });
    closeSync(fd);
    this.child.on('exit', (code, signal) => {
      this.exitCode = code ?? 128 + (signal ? signalNumber(signal) : 0);
      this.resolveExit(this.exitCode);
    });
  }

  private programPid(): number | null {
    try {
      const pid = Number(readFileSync(this.path('pid'), 'utf8').trim());
      return pid > 0 ? pid : null;
    } catch {
      return null;
    }
  }

  async menu(): Promise<MenuRow[]> {
    const env = { ...this.env, DBUS_SESSION_BUS_ADDRESS: this.bus };
    const r = await run('gdbus', ['call', '--session', '--dest', kBusName, '--object-path', kMenuPath, '--method', 'com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '[]'], env);
    return r.code === 0 ? parseLayout(r.out) : [];
  }

  /** Clicks the tray item with this label the way a desktop's tray host does. */
  async clickMenu(label: string): Promise<void> {
    const row = (await this.menu()).find((r) => r.label === label);
    if (!row) throw new Error(`no tray item "${label}"`);
    const env = { ...this.env, DBUS_SESSION_BUS_ADDRESS: this.bus };
    const r = await run('gdbus', ['call', '--session', '--dest', kBusName, '--object-path', kMenuPath, '--method', 'com.canonical.dbusmenu.Event', String(row.id), 'clicked', '<0>', '0'], env);
    if (r.code !== 0) throw new Error(`clicking "${label}" failed: ${r.err}`);
  }

  /** Clicks "Open in Browser" and returns the sign-in link the program opened. */
  async signInLink(): Promise<string> {
    const before = this.opened().length;
    await this.clickMenu('Open in Browser');
    return waitFor('the sign-in link', () => this.opened().slice(before).find((u) => u.includes('/api/auth?token=')), 20_000);
  }

  /** The program's display (DISPLAY and XAUTHORITY as xvfb-run gave them), read from its environment. */
  private displayEnv(): NodeJS.ProcessEnv {
    const pid = this.programPid();
    if (!pid) throw new Error('the program is not running');
    const vars = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
    const get = (name: string) => vars.find((v) => v.startsWith(`${name}=`))?.slice(name.length + 1);
    return { PATH: process.env.PATH, DISPLAY: get('DISPLAY'), XAUTHORITY: get('XAUTHORITY') };
  }

  /** Titles of the windows shown on the program's display: its window, and its dialogs while they are open. */
  async desktopWindows(): Promise<string[]> {
    const r = await run('python3', [join(here, 'desktop_windows.py'), 'list'], this.displayEnv());
    if (r.code !== 0) throw new Error(`listing the windows failed: ${r.err}`);
    return r.out.split('\n').filter(Boolean);
  }

  /** Closes the windows with this title the way a window manager's close button does. */
  async closeDesktopWindow(title: string): Promise<void> {
    const r = await run('python3', [join(here, 'desktop_windows.py'), 'close', title], this.displayEnv());
    if (r.code !== 0) throw new Error(`closing "${title}" failed (${r.code}): ${r.err}`);
  }

  /** The settings file as the program last wrote it. */
  savedSettings(): { [section: string]: { [key: string]: Json } } {
    return JSON.parse(readFileSync(this.settingsFile, 'utf8'));
  }

  /** Ends the program (a stop signal, as the desktop sends at log-out), then every process it left. */
  async stop(): Promise<number | null> {
    if (!live.has(this)) return this.exitCode;
    const code = await this.end();
    live.delete(this);
    mkdirSync(kResults, { recursive: true });
    if (existsSync(this.path('program.log'))) copyFileSync(this.path('program.log'), join(kResults, `${this.name}.log`));
    rmSync(this.dir, { recursive: true, force: true });
    return code;
  }

  // The program's exit code (null when it had to be killed).
  private async end(): Promise<number | null> {
    const pid = this.programPid();
    if (pid && this.exitCode === null) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        /* already gone */
      }
      await Promise.race([this.exited, new Promise((r) => setTimeout(r, 30_000))]);
    }
    const code = this.exitCode;
    this.killNow();
    await waitFor('the processes of the run to end', () => this.leftovers().length === 0, 10_000).catch(() => {});
    return code;
  }

  /** Processes that carry this run's marker (the program, its display, its bus, their children). */
  leftovers(): number[] {
    const found: number[] = [];
    const needle = `HOSTDESK_TEST_RUN=${this.marker}\0`;
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (readFileSync(`/proc/${entry}/environ`, 'latin1').includes(needle)) found.push(Number(entry));
      } catch {
        /* gone, or not ours */
      }
    }
    return found;
  }

  /** SIGKILL for the session's process group and for every process with the marker. */
  killNow() {
    if (this.child?.pid) {
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch {
        /* the group is gone */
      }
    }
    for (const pid of this.leftovers()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    }
  }
}

function signalNumber(signal: NodeJS.Signals): number {
  const table: Partial<Record<NodeJS.Signals, number>> = { SIGHUP: 1, SIGINT: 2, SIGKILL: 9, SIGTERM: 15, SIGABRT: 6, SIGSEGV: 11 };
  return table[signal] ?? 0;
}
