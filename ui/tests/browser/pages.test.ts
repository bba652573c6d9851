import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launch, watchErrors, type Browser } from './browser';
import { kCookie, Standin } from './standin.mjs';

const kShots = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'test-results', 'screenshots');
const kNotSignedIn =
  'This browser isn\'t signed in to CorvanithHostdesk. Use "Open in Browser" in the tray icon menu to open the control panel.';
const kLost = 'Lost the connection to CorvanithHostdesk. Reconnecting…';
const kBrowserOff =
  'Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the CorvanithHostdesk window, then choose "Open in Browser" in the tray icon menu.';
const kWait = { timeout: 20_000, interval: 100 };

let browser: Browser;
let standin: Standin | null = null;

beforeAll(async () => {
  browser = await launch();
  mkdirSync(kShots, { recursive: true });
});
afterAll(async () => browser?.close());
afterEach(async () => {
  await standin?.stop();
  standin = null;
  await browser.context.clearCookies();
  for (const p of browser.context.pages()) await p.close();
});

/** Starts a stand-in panel and opens the page in a signed-in tab. */
async function open(setup: (s: Standin) => void = () => {}, { signedIn = true } = {}) {
  standin = new Standin({ logs: [{ seq: 1, time: Date.UTC(2026, 11, 16, 9), level: 'info', target: 'lib', message: 'page ready' }] });
  setup(standin);
  await standin.start();
  if (signedIn) {
    await browser.context.addCookies([{ name: kCookie, value: standin.newSession(), url: standin.origin }]);
  }
  const page = await browser.context.newPage();
  const errors = watchErrors(page);
  await page.goto(standin.origin + '/');
  return { page, errors, s: standin };
}

const mainText = (page: Page) => page.locator('main').innerText();
const notice = (page: Page) => page.locator('.notice.connection').textContent({ timeout: 1000 }).catch(() => null);
const goTo = (page: Page, label: string) => page.locator('.page-button', { hasText: label }).click();

/** Waits until the first load (state, then log) is done and the event stream is open. */
async function loaded(page: Page, s: Standin) {
  await goTo(page, 'Logs');
  await page.getByText('page ready').waitFor();
  await expect.poll(() => s.streams.size, kWait).toBe(1);
  await goTo(page, 'Dashboard');
}

describe('pages in a browser', () => {
  it.each([
    ['Dashboard', 'dashboard'],
    ['Syncplay', 'syncplay'],
    ['Voice', 'voice'],
    ['Jellyfin', 'jellyfin'],
    ['Network', 'network'],
    ['Logs', 'logs'],
    ['About', 'about'],
  ])('shows the %s page', async (label, file) => {
    const { page, errors } = await open((s) => {
      s.logs = [
        { seq: 1, time: Date.UTC(2026, 11, 16, 9, 0, 0), level: 'info', target: 'syncplay::server', message: 'Syncplay server listening on port 8999' },
        { seq: 2, time: Date.UTC(2026, 11, 16, 9, 0, 5), level: 'warn', target: 'net::upnp', message: 'no UPnP gateway answered' },
        { seq: 3, time: Date.UTC(2026, 11, 16, 9, 1, 0), level: 'error', target: 'jellyfin::process', message: 'Jellyfin exited with status 1' },
      ];
    });
    await page.locator('h1', { hasText: 'Dashboard' }).waitFor();
    await goTo(page, label);
    await page.locator('h1', { hasText: label }).waitFor();
    // The main area scrolls on its own: grow the window to show all of it.
    const height = await page.locator('main').evaluate((m) => m.scrollHeight);
    await page.setViewportSize({ width: 1280, height: Math.max(860, height) });
    await page.screenshot({ path: join(kShots, `${file}.png`) });
    expect(errors).toEqual([]);
  });

  it('shows the not-signed-in text when the tab has no session', async () => {
    const { page } = await open(() => {}, { signedIn: false });
    await expect.poll(() => mainText(page), kWait).toBe('Could not load the app state: ' + kNotSignedIn);
    expect(await page.locator('.notice.connection').count()).toBe(0);
  });

  it('follows status and log events', async () => {
    const { page, s } = await open();
    await loaded(page, s);
    await goTo(page, 'Logs');
    s.pushLog({ seq: 10, time: Date.now(), level: 'info', target: 'syncplay::room', message: 'alice joined lobby' });
    await page.getByText('alice joined lobby').waitFor();
    await goTo(page, 'Syncplay');
    s.snapshot = { ...s.snapshot, syncplay: { ...s.snapshot.syncplay, users: 1 } };
    s.pushStatus();
    await page.locator('.page-head .pill', { hasText: '1 user' }).waitFor();
  });

  it('keeps following the end of a full log as old lines drop off', async () => {
    const line = (seq: number) => ({ seq, time: Date.UTC(2026, 11, 16, 9) + seq, level: 'info', target: 'lib', message: `line ${seq}` });
    const { page, s } = await open((st) => {
      st.logs = Array.from({ length: 2000 }, (_, i) => line(i + 1));
    });
    await goTo(page, 'Logs');
    await page.getByText('line 2000', { exact: true }).waitFor();
    await expect.poll(() => s.streams.size, kWait).toBe(1);
    for (let seq = 2001; seq <= 2010; seq++) s.pushLog(line(seq));
    await page.getByText('line 2010', { exact: true }).waitFor();
    const box = page.locator('.log-box');
    await expect.poll(() => box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight), kWait).toBeLessThan(2);
    expect(await box.locator('.log-line').count()).toBe(2000);
    expect(await page.getByText('line 10', { exact: true }).count()).toBe(0);
    expect(await page.getByText('line 11', { exact: true }).count()).toBe(1);
  });

  it('fetches everything again on a resync event', async () => {
    const { page, s } = await open();
    await loaded(page, s);
    s.snapshot = { ...s.snapshot, version: '2.2.0' };
    s.resync();
    await page.locator('.sidebar-foot', { hasText: 'v2.2.0' }).waitFor();
  });

  it('says the connection is lost while the program is away, then that the tab must sign in again', async () => {
    const { page, s } = await open();
    await loaded(page, s);
    await s.stop();
    await expect.poll(() => notice(page), kWait).toBe(kLost);
    // A restarted program has forgotten every session.
    s.sessions.clear();
    await s.start(s.port);
    await expect.poll(() => notice(page), kWait).toBe(kNotSignedIn);
  });

  it('clears the notice and reloads when the stream comes back with the session intact', async () => {
    const { page, s } = await open();
    await loaded(page, s);
    await s.stop();
    await expect.poll(() => notice(page), kWait).toBe(kLost);
    s.snapshot = { ...s.snapshot, version: '2.1.4' };
    await s.start(s.port);
    await expect.poll(() => notice(page), kWait).toBeNull();
    await page.locator('.sidebar-foot', { hasText: 'v2.1.4' }).waitFor();
  });

  it('says browser access was turned off after switching it off from the tab', async () => {
    const { page, s } = await open();
    await loaded(page, s);
    await page.locator('label.toggle', { hasText: 'Browser access' }).click();
    await expect.poll(() => notice(page), kWait).toBe(kBrowserOff);
    expect(s.received.filter((r) => r.command === 'update_settings').at(-1)?.args.settings.browser.enabled).toBe(false);
  });

  it('renders names from remote clients as text', async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const { page } = await open((s) => {
      s.snapshot.syncplay.rooms = [{ name: hostile, users: [hostile, '<b>bob</b>'], paused: false, controlled: false, controllers: [] }];
      s.snapshot.devices.pending[0].name = hostile;
      s.snapshot.devices.approved[0].lastUsername = '<script>window.__owned=2</script>';
    });
    await goTo(page, 'Syncplay');
    await page.locator('.room').first().waitFor();
    expect(await page.locator('main img, main b, main script').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __owned?: number }).__owned)).toBeUndefined();
    expect(await page.locator('.room').first().innerText()).toContain(hostile);
  });

  it('keeps both of two quick toggles', async () => {
    const { page, s } = await open((st) => {
      st.delays.update_settings = 300;
    });
    await goTo(page, 'Voice');
    await page.locator('label.toggle', { hasText: 'In-band FEC' }).click();
    await page.locator('label.toggle', { hasText: 'DTX' }).click();
    await expect.poll(() => s.received.filter((r) => r.command === 'update_settings').length, kWait).toBe(2);
    await expect.poll(() => s.snapshot.settings.syncplay.voiceFec === false && s.snapshot.settings.syncplay.voiceDtx === false, kWait).toBe(true);
    expect(await page.locator('label.toggle', { hasText: 'In-band FEC' }).locator('input').isChecked()).toBe(false);
    expect(await page.locator('label.toggle', { hasText: 'DTX' }).locator('input').isChecked()).toBe(false);
  });

  it('shows a refused command as an error toast', async () => {
    const { page } = await open((s) => {
      s.commands.syncplay_device_approve = () => {
        throw 'That request is no longer waiting';
      };
    });
    await goTo(page, 'Syncplay');
    await page.getByRole('button', { name: 'Approve' }).click();
    await page.locator('.toast.err', { hasText: 'That request is no longer waiting' }).waitFor();
  });

  it('copies an address to the clipboard', async () => {
    const { page, s } = await open();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.origin });
    await page.locator('.address', { hasText: 'On your network' }).getByRole('button', { name: 'Copy' }).click();
    await page.locator('.toast.ok', { hasText: 'Copied' }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('192.168.1.10:8999');
  });
});

describe('the page in the window', () => {
  it('uses the shell bridge for commands, events and the clipboard, and never the panel', async () => {
    standin = new Standin();
    await standin.start();
    const page = await browser.context.newPage();
    const errors = watchErrors(page);
    const apiRequests: string[] = [];
    page.on('request', (r) => r.url().includes('/api/') && apiRequests.push(r.url()));
    await page.addInitScript((snap) => {
      const w = window as unknown as Record<string, unknown>;
      const calls: [string, unknown][] = [];
      const listeners: Record<string, (p: unknown) => void> = {};
      w.__calls = calls;
      w.__emit = (event: string, payload: unknown) => listeners[event]?.(payload);
      w.__CVHD_WINDOW__ = true;
      w.__CVHD_BRIDGE__ = {
        invoke: async (command: string, args: unknown) => {
          calls.push([command, args]);
          if (command === 'get_state') return snap;
          if (command === 'get_logs') return [];
          if (command === 'get_autostart') return true;
          if (command === 'open_in_browser') throw 'Browser access is turned off. Turn it on in the Dashboard.';
          return null;
        },
        listen: (event: string, handler: (p: unknown) => void) => {
          listeners[event] = handler;
        },
        writeText: async (text: string) => {
          w.__copied = text;
        },
      };
    }, standin.snapshot);
    await page.goto(standin.origin + '/');
    await page.locator('label.toggle', { hasText: 'Open this control panel in a web browser on this PC' }).waitFor();
    expect(await page.locator('label.toggle', { hasText: 'Start with system' }).locator('input').isChecked()).toBe(true);

    await page.getByRole('button', { name: 'Open in browser' }).click();
    await page.locator('.toast.err', { hasText: 'Browser access is turned off. Turn it on in the Dashboard.' }).waitFor();

    await page.locator('.address', { hasText: 'On your network' }).getByRole('button', { name: 'Copy' }).click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __copied?: string }).__copied), kWait).toBe('192.168.1.10:8999');

    await page.evaluate((snap) => {
      const w = window as unknown as { __emit: (e: string, p: unknown) => void };
      w.__emit('status', { ...snap, version: '2.5.0' });
      w.__emit('log', { seq: 9, time: Date.now(), level: 'info', target: 'lib', message: 'from the shell' });
    }, standin.snapshot);
    await page.locator('.sidebar-foot', { hasText: 'v2.5.0' }).waitFor();
    await goTo(page, 'Logs');
    await page.getByText('from the shell').waitFor();

    await goTo(page, 'About');
    await page.locator('.link-card', { hasText: 'Website' }).click();
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __calls: [string, unknown][] }).__calls.filter((c) => c[0] === 'open_url')), kWait)
      .toHaveLength(1);
    expect(await page.locator('.notice.connection').count()).toBe(0);
    expect(apiRequests).toEqual([]);
    expect(errors).toEqual([]);
  });
});
