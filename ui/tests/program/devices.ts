// The device test client (tests/support/ecdsa_test_client.py) as a child
// process: a Syncplay connection that runs the device handshake on loopback.
import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { join } from 'node:path';
import { kSourceDir, waitFor } from './program';

const kClient = join(kSourceDir, 'tests', 'support', 'ecdsa_test_client.py');

export interface DeviceOptions {
  port: number;
  key: string; // PEM file, made on first use
  username: string;
  room?: string;
  deviceName?: string;
  requestAccess?: boolean;
  untilJoined?: boolean;
  timeoutSeconds?: number;
}

export class TestDevice {
  private child: ChildProcess;
  private out = '';
  code: number | null = null;

  constructor(o: DeviceOptions) {
    const args = [kClient, '--port', String(o.port), '--username', o.username, '--key', o.key, '--timeout', String(o.timeoutSeconds ?? 60)];
    if (o.room) args.push('--room', o.room);
    if (o.deviceName) args.push('--device-name', o.deviceName);
    if (o.requestAccess) args.push('--request-access');
    if (o.untilJoined) args.push('--until-joined');
    this.child = spawn('python3', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout!.on('data', (d) => (this.out += d));
    this.child.stderr!.on('data', (d) => (this.out += d));
    this.child.on('exit', (code, signal) => (this.code = code ?? (signal ? 128 : -1)));
  }

  /** Every line the server sent, and any error of the client. */
  output(): string {
    return this.out;
  }

  /** The exit code once the client ended on its own. */
  exited(timeoutMs = 30_000): Promise<number> {
    return waitFor('the device client to end', () => this.code !== null && { code: this.code }, timeoutMs).then((r) => r.code);
  }

  stop() {
    if (this.code === null) this.child.kill('SIGKILL');
  }

  /** The fingerprint of a key file, as the server shows it. */
  static fingerprint(key: string): Promise<string> {
    return new Promise((resolve, reject) =>
      execFile('python3', [kClient, '--key', key, '--fingerprint'], { encoding: 'utf8' }, (e, out) => (e ? reject(e) : resolve(out.trim()))),
    );
  }
}
