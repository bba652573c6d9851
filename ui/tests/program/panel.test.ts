// The browser control panel of the real program: the tray's "Open in Browser"
// (clicked over D-Bus) opens a one-time sign-in link; chromium trades it for
// the session cookie, loads the page, runs commands through /api/invoke and
// follows "status" events on /api/events.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchGuarded, type GuardedBrowser } from './browser';
import { Program, portIsFree } from './program';

const kWait = { timeout: 20_000, interval: 100 };
const kLost = 'Lost the connection to CorvanithHostdesk. Reconnecting…';
const kNotSignedIn =
  'This browser isn\'t signed in to CorvanithHostdesk. Use "Open in Browser" in the tray icon menu to open the control panel.';
const kBrowserOff =
  'Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the CorvanithHostdesk window, then choose "Open in Browser" in the tray icon menu.';

let browser: GuardedBrowser;
let program: Program | null = null;

beforeAll(async () => {
  browser = await launchGuarded();
});
afterAll(async () => browser?.close());
afterEach(async () => {
  const code = await program?.stop();
  program = null;
  await browser.context.clearCookies();
  for (const p of browser.context.pages()) await p.close();
  expect(browser.blocked).toEqual([]);
  if (code !== undefined && code !== null) expect(code).toBe(0);
});

describe('the browser control panel of the program', () => {
  it('signs a browser in from the tray, answers commands and streams status events', async () => {
    program = await Program.start({ name: 'panel-sign-in' });
    const link = await program.signInLink();
    expect(link).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/api\/auth\?token=[0-9a-f]{64}$/);
    const origin = new URL(link).origin;

    const page = await browser.context.newPage();
    await page.goto(link);
    expect(page.url()).toBe(origin + '/');
    const cookies = await browser.context.cookies(origin);
    expect(cookies.map((c) => [c.name, c.httpOnly, c.sameSite, c.path])).toEqual([['cvhd_session', true, 'Strict', '/']]);
    expect(cookies[0].value).toMatch(/^[0-9a-f]{64}$/);
    await page.locator('h1', { hasText: 'Dashboard' }).waitFor();

    const state = await page.evaluate(async () => {
      const r = await fetch('/api/invoke/get_state', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CVHD': '1' },
        body: '{}',
      });
      return { status: r.status, type: r.headers.get('content-type'), text: await r.text() };
    });
    expect(state.status).toBe(200);
    expect(state.type).toBe('application/json');
    const snap = JSON.parse(state.text);
    expect(snap.settings.syncplay.port).toBe(program.syncplayPort);
    expect(snap.settings.browser.enabled).toBe(true);
    // Members in ascending key order on this road.
    expect(Object.keys(snap)).toEqual([...Object.keys(snap)].sort());

    // Status events over the stream after a settings change.
    await page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const w = window as unknown as { __statuses: unknown[] };
          w.__statuses = [];
          const es = new EventSource('/api/events');
          es.addEventListener('status', (e) => w.__statuses.push(JSON.parse((e as MessageEvent).data)));
          es.onopen = () => resolve();
        }),
    );
    const settings = snap.settings;
    settings.syncplay.motd = 'Welcome to the test room';
    const saved = await page.evaluate(async (body) => {
      const r = await fetch('/api/invoke/update_settings', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CVHD': '1' },
        body,
      });
      return r.status;
    }, JSON.stringify({ settings }));
    expect(saved).toBe(200);
    await expect
      .poll(
        () =>
          page.evaluate(() =>
            (window as unknown as { __statuses: { settings: { syncplay: { motd: string } } }[] }).__statuses.some(
              (s) => s.settings.syncplay.motd === 'Welcome to the test room',
            ),
          ),
        kWait,
      )
      .toBe(true);
    expect(program.savedSettings().syncplay.motd).toBe('Welcome to the test room');

    // The link was for one use: a browser without the cookie gets the expired page.
    const again = await fetch(link, { redirect: 'manual' });
    expect(again.status).toBe(403);
    expect(await again.text()).toContain('<h2>This link has expired</h2>');
    // And the page's own commands are refused without the session.
    const anon = await fetch(origin + '/api/invoke/get_state', { method: 'POST', headers: { 'X-CVHD': '1' }, body: '{}' });
    expect(anon.status).toBe(401);
  });

  it('switching browser access off from the page sends the final status, then stops the panel', async () => {
    program = await Program.start({ name: 'panel-browser-off' });
    const link = await program.signInLink();
    const origin = new URL(link).origin;
    const page = await browser.context.newPage();
    await page.goto(link);
    await page.locator('h1', { hasText: 'Dashboard' }).waitFor();
    // A second stream of the test's own: what the last status said when the stream ended.
    await page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const w = window as unknown as { __last?: boolean; __atEnd?: boolean | string };
          const es = new EventSource('/api/events');
          es.addEventListener('status', (e) => (w.__last = JSON.parse((e as MessageEvent).data).settings.browser.enabled));
          es.onerror = () => {
            if (!('__atEnd' in w)) w.__atEnd = w.__last ?? 'no status before the end';
          };
          es.onopen = () => resolve();
        }),
    );
    await page.locator('label.toggle', { hasText: 'Browser access' }).click();
    await expect.poll(() => page.locator('.notice.connection').textContent().catch(() => null), kWait).toBe(kBrowserOff);
    // (Each stream learns of its end on its own, this one perhaps a little later.)
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __atEnd?: boolean | string }).__atEnd ?? 'still open'), kWait)
      .toBe(false);
    expect(program.savedSettings().browser.enabled).toBe(false);
    // Nothing listens on the panel's port any more, and the tray item is off.
    await expect.poll(() => fetch(origin + '/').then(() => 'listening', () => 'closed'), kWait).toBe('closed');
    await expect
      .poll(() => program!.menu().then((rows) => rows.find((r) => r.label === 'Open in Browser')?.enabled), kWait)
      .toBe(false);
  });

  it('a tab says the connection is lost while the program is away, and that it must sign in again once it is back', async ({ skip }) => {
    // The page reconnects to the address it came from, so this needs the
    // panel on its usual port both times (another program may hold it).
    if (!(await portIsFree(8097))) skip();
    program = await Program.start({ name: 'panel-restart' });
    const link = await program.signInLink();
    if (new URL(link).port !== '8097') skip();
    const page = await browser.context.newPage();
    await page.goto(link);
    await page.locator('h1', { hasText: 'Dashboard' }).waitFor();
    const notice = () => page.locator('.notice.connection').textContent({ timeout: 1000 }).catch(() => null);
    expect(await notice()).toBeNull();

    const code = await program.restart(async () => {
      await expect.poll(notice, kWait).toBe(kLost);
    });
    expect(code).toBe(0);
    // Sessions live in the program's memory: the restarted one knows none.
    await expect.poll(notice, kWait).toBe(kNotSignedIn);

    // A new link from the tray signs the tab in again.
    await page.goto(await program.signInLink());
    await page.locator('h1', { hasText: 'Dashboard' }).waitFor();
    expect(await notice()).toBeNull();
  });
});
