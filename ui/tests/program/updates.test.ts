// Self-update in chromium against the real program, with the release site
// stand-in as its feed: the Dashboard's Updates card through a check, a
// download and an install that replaces a copy of the program with a signed
// script, a release refused for its signature, the tray's install entry,
// and copies that a store or a package manager looks after.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { machine } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { waitFor, type Program } from './program';
import { UpdateSite } from './stand_ins';
import { button, buttonsOf, card, expectToast, invoke, kWait, programPerTest, toggle } from './support';

interface Snap {
  version: string;
  settings: { updates: { auto: boolean } } & Record<string, unknown>;
  update: { phase: string; managedBy: string | null; supported: boolean };
}

const t = programPerTest();

const pill = (scope: Locator) => scope.locator('.card-head .pill').innerText();
const notices = (scope: Locator) =>
  scope.locator('.notice').evaluateAll((els) => els.map((e) => [e.className, e.textContent]));
const trayLabels = async (program: Program) => (await program.menu()).map((r) => r.label);

/**
 * A new version that answers --help and otherwise writes its arguments and
 * whether the folders' lock was free when it started, then reports its start
 * as the program does once its set-up ends (the old process waits for that),
 * padded so that the hanging download stops at exactly half of it.
 */
function recordingScript(record: string): string {
  let script =
    '#!/bin/sh\n[ "$1" = --help ] && exit 0\n' +
    'if flock -n "$CORVANITHHOSTDESK_HOME/config/instance.lock" true; then lock=free; else lock=held; fi\n' +
    `printf '%s\\n' "$@" "lock=$lock" > '${record}'\n` +
    'printf 2.2.0 > "$CORVANITHHOSTDESK_HOME/data/update-started"\n' +
    `# ${'x'.repeat(64 * 1024)}\n`;
  if (script.length % 2) script += '\n';
  return script;
}

// A copy of the program from its own folder, with the release site as its feed.
async function startWithSite(name: string) {
  const site = t.track(await UpdateSite.start());
  const opened = await t.open(name, { ownCopy: true, env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: site.endpointsFile } });
  return { site, ...opened, updates: card(opened.page, 'Updates') };
}

describe('Updates card and tray against the release site', () => {
  it('checks, shows the download, installs from the page and starts the new file with the same arguments', async () => {
    const { site, page, program, updates } = await startWithSite('updates-install');
    const record = join(site.dir, 'started.txt');
    const script = recordingScript(record);
    await site.offer('hang', script);
    expect(await pill(updates)).toBe('Not checked yet');
    expect(await toggle(updates, 'Automatic updates').count()).toBe(1);
    expect(await trayLabels(program)).toContain('Check for updates');

    await button(updates, 'Check for updates').click();
    await expect.poll(() => pill(updates), kWait).toBe('Downloading 50%');
    expect(await button(updates, 'Check for updates').isDisabled()).toBe(true);
    await expect.poll(() => trayLabels(program), kWait).toContain('Downloading update\u2026');
    await site.resume();
    await expect.poll(() => pill(updates), kWait).toBe('Update 2.2.0 ready');
    expect(await buttonsOf(updates)).toEqual(['Install 2.2.0 and restart']);
    await expect.poll(() => trayLabels(program), kWait).toContain('Install update 2.2.0');
    expect(await site.requests()).toEqual({ feed: 1, file: 1 });

    await button(updates, 'Install 2.2.0 and restart').click();
    expect(await program.exit(60_000)).toBe(0);
    const started = await waitFor('the new copy to start', () => existsSync(record) && readFileSync(record, 'utf8').includes('lock=') && readFileSync(record, 'utf8'));
    expect(started).toBe('--minimized\nlock=free\n');
    expect(readFileSync(program.executable, 'utf8')).toBe(script);
    const log = program.log();
    for (const line of ['update downloaded and verified version=2.2.0', 'installing update version=2.2.0', 'shutting down'])
      expect(log).toContain(line);
  });

  it('a release whose signature does not match: "Update failed" with the reason, and the file never fetched', async () => {
    const { site, page, updates } = await startWithSite('updates-bad-signature');
    await site.offer('bad_signature', 'release bytes\n');
    await button(updates, 'Check for updates').click();
    const reason = `the signature of version 2.2.0 does not match this copy (unknown on ${machine()})`;
    await expectToast(page, 'err', reason);
    await expect.poll(() => pill(updates), kWait).toBe('Update failed');
    expect(await notices(updates)).toEqual([['notice err', `Could not download the update: ${reason}`]]);
    expect(await buttonsOf(updates)).toEqual(['Check for updates']);
    expect(await site.requests()).toEqual({ feed: 1, file: 0 });
  });

  it("the tray's install entry starts the install; a file that cannot start leaves the program as it was", async () => {
    const { site, page, program, updates } = await startWithSite('updates-tray');
    await site.offer('newer', '#!/bin/sh\nexit 7\n');
    const original = readFileSync(program.executable);
    await program.clickMenu('Check for updates');
    await expect.poll(() => pill(updates), kWait).toBe('Update 2.2.0 ready');
    await waitFor('the tray\'s install entry', async () => (await trayLabels(program)).includes('Install update 2.2.0'));

    await program.clickMenu('Install update 2.2.0');
    await expect
      .poll(() => notices(updates), kWait)
      .toEqual([['notice err', 'Could not install the update: the new version does not start on this computer']]);
    expect(await pill(updates)).toBe('Update 2.2.0 ready');
    expect(await buttonsOf(updates)).toEqual(['Install 2.2.0 and restart']);
    expect(readFileSync(program.executable).equals(original)).toBe(true);
    expect((await invoke<Snap>(page, 'get_state')).update.phase).toBe('ready');
  });

  it('a version that did not start after its install: "Update failed" with the reason once, then as before', async () => {
    const why = 'version 2.2.0 did not start (it ended with exit code 1 during its start); the previous version was put back';
    // The record the old process leaves when it put its own file back and started it.
    const record = JSON.stringify({ version: '2.2.0', error: why, reported: false });
    const { page, program } = await t.open('updates-failed-start', { files: { 'data/update-failed.json': record } });
    const updates = card(page, 'Updates');
    expect(await pill(updates)).toBe('Update failed');
    expect(await notices(updates)).toEqual([['notice err', `Could not install the update: ${why}`]]);
    expect(await buttonsOf(updates)).toEqual(['Check for updates']);
    expect(program.log()).toContain(`update install failed error=${why}`);
    const kept = JSON.parse(readFileSync(program.path('app', 'data', 'update-failed.json'), 'utf8'));
    expect(kept).toEqual({ version: '2.2.0', error: why, reported: true });

    // Shown once: the next start shows the card as before.
    expect(await program.restart()).toBe(0);
    await page.goto(await program.signInLink());
    await page.locator('h1', { hasText: 'Dashboard' }).waitFor();
    expect(await pill(card(page, 'Updates'))).toBe('Not checked yet');
    expect(await notices(card(page, 'Updates'))).toEqual([]);
  });

  const managed: { by: string; channel: string; env: { [name: string]: string }; marker: string | null; pill: string }[] = [
    { by: 'the Snap Store', channel: 'snap', env: { SNAP: '/snap/corvanithhostdesk/12' }, marker: null, pill: 'Snap Store' },
    { by: 'your package manager', channel: 'deb', env: {}, marker: ' DEB \n', pill: 'Package manager' },
  ];
  it.each(managed)('a copy that $by updates: no update entry, no toggle, every update operation refused', async (c) => {
    const site = t.track(await UpdateSite.start());
    await site.offer('newer', 'release bytes\n');
    let endpoints = site.endpointsFile;
    if (c.marker !== null) {
      const marker = join(site.dir, 'managed-by');
      writeFileSync(marker, c.marker);
      endpoints = site.endpointsWith({ managed_by_marker: marker });
    }
    const { page, program } = await t.open(`updates-managed-${c.channel}`, {
      env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: endpoints, ...c.env },
    });
    const snap = await invoke<Snap>(page, 'get_state');
    expect(snap.update).toMatchObject({ managedBy: c.channel, supported: false, phase: 'idle' });
    const updates = card(page, 'Updates');
    expect(await pill(updates)).toBe(c.pill);
    expect(await updates.locator('.sub').innerText()).toBe(`Version ${snap.version}. Updated by ${c.by}.`);
    expect(await toggle(updates, 'Automatic updates').count()).toBe(0);
    expect(await buttonsOf(updates)).toEqual([]);
    const tray = await trayLabels(program);
    expect(tray).toContain('Open in Browser');
    expect(tray.filter((l) => /update/i.test(l))).toEqual([]);

    for (const command of ['check_for_update', 'install_update'])
      await expect(invoke(page, command)).rejects.toThrow(`This copy is updated by ${c.by}`);
    // Turning automatic updates on through the panel starts nothing either.
    const on = { ...snap.settings, updates: { ...snap.settings.updates, auto: true } };
    await invoke(page, 'update_settings', { settings: on });
    expect(program.savedSettings().updates.auto).toBe(true);
    expect(await site.requests()).toEqual({ feed: 0, file: 0 });
  });
});
