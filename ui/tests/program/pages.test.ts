// Each page of the interface in chromium against the real program in browser
// mode: what it shows from the program's own state, and what its controls
// change in the running program and in its settings file.
import { existsSync, readFileSync, statfsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchGuarded, type GuardedBrowser } from './browser';
import { TestDevice } from './devices';
import type { StartOptions } from './program';
import { fileBytes, RelayMember, relayFile } from './relay';
import {
  addressLines,
  button,
  buttonsOf,
  card,
  expectToast,
  field,
  invoke,
  kWait,
  listRows,
  openForTest,
  showPage,
  toggle,
  toggleState,
  type Opened,
} from './support';

interface Snap {
  version: string;
  syncplayVersion: string;
  settings: { syncplay: Record<string, unknown> & { port: number } };
  addresses: { syncplayLan: string | null; syncplayPublic: string | null };
  jellyfin: { pinnedVersion: string };
  update: { managedBy: string | null; supported: boolean; unattended: boolean; phase: string };
  devices: { approved: { fingerprint: string; name: string; lastUsername: string | null }[] };
}
interface LogLine {
  seq: number;
  time: number;
  level: string;
  target: string;
  message: string;
}

let browser: GuardedBrowser;
let opened: Opened | null = null;
const devices: TestDevice[] = [];
const members: RelayMember[] = [];

beforeAll(async () => {
  browser = await launchGuarded();
});
afterAll(async () => browser?.close());
afterEach(async () => {
  for (const d of devices.splice(0)) d.stop();
  for (const m of members.splice(0)) m.close();
  const code = await opened?.program.stop();
  const errors = opened?.errors ?? [];
  opened = null;
  await browser.context.clearCookies();
  await browser.context.clearPermissions();
  for (const p of browser.context.pages()) await p.close();
  const blocked = browser.blocked.splice(0);
  expect(errors).toEqual([]);
  expect(blocked).toEqual([]);
  expect(code).toBe(0);
});

async function open(name: string, options: StartOptions = {}) {
  opened = await openForTest(browser, name, options);
  return opened;
}

describe('pages against the program', () => {
  it('Dashboard: one card per service with its texts, and the App card acting on the desktop', async () => {
    const { page, program } = await open('dashboard');
    const snap = await invoke<Snap>(page, 'get_state');
    const port = program.syncplayPort;
    expect(await page.locator('.lead').innerText()).toBe(
      'Host a Syncplay server and a Jellyfin server, and share your Plex, for CorvanithView and other Syncplay clients.',
    );
    expect(await page.locator('section.card .card-head h2').allInnerTexts()).toEqual([
      'Syncplay',
      'Jellyfin',
      'Plex',
      'Internet access',
      'App',
      'Updates',
    ]);

    const sync = card(page, 'Syncplay');
    await expect.poll(() => sync.locator('.card-head .pill').innerText(), kWait).toBe('Running');
    expect(await sync.locator('.sub').innerText()).toBe("Keeps everyone's playback in sync.");
    expect(await toggleState(sync, 'Syncplay server')).toEqual({ hint: `Port ${port}`, checked: true, disabled: false });
    expect(await addressLines(sync)).toEqual([
      ['On your network', snap.addresses.syncplayLan ?? '–'],
      ['Over the internet', snap.addresses.syncplayPublic ?? '–'],
    ]);
    expect(await buttonsOf(sync)).toEqual(['Syncplay settings', 'Voice']);

    const jf = card(page, 'Jellyfin');
    expect(await jf.locator('.card-head .pill').innerText()).toBe('Off');
    expect(await jf.locator('.sub').innerText()).toBe('Your media library, streamed to CorvanithView.');
    expect(await toggleState(jf, 'Jellyfin server')).toEqual({
      hint: `Downloads Jellyfin ${snap.jellyfin.pinnedVersion} when switched on`,
      checked: false,
      disabled: false,
    });
    expect(await addressLines(jf)).toEqual([]);

    const plex = card(page, 'Plex');
    expect(await plex.locator('.card-head .pill').innerText()).toBe('Off');
    expect(await plex.locator('.sub').innerText()).toBe('Your own Plex Media Server, shared with your Syncplay users.');
    expect(await toggleState(plex, 'Plex Media Server')).toEqual({
      hint: 'Works with the Plex Media Server you installed from plex.tv',
      checked: false,
      disabled: false,
    });

    const net = card(page, 'Internet access');
    expect(await net.locator('.sub').innerText()).toBe('Let friends outside your home network connect.');
    expect(await listRows(net)).toEqual([
      ['Encryption (DuckDNS)', 'Off'],
      ['Port forwarding (UPnP)', 'Off'],
    ]);
    expect(await toggleState(net, 'Forward ports with UPnP')).toEqual({
      hint: 'Asks your router to forward Syncplay. Network settings picks them one by one',
      checked: false,
      disabled: false,
    });

    const app = card(page, 'App');
    expect(await app.locator('.sub').innerText()).toBe('Closing the window keeps the servers running in the tray.');
    expect(await toggleState(app, 'Browser access')).toEqual({
      hint: 'Turning this off disconnects this browser tab',
      checked: true,
      disabled: false,
    });
    // In a browser there is no "Open in browser" button.
    expect(await buttonsOf(app)).toEqual(['Open data folder']);

    const updates = card(page, 'Updates');
    expect(await updates.locator('.sub').innerText()).toBe(`You're running version ${snap.version}.`);
    // A copy that updates itself, not checked yet.
    expect(snap.update).toMatchObject({ managedBy: null, supported: true, unattended: true, phase: 'idle' });
    expect(await updates.locator('.card-head .pill').innerText()).toBe('Not checked yet');
    expect(await toggleState(updates, 'Automatic updates')).toEqual({
      hint: 'Downloads and installs new versions when nobody is using Syncplay',
      checked: false,
      disabled: false,
    });
    expect(await field(updates, 'Check every').inputValue()).toBe('30');
    expect(await field(updates, 'Check every').locator('option').allInnerTexts()).toEqual([
      '15 minutes',
      '30 minutes',
      '1 hour',
      '2 hours',
      '6 hours',
      '12 hours',
      'Daily',
    ]);
    expect(await buttonsOf(updates)).toEqual(['Check for updates']);

    // Start with system: the program registers itself in the scratch HOME.
    const entry = program.path('home', '.config', 'autostart', 'corvanithhostdesk.desktop');
    expect(await toggleState(app, 'Start with system')).toMatchObject({ hint: 'Starts minimized to the tray', checked: false });
    await toggle(app, 'Start with system').click();
    await expect.poll(() => toggle(app, 'Start with system').locator('input').isChecked(), kWait).toBe(true);
    expect(existsSync(entry) && readFileSync(entry, 'utf8')).toContain(' --minimized\n');
    await toggle(app, 'Start with system').click();
    await expect.poll(() => existsSync(entry), kWait).toBe(false);

    // Open data folder goes to the desktop's file manager (the recording stand-in).
    await button(app, 'Open data folder').click();
    await expect.poll(() => program.opened().some((u) => decodeURI(u).endsWith('/app/data')), kWait).toBe(true);
  });

  it('Voice: status, switches with their toasts, and limits with the validation error, an emptied field and a slow save', async () => {
    const { page, program } = await open('voice');
    const port = program.syncplayPort;
    await showPage(page, 'Voice');
    expect(await page.locator('.lead').innerText()).toBe(
      `Room voice is relayed on Syncplay port ${port}. There is no extra port to open. Every switch here takes effect immediately. No restart.`,
    );
    await expect.poll(() => page.locator('.page-head .pill').innerText(), kWait).toBe('On');
    const status = card(page, 'Status');
    expect(await listRows(status)).toEqual([
      ['Relay', 'Enabled'],
      ['Provider', 'Discord Application Lobbies'],
      ['Application ID', '1318457326094520351'],
      ['Syncplay port', String(port)],
      ['People in voice', '0'],
    ]);
    expect(await status.getByText('No one is in voice.', { exact: true }).count()).toBe(1);

    const switches = card(page, 'Switches');
    expect(await toggleState(switches, 'Voice chat')).toEqual({
      hint: `Relayed on Syncplay port ${port}. No extra port to open. Takes effect immediately. When off, clients are told "voice disabled on this server".`,
      checked: true,
      disabled: false,
    });
    const flips: [string, string, string][] = [
      ['In-band FEC', 'voiceFec', 'FEC setting saved. Clients are told immediately.'],
      ['DTX', 'voiceDtx', 'DTX setting saved. Clients are told immediately.'],
      ['Log dropped frames', 'voiceDiagnostics', 'Voice logging saved. Takes effect immediately.'],
    ];
    for (const [label, key, message] of flips) {
      expect(await toggleState(switches, label)).toMatchObject({ checked: true, disabled: false });
      await toggle(switches, label).click();
      await expectToast(page, 'ok', message);
      expect(await toggle(switches, label).locator('input').isChecked()).toBe(false);
      expect(program.savedSettings().syncplay[key]).toBe(false);
    }

    await toggle(switches, 'Voice chat').click();
    await expectToast(page, 'ok', 'Voice chat is off. Clients are told "voice disabled on this server". Takes effect immediately.');
    await expect.poll(() => listRows(status).then((r) => r[0][1]), kWait).toBe('Disabled');
    expect(await page.locator('.page-head .pill').innerText()).toBe('Off');
    await toggle(switches, 'Voice chat').click();
    await expectToast(page, 'ok', `Voice chat is on. It uses Syncplay port ${port} and takes effect immediately.`);
    await expect.poll(() => listRows(status).then((r) => r[0][1]), kWait).toBe('Enabled');

    const limits = card(page, 'Limits');
    expect(await limits.locator('.sub').innerText()).toBe('Saved limits apply to the running relay immediately. No restart.');
    expect(await button(limits, 'Save limits').isDisabled()).toBe(true);
    expect(await button(limits, 'Revert').isDisabled()).toBe(true);
    // Out of range: the program's validation answers, nothing is saved, the typed value stays.
    await field(limits, 'Seats per room').fill('40');
    expect(await button(limits, 'Save limits').isEnabled()).toBe(true);
    await button(limits, 'Save limits').click();
    await expectToast(page, 'err', 'Your change was not saved: voice seats per room must be between 1 and 32');
    expect(await field(limits, 'Seats per room').inputValue()).toBe('40');
    expect(program.savedSettings().syncplay.voiceMaxParticipants).toBe(8);

    // Emptied with the keyboard: the field stays empty, and saving it is the validation's refusal.
    await field(limits, 'Seats per room').click();
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Backspace');
    expect(await field(limits, 'Seats per room').inputValue()).toBe('');
    await button(limits, 'Save limits').click();
    await expectToast(page, 'err', 'Your change was not saved: voice seats per room must be between 1 and 32');
    expect(await field(limits, 'Seats per room').inputValue()).toBe('');
    expect(program.savedSettings().syncplay.voiceMaxParticipants).toBe(8);

    // A save the test holds back: both buttons stay disabled until it is answered.
    await field(limits, 'Seats per room').fill('12');
    await field(limits, 'Max bitrate (bit/s)').fill('64000');
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    const held = new Promise<void>((arrived) =>
      page.route('**/api/invoke/update_settings', async (route) => {
        arrived();
        await released;
        await route.continue();
      }),
    );
    await button(limits, 'Save limits').click();
    await held;
    expect(await button(limits, 'Save limits').isDisabled()).toBe(true);
    expect(await button(limits, 'Revert').isDisabled()).toBe(true);
    release();
    await expectToast(page, 'ok', 'Voice limits saved. They take effect immediately.');
    await page.unroute('**/api/invoke/update_settings');
    await expect.poll(() => button(limits, 'Save limits').isDisabled(), kWait).toBe(true);
    expect(program.savedSettings().syncplay).toMatchObject({ voiceMaxParticipants: 12, voiceMaxBitrate: 64000 });

    await page.reload();
    await showPage(page, 'Voice');
    expect(await field(card(page, 'Limits'), 'Seats per room').inputValue()).toBe('12');
    expect(await field(card(page, 'Limits'), 'Max bitrate (bit/s)').inputValue()).toBe('64000');
    expect(await toggle(card(page, 'Switches'), 'DTX').locator('input').isChecked()).toBe(false);
  });

  it('Syncplay: the settings form saves, refuses a missing password, reverts and reloads', async () => {
    const { page, program } = await open('syncplay-settings');
    await showPage(page, 'Syncplay');
    const server = card(page, 'Server');
    await expect.poll(() => server.locator('.note').innerText(), kWait).toBe(
      'Connections are unencrypted. Set up DuckDNS or your own domain on the Network page to enable TLS. Anyone who knows the address can join.',
    );
    const form = card(page, 'Settings');
    expect(await form.locator('.sub').innerText()).toBe('Changing the port restarts the server and disconnects everyone.');
    expect(await field(form, 'Port').inputValue()).toBe(String(program.syncplayPort));
    expect(await button(form, 'Save').isDisabled()).toBe(true);

    await field(form, 'Who can join').selectOption('passwordOnly');
    await field(form, 'Max chat message length').fill('300');
    await field(form, 'Welcome message').fill('Popcorn at eight');
    await toggle(form, 'Isolate rooms').click();
    // A password is needed for this way of joining.
    await button(form, 'Save').click();
    await expectToast(page, 'err', 'Your change was not saved: Enter a Syncplay password, or choose who can join another way');
    expect(await field(form, 'Welcome message').inputValue()).toBe('Popcorn at eight');

    await field(form, 'Server password').fill('hunter22');
    await button(form, 'Save').click();
    await expectToast(page, 'ok', 'Syncplay settings saved');
    await expect.poll(() => button(form, 'Save').isDisabled(), kWait).toBe(true);
    expect(await button(form, 'Revert').isDisabled()).toBe(true);
    expect(program.savedSettings().syncplay).toMatchObject({
      access: 'passwordOnly',
      password: 'hunter22',
      maxChatMessageLength: 300,
      motd: 'Popcorn at eight',
      isolateRooms: true,
    });
    await expect
      .poll(() => server.locator('.note').innerText(), kWait)
      .toContain('Every client needs the server password, including approved CorvanithView devices.');

    // An edit not saved is taken back by Revert.
    await field(form, 'Welcome message').fill('changed my mind');
    await button(form, 'Revert').click();
    expect(await field(form, 'Welcome message').inputValue()).toBe('Popcorn at eight');

    await page.reload();
    await showPage(page, 'Syncplay');
    const again = card(page, 'Settings');
    expect(await field(again, 'Who can join').inputValue()).toBe('passwordOnly');
    expect(await field(again, 'Server password').inputValue()).toBe('hunter22');
    expect(await field(again, 'Max chat message length').inputValue()).toBe('300');
    expect(await field(again, 'Welcome message').inputValue()).toBe('Popcorn at eight');
    expect(await toggle(again, 'Isolate rooms').locator('input').isChecked()).toBe(true);
  });

  it('Syncplay: a device asking for approval is approved from the page and joins', async () => {
    const { page, program } = await open('syncplay-devices', { settings: { syncplay: { access: 'approved' } } });
    const key = program.path('device.pem');
    const device = new TestDevice({
      port: program.syncplayPort,
      key,
      username: 'alice',
      deviceName: 'Living room TV',
      requestAccess: true,
      untilJoined: true,
      timeoutSeconds: 90,
    });
    devices.push(device);

    const sync = card(page, 'Syncplay');
    await sync.locator('.notice.warn', { hasText: '1 device is waiting for approval.' }).waitFor({ timeout: 30_000 });
    expect(await buttonsOf(sync)).toEqual(['Review devices', 'Voice']);
    await button(sync, 'Review devices').click();
    await page.locator('h1', { hasText: 'Syncplay' }).waitFor();

    const list = card(page, 'Devices');
    expect(await list.locator('.sub').innerText()).toBe(
      'CorvanithView devices prove who they are with a key of their own. Compare the code with the one the device shows before approving it.',
    );
    expect(await list.locator('h3').allInnerTexts()).toEqual(['Waiting for approval', 'Approved']);
    const fingerprint = await TestDevice.fingerprint(key);
    const pending = list.locator('.device', { hasText: 'Living room TV' });
    expect(await pending.locator('code').innerText()).toBe(fingerprint);
    expect(await pending.locator('.muted').innerText()).toMatch(/^alice · 127\.0\.0\.1 · .+$/);
    expect(await list.getByText('No devices yet.', { exact: true }).count()).toBe(1);

    await button(pending, 'Approve').click();
    await expectToast(page, 'ok', 'Living room TV approved');
    expect(await device.exited(30_000)).toBe(0);
    expect(device.output()).toContain('"approved"');
    await expect.poll(() => list.locator('h3').allInnerTexts(), kWait).toEqual(['Approved']);
    const approved = list.locator('.device', { hasText: 'Living room TV' });
    expect(await approved.locator('code').innerText()).toBe(fingerprint);
    await expect.poll(() => approved.locator('.muted').innerText(), kWait).toMatch(/^Last seen .+ as alice$/);
    expect(readFileSync(program.path('app', 'config', 'syncplay-devices.json'), 'utf8')).toContain(fingerprint);
    // The Dashboard no longer asks for a review.
    await showPage(page, 'Dashboard');
    expect(await buttonsOf(card(page, 'Syncplay'))).toEqual(['Syncplay settings', 'Voice']);
  });

  it('Syncplay: a managed room is created, joined under its short name, and its passwords reset', async () => {
    const { page, program } = await open('syncplay-managed-room');
    await showPage(page, 'Syncplay');
    const managed = card(page, 'Create a managed room');
    expect(await managed.locator('.sub').innerText()).toBe(
      'Only the room\'s operators can play, pause, seek and change the playlist. Anyone else who joins can watch but not control.',
    );
    expect(await button(managed, 'Create').isDisabled()).toBe(true);
    await managed.getByPlaceholder('Room name').fill('Movie night');
    await button(managed, 'Create').click();
    await expect.poll(() => addressLines(managed).then((l) => l.map(([k]) => k)), kWait).toEqual(['Room name', 'Operator password']);
    const [[, room], [, password]] = await addressLines(managed);
    expect(room).toMatch(/^\+Movie night:\w{12}$/);
    expect(password.length).toBeGreaterThan(0);
    expect(await managed.locator('.note').innerText()).toBe(
      'Join this room in Syncplay, then enter the password under Room → Identify as room operator. Share the room name with everyone, and the password only with the people who should control playback.',
    );

    // A client in that room: listed under the short name, with the lock and no operator.
    const rooms = card(page, 'Rooms');
    expect(await rooms.innerText()).toContain('Nobody is connected.');
    devices.push(new TestDevice({ port: program.syncplayPort, key: program.path('viewer.pem'), username: 'bob', room, timeoutSeconds: 90 }));
    const entry = rooms.locator('.room');
    await entry.waitFor({ timeout: 30_000 });
    expect(await entry.locator('.room-head strong').innerText()).toBe('Movie night');
    expect(await entry.locator('.room-head strong').getAttribute('title')).toBe(room);
    expect(await entry.getByRole('img', { name: 'Managed room' }).count()).toBe(1);
    expect(await entry.locator('.room-users').innerText()).toBe('bob');
    expect(await entry.getByText('No operator yet: nobody can play, pause or seek.', { exact: true }).count()).toBe(1);

    await button(managed, 'Reset all managed-room passwords…').click();
    expect(await managed.locator('.confirm p').innerText()).toBe('Every managed room name and password made so far stops working.');
    await button(managed, 'Reset').click();
    await expectToast(page, 'ok', 'Managed-room passwords reset');
    expect(await managed.locator('.made-room').count()).toBe(0);
  });

  it('Syncplay: the relay cache size is saved, a relayed file fills the cache and Clear cache empties it', async ({ skip }) => {
    // The relay leaves 2 GB of its disk free: on a fuller disk it caches nothing.
    const disk = statfsSync(tmpdir());
    if (disk.bavail * disk.bsize < 2.5e9) skip();
    const { page, program } = await open('syncplay-relay', { settings: { syncplay: { relayCacheGb: 2 } } });
    await showPage(page, 'Syncplay');
    const extras = card(page, 'CorvanithView extras');
    const block = extras.locator('.block');
    const note = block.locator('.note');
    const kKept = ' used. The cache is emptied when the app starts, and at least 2 GB of the disk always stays free.';
    // Sizes in decimal units: 2 GiB shows as 2.15 GB.
    await expect.poll(() => note.innerText(), kWait).toBe('0 MB of 2.15 GB' + kKept);
    expect(await button(block, 'Clear cache').isDisabled()).toBe(true);
    expect(await field(block, 'Cache size (GB)').inputValue()).toBe('2');
    expect(await button(block, 'Save').isDisabled()).toBe(true);

    await field(block, 'Cache size (GB)').fill('0');
    await button(block, 'Save').click();
    await expectToast(page, 'err', 'Your change was not saved: the relay cache must be between 1 and 2000 GB');
    await field(block, 'Cache size (GB)').fill('3');
    await button(block, 'Save').click();
    await expectToast(page, 'ok', 'Cache size saved');
    await expect.poll(() => note.innerText(), kWait).toBe('0 MB of 3.22 GB' + kKept);
    expect(await button(block, 'Save').isDisabled()).toBe(true);
    expect(program.savedSettings().syncplay.relayCacheGb).toBe(3);

    // Two members of one room: one offers a file, the other downloads it through this PC.
    const seed = await RelayMember.join(program.syncplayPort, 'seed', 'movie');
    members.push(seed);
    const view = await RelayMember.join(program.syncplayPort, 'view', 'movie');
    members.push(view);
    await relayFile(seed, view, 'film.mkv', fileBytes(5_000_000), 'c'.repeat(64));
    await expect.poll(() => note.innerText(), kWait).toBe('5 MB of 3.22 GB' + kKept);
    const room = card(page, 'Rooms').locator('.room', { hasText: 'movie' });
    await expect
      .poll(() => room.locator('.muted').allInnerTexts(), kWait)
      .toEqual([expect.stringMatching(/^Relaying film\.mkv: 5 MB of 5 MB cached, 1 source, \d+ viewers?, (idle|\d+\.\d Mbit\/s)$/)]);

    await button(block, 'Clear cache').click();
    await expectToast(page, 'ok', 'Relay cache cleared');
    await expect.poll(() => note.innerText(), kWait).toBe('0 MB of 3.22 GB' + kKept);
    expect(await button(block, 'Clear cache').isDisabled()).toBe(true);

    await page.reload();
    await showPage(page, 'Syncplay');
    expect(await field(card(page, 'CorvanithView extras'), 'Cache size (GB)').inputValue()).toBe('3');
  });

  it('Logs: level and text filters, follow, copy and clear', async () => {
    // A stored access that the settings check refuses makes every tray toggle
    // fail with a warning: a way to add log lines on demand.
    const { page, program } = await open('logs', { settings: { syncplay: { access: 'passwordOnly', password: '' } } });
    await program.clickMenu('Jellyfin server');
    await showPage(page, 'Logs');
    const box = page.locator('.log-box');
    const lines = box.locator('.log-line');
    const warning = 'WARN tray tray toggle failed';
    const lineTexts = () => lines.evaluateAll((els) => els.map((e) => Array.from(e.children).slice(1).map((c) => c.textContent).join(' ')));
    await expect.poll(() => lineTexts().then((t) => t.some((l) => l.startsWith(warning))), kWait).toBe(true);
    // Messages carry their fields after the text.
    await box.getByText(/^browser control panel on 127\.0\.0\.1 port=\d+$/).waitFor();

    const levels = async () => new Set((await lines.locator('.log-level').allInnerTexts()).map((l) => l.trim()));
    expect([...(await levels())].every((l) => ['ERROR', 'WARN', 'INFO'].includes(l))).toBe(true);
    const infoCount = await lines.count();
    const level = page.getByLabel('Level');
    await level.selectOption('debug');
    await expect.poll(() => levels().then((l) => l.has('DEBUG')), kWait).toBe(true);
    expect(await lines.count()).toBeGreaterThan(infoCount);
    await level.selectOption('warn');
    await expect.poll(() => levels().then((l) => [...l].every((x) => x === 'WARN' || x === 'ERROR')), kWait).toBe(true);
    expect(await lines.count()).toBeGreaterThan(0);
    await level.selectOption('error');
    const logs = await invoke<LogLine[]>(page, 'get_logs');
    const errorCount = logs.filter((l) => l.level === 'error').length;
    await expect.poll(() => lines.count(), kWait).toBe(errorCount);
    if (errorCount === 0) expect(await box.innerText()).toBe('No log lines.');

    // The filter matches the target as well as the message, ignoring case.
    await level.selectOption('debug');
    const filter = page.getByPlaceholder('Filter');
    await filter.fill('TRAY');
    await expect.poll(() => lineTexts().then((t) => t.length > 0 && t.every((l) => l.toLowerCase().includes('tray'))), kWait).toBe(true);
    await filter.fill('Control Panel On');
    await expect.poll(() => lineTexts(), kWait).toEqual([expect.stringMatching(/^INFO web browser control panel on 127\.0\.0\.1/)]);
    await filter.fill('');

    // Follow keeps the end in view as lines arrive; without it the view stays
    // put. Each tray click adds one warning: wait for it in the program's log
    // and then on the page, so every count below is exact.
    const warnings = async () => (await invoke<LogLine[]>(page, 'get_logs')).filter((l) => l.message.startsWith('tray toggle failed')).length;
    const addWarning = async () => {
      const n = await warnings();
      await program.clickMenu('Jellyfin server');
      await expect.poll(warnings, kWait).toBe(n + 1);
      await expect.poll(() => lines.count(), kWait).toBe(n + 1);
    };
    await filter.fill('tray toggle failed');
    await page.setViewportSize({ width: 1280, height: 400 });
    const gap = () => box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight);
    const overflow = () => box.evaluate((b) => b.scrollHeight > b.clientHeight + 20);
    for (let i = 0; i < 60 && !(await overflow()); i++) await addWarning();
    expect(await overflow()).toBe(true);
    await addWarning();
    await expect.poll(gap, kWait).toBeLessThan(2);
    await page.getByLabel('Follow').uncheck();
    await box.evaluate((b) => (b.scrollTop = 0));
    await addWarning();
    expect(await box.evaluate((b) => b.scrollTop)).toBe(0);

    // Copy: the shown lines, one per line with the ISO time.
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: opened!.origin });
    await page.bringToFront();
    expect(await lineTexts().then((t) => t.every((l) => l.startsWith(warning)))).toBe(true);
    const shown = await lines.count();
    await button(page, 'Copy').click();
    await expectToast(page, 'ok', 'Copied');
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
    expect(copied).toHaveLength(shown);
    for (const l of copied) expect(l).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN tray: tray toggle failed item=jellyfin error=Enter a Syncplay password/);

    // Clear empties the program's log too.
    await filter.fill('');
    await button(page, 'Clear').click();
    await expect.poll(() => box.innerText(), kWait).toBe('No log lines.');
    const after = await invoke<LogLine[]>(page, 'get_logs');
    expect(after.filter((l) => l.message.startsWith('browser control panel on'))).toEqual([]);
  });

  it('About: version, links and licence', async () => {
    const { page } = await open('about');
    const snap = await invoke<Snap>(page, 'get_state');
    await showPage(page, 'About');
    expect(await page.locator('.about-head h2').innerText()).toBe('CorvanithHostdesk');
    expect(await page.locator('.about-head .muted').innerText()).toBe(`Version ${snap.version}`);
    const links = card(page, 'Links');
    expect(
      await links.locator('.link-card').evaluateAll((els) =>
        els.map((e) => [e.querySelector('.link-label')?.textContent, e.querySelector('.hint')?.textContent]),
      ),
    ).toEqual([
      ['Website', 'Downloads for Windows, macOS and Linux'],
      ['Setup guide', 'How to configure Syncplay, Jellyfin and Plex'],
      ['Internet access', 'Port forwarding, DuckDNS and free HTTPS'],
      ['CorvanithView', 'The watch-together app this server is made for'],
      ['Source code', 'Report problems and follow development on GitHub'],
    ]);
    const licence = await card(page, 'License').locator('p').innerText();
    expect(licence).toContain(`Syncplay ${snap.syncplayVersion}`);
    expect(licence).toContain('Syncplay 1.7 clients');
    // In a browser an outside link opens a new tab (which the test's guard stops).
    const tab = browser.context.waitForEvent('page');
    await links.locator('.link-card', { hasText: 'Website' }).click();
    await tab;
    await expect.poll(() => browser.blocked.length, kWait).toBe(1);
    expect(browser.blocked.splice(0)).toEqual(['https://corvanith.com/']);
  });
});
