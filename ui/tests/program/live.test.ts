// The page against the real program where timing, the desktop or the layout
// matter: a slow save with status events arriving meanwhile, start with
// system changed from the tray and from another tab, a tab whose browser
// access was turned off, the Logs page at 800 px wide, and what a screen
// reader and the eye find of the sidebar and the form fields.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Route } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchGuarded, type GuardedBrowser } from './browser';
import { kResults, type StartOptions } from './program';
import { button, card, expectToast, field, goTo, invoke, kWait, openForTest, showPage, toggle, type Opened } from './support';

const kBrowserOff =
  'Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the CorvanithHostdesk window, then choose "Open in Browser" in the tray icon menu.';

interface Settings {
  syncplay: { motd: string; fileRelay: boolean } & Record<string, unknown>;
  [section: string]: unknown;
}

let browser: GuardedBrowser;
let opened: Opened | null = null;

beforeAll(async () => {
  browser = await launchGuarded();
});
afterAll(async () => browser?.close());
afterEach(async () => {
  const code = await opened?.program.stop();
  const errors = opened?.errors ?? [];
  opened = null;
  await browser.context.clearCookies();
  for (const p of browser.context.pages()) await p.close();
  expect(errors).toEqual([]);
  expect(browser.blocked.splice(0)).toEqual([]);
  expect(code).toBe(0);
});

async function open(name: string, options: StartOptions = {}) {
  opened = await openForTest(browser, name, options);
  return opened;
}

const checked = (scope: Parameters<typeof toggle>[0], label: string) => toggle(scope, label).locator('input').isChecked();

describe('the page against the program, live', () => {
  it('a switch shows the value being saved through a slow save while status events arrive', async () => {
    const { page, program } = await open('slow-save');
    await showPage(page, 'Syncplay');
    const extras = card(page, 'CorvanithView extras');
    expect(await checked(extras, 'File relay')).toBe(true);

    // The switch's save is held on its way to the program until the test lets it go.
    const held: { route?: Route } = {};
    await page.route('**/api/invoke/update_settings', async (route) => {
      const body = JSON.parse(route.request().postData() ?? '{}') as { settings?: Settings };
      if (body.settings?.syncplay.fileRelay === false && !held.route) held.route = route;
      else await route.continue();
    });
    await toggle(extras, 'File relay').click();
    await expect.poll(() => held.route !== undefined, kWait).toBe(true);
    expect(await checked(extras, 'File relay')).toBe(false);

    // Meanwhile another change reaches the program, and its status event the
    // page: the clean settings form follows it, the switch does not flip back.
    const settings = (await invoke<{ settings: Settings }>(page, 'get_state')).settings;
    settings.syncplay.motd = 'changed while the switch was saving';
    await invoke(page, 'update_settings', { settings });
    await expect.poll(() => field(card(page, 'Settings'), 'Welcome message').inputValue(), kWait).toBe(settings.syncplay.motd);
    expect(await checked(extras, 'File relay')).toBe(false);

    await held.route!.continue();
    await expect.poll(() => program.savedSettings().syncplay.fileRelay, kWait).toBe(false);
    await page.unroute('**/api/invoke/update_settings');
    expect(await checked(extras, 'File relay')).toBe(false);
  });

  it('start with system shows the same state in the tray and in every tab after a change in any of them', async () => {
    const { page, program, origin } = await open('autostart');
    // A second tab of the same browser stands for the other surface.
    const other = await browser.context.newPage();
    await other.goto(origin + '/');
    await other.locator('h1', { hasText: 'Dashboard' }).waitFor();
    const tabs = [card(page, 'App'), card(other, 'App')];
    const trayMark = async () => (await program.menu()).find((r) => r.label === 'Start with system')?.toggle;
    const everywhere = async () => [await trayMark(), ...(await Promise.all(tabs.map((t) => checked(t, 'Start with system'))))];
    await expect.poll(everywhere, kWait).toEqual([0, false, false]);

    await program.clickMenu('Start with system');
    await expect.poll(everywhere, kWait).toEqual([1, true, true]);

    await toggle(tabs[1], 'Start with system').click();
    await expect.poll(everywhere, kWait).toEqual([0, false, false]);

    await toggle(tabs[0], 'Start with system').click();
    await expect.poll(everywhere, kWait).toEqual([1, true, true]);
  });

  it('a tab whose browser access was turned off says so when a command cannot reach the panel', async () => {
    const { page, origin } = await open('access-off');
    const app = card(page, 'App');
    await toggle(app, 'Browser access').click();
    await expect.poll(() => page.locator('.notice.connection').textContent().catch(() => null), kWait).toBe(kBrowserOff);
    await expect.poll(() => fetch(origin + '/').then(() => 'listening', () => 'closed'), kWait).toBe('closed');

    await button(app, 'Open data folder').click();
    await expectToast(page, 'err', kBrowserOff);
    await toggle(card(page, 'Syncplay'), 'Syncplay server').click();
    await expectToast(page, 'err', 'Your change was not saved: ' + kBrowserOff);
    // The switch went back: nothing was saved.
    expect(await checked(card(page, 'Syncplay'), 'Syncplay server')).toBe(true);
    expect(await page.locator('body').innerText()).not.toContain('Could not reach');
  });

  it("the sidebar says which page is current and each dot's status in words; fields stand out from the card", async () => {
    const { page } = await open('frame-access');
    // What chromium tells a screen reader of the sidebar's buttons: the name, and which is current.
    const cdp = await page.context().newCDPSession(page);
    const sidebar = async () => {
      const { root } = (await cdp.send('DOM.getDocument', { depth: 0 })) as { root: { nodeId: number } };
      const { nodeIds } = (await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '.sidebar .page-button' })) as { nodeIds: number[] };
      const names = [];
      for (const nodeId of nodeIds) {
        const { nodes } = (await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false })) as {
          nodes: { name?: { value: string }; properties?: { name: string; value: { value: unknown } }[] }[];
        };
        names.push(nodes[0].name?.value ?? '');
      }
      return names;
    };
    await expect.poll(sidebar, kWait).toEqual(['Dashboard', 'Syncplay Running', 'Voice On', 'Jellyfin', 'Network', 'Logs', 'About']);
    const current = () => page.locator('.sidebar [aria-current="page"]').allInnerTexts();
    expect(await current()).toEqual(['Dashboard']);
    await goTo(page, 'Syncplay');
    await expect.poll(current, kWait).toEqual(['Syncplay']);

    // The Syncplay page has an input, a choice and a text area, each on a card.
    const borders = await page.evaluate(() => {
      const luminance = (css: string) => {
        const [r, g, b] = css.match(/\d+/g)!.slice(0, 3).map((v) => {
          const c = Number(v) / 255;
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const contrast = (a: string, b: string) => {
        const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      return ['input[type="number"]', 'select', 'textarea'].map((selector) => {
        const el = document.querySelector(`.card ${selector}`) as HTMLElement;
        const cardColour = getComputedStyle(el.closest('.card')!).backgroundColor;
        return [selector, Math.round(contrast(getComputedStyle(el).borderTopColor, cardColour) * 10) / 10 >= 3];
      });
    });
    // 3:1, what a control's outline needs against what surrounds it.
    expect(borders).toEqual([
      ['input[type="number"]', true],
      ['select', true],
      ['textarea', true],
    ]);
  });

  it('Logs at 800 px: one line of tools, one scroll (the box), messages in one column, and Follow keeps the end in view through a resize', async () => {
    // A stored access the settings check refuses: each tray toggle logs a warning.
    const { page, program } = await open('logs-800', { settings: { syncplay: { access: 'passwordOnly', password: '' } } });
    await page.setViewportSize({ width: 800, height: 420 });
    await goTo(page, 'Logs');
    await page.locator('h1', { hasText: 'Logs' }).waitFor();
    const box = page.locator('.log-box');
    const overflow = () => box.evaluate((b) => b.scrollHeight > b.clientHeight + 40);
    for (let i = 0; i < 60 && !(await overflow()); i++) {
      const n = await box.locator('.log-line').count();
      await program.clickMenu('Jellyfin server');
      await expect.poll(() => box.locator('.log-line').count(), kWait).toBeGreaterThan(n);
    }
    expect(await overflow()).toBe(true);

    const layout = () =>
      page.evaluate(() => {
        const main = document.querySelector('.main') as HTMLElement;
        const b = document.querySelector('.log-box') as HTMLElement;
        const tools = [...document.querySelectorAll('.tools > *')].map((el) => el.getBoundingClientRect());
        return {
          mainScrolls: main.scrollHeight > main.clientHeight || document.scrollingElement!.scrollHeight > window.innerHeight,
          toolRows: new Set(tools.map((r) => Math.round(r.top + r.height / 2))).size,
          toolsInside: tools[tools.length - 1].right <= b.getBoundingClientRect().right + 0.5,
          headingBesideTools: Math.abs(document.querySelector('.logs-page h1')!.getBoundingClientRect().top - tools[0].top) < 30,
          boxBottom: Math.round(b.getBoundingClientRect().bottom),
          height: window.innerHeight,
          gap: b.scrollHeight - b.scrollTop - b.clientHeight,
          // Targets of different lengths, and still every message starts at one x.
          targetLengths: new Set([...b.querySelectorAll('.log-target')].map((t) => t.textContent!.length)).size,
          messageStarts: new Set([...b.querySelectorAll('.log-message')].map((m) => Math.round(m.getBoundingClientRect().left))).size,
        };
      });
    const at800 = await layout();
    mkdirSync(kResults, { recursive: true });
    await page.screenshot({ path: join(kResults, 'logs-800.png') });
    expect(at800).toMatchObject({ mainScrolls: false, toolRows: 1, toolsInside: true, headingBesideTools: true, messageStarts: 1 });
    expect(at800.targetLengths).toBeGreaterThan(1);
    // The page fills the window's height less 66 px (24 above, 42 below).
    expect(at800.height - at800.boxBottom).toBe(42);
    expect(at800.gap).toBeLessThan(2);

    // Follow: the end stays in view when the window changes size, both ways.
    expect(await page.getByLabel('Follow').isChecked()).toBe(true);
    for (const size of [{ width: 800, height: 300 }, { width: 1100, height: 700 }, { width: 800, height: 420 }]) {
      await page.setViewportSize(size);
      await expect.poll(() => layout().then((l) => l.gap), kWait).toBeLessThan(2);
      expect((await layout()).mainScrolls).toBe(false);
    }
    expect(await page.getByLabel('Follow').isChecked()).toBe(true);
  });
});
