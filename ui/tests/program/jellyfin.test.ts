// The Jellyfin page in chromium against the real program, which installs and
// runs the stand-in Jellyfin from a local download server (a test manifest
// through the replacement endpoints).
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, waitFor } from './program';
import { JellyfinStandIns } from './stand_ins';
import { addressLines, button, card, expectToast, field, invoke, kWait, programPerTest, showPage, toggle, toggleState } from './support';

interface Snap {
  jellyfin: { phase: string; error: string | null; pid: number | null };
  addresses: { jellyfinLocal: string | null; jellyfinLan: string | null; jellyfinPublic: string | null };
}

// A long wait: the install unpacks some 27 MB in a debug build.
const kInstall = { timeout: 90_000, interval: 200 };

const t = programPerTest();

/** Starts recording every note and progress bar the Server card shows, however briefly. */
async function recordServerCard(page: Page) {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __seen: string[] }).__seen = seen;
    const look = () => {
      const server = [...document.querySelectorAll('section.card')].find((c) => c.querySelector('h2')?.textContent === 'Server');
      if (!server) return;
      const bar = server.querySelector('progress');
      if (bar) seen.push(`bar ${bar.getAttribute('aria-label')}`);
      for (const n of server.querySelectorAll('.note')) seen.push(`note ${n.textContent}`);
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}
const seen = (page: Page) => page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);

/** The stand-in Jellyfin's starts, as it records them in its log folder. */
function starts(logFolder: string): { port: number; pid: number }[] {
  const f = join(logFolder, 'fake-jellyfin-starts.jsonl');
  if (!existsSync(f)) return [];
  return readFileSync(f, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

async function openJellyfin(name: string, missing: boolean) {
  const site = t.track(await JellyfinStandIns.start({ slow: !missing, missing }));
  const [httpPort, httpsPort] = [await freePort(), await freePort()];
  const opened = await t.open(name, {
    settings: { jellyfin: { httpPort, httpsPort } },
    env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: site.endpointsFile },
  });
  await showPage(opened.page, 'Jellyfin');
  return { ...opened, site, httpPort, server: card(opened.page, 'Server') };
}

describe('Jellyfin page against the program', () => {
  it('installs with progress, runs, opens the log folder, and restarts on new ports', async () => {
    const { page, program, httpPort, server } = await openJellyfin('jellyfin-install', false);
    expect(await toggleState(server, 'Jellyfin server')).toEqual({
      hint: 'Switching on downloads Jellyfin 12.1 (about 150–250 MB) from repo.jellyfin.org',
      checked: false,
      disabled: false,
    });
    expect(await addressLines(server)).toEqual([]);
    await recordServerCard(page);

    await toggle(server, 'Jellyfin server').click();
    await expect.poll(() => program.savedSettings().jellyfin.enabled, kWait).toBe(true);
    await page.locator('progress[aria-label="Download progress"]').waitFor(kWait);
    await expect.poll(() => server.locator('.note').first().innerText(), kWait).toMatch(/^\d+ MB of \d+ MB$/);
    await expect.poll(() => page.locator('.page-head .pill').innerText(), kInstall).toBe('Running');
    expect(await seen(page)).toContain('note Unpacking…');
    expect(await seen(page)).toContain('bar Download progress');
    expect(await server.locator('progress').count()).toBe(0);
    expect((await toggleState(server, 'Jellyfin server')).hint).toBe('Jellyfin 12.1');

    const snap = await invoke<Snap>(page, 'get_state');
    expect(snap.addresses.jellyfinLocal).toBe(`http://localhost:${httpPort}`);
    expect(await addressLines(server)).toEqual([
      ['This PC', snap.addresses.jellyfinLocal],
      ['On your network', snap.addresses.jellyfinLan ?? '–'],
      ['Over the internet', snap.addresses.jellyfinPublic ?? '–'],
    ]);
    expect(await server.locator('.note').innerText()).toBe(
      'Set up DuckDNS or your own domain on the Network page to serve Jellyfin over HTTPS.',
    );

    // The log folder goes to the desktop's opener; the stand-in Jellyfin writes its starts there.
    const before = program.opened().length;
    await button(server, 'Jellyfin log folder').click();
    const opened = await waitFor('the log folder to be opened', () => program.opened()[before]);
    const logFolder = opened.startsWith('file:') ? fileURLToPath(opened) : opened;
    expect(logFolder.endsWith('/log')).toBe(true);
    await expect.poll(() => starts(logFolder).map((s) => s.port), kWait).toEqual([httpPort]);

    // New ports: saved, and Jellyfin starts again on the new one.
    const ports = card(page, 'Ports');
    const newPort = await freePort();
    await field(ports, 'HTTP port').fill(String(newPort));
    await button(ports, 'Save').click();
    await expectToast(page, 'ok', 'Ports saved');
    expect(program.savedSettings().jellyfin.httpPort).toBe(newPort);
    await expect.poll(() => starts(logFolder).map((s) => s.port), kInstall).toEqual([httpPort, newPort]);
    await expect.poll(() => page.locator('.page-head .pill').innerText(), kInstall).toBe('Running');
    expect((await invoke<Snap>(page, 'get_state')).addresses.jellyfinLocal).toBe(`http://localhost:${newPort}`);
  });

  it('shows a failed download with "Retry now", which starts a new attempt', async () => {
    const { page, site, server } = await openJellyfin('jellyfin-retry', true);
    await toggle(server, 'Jellyfin server').click();
    await expect.poll(() => page.locator('.page-head .pill').innerText(), kInstall).toBe('Error');
    const snap = await invoke<Snap>(page, 'get_state');
    expect(snap.jellyfin.error).toContain('404');
    expect(await server.locator('.notice.err').innerText()).toBe(snap.jellyfin.error);
    const tried = (await site.requests()).server;
    expect(tried).toBeGreaterThan(0);

    await site.fix();
    await button(server, 'Retry now').click();
    await expect.poll(async () => (await site.requests()).server, kWait).toBeGreaterThan(tried);
    await expect.poll(() => page.locator('.page-head .pill').innerText(), kInstall).toBe('Running');
    expect(await server.locator('.notice.err').count()).toBe(0);
  });
});
