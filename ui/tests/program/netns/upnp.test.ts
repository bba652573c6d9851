// The port forwarding cards in chromium against the real program, which runs
// (with its display, its bus and chromium) in the LAN namespace of
// tests/support/netns_run.sh; the stand-in router answers from the gateway
// namespace with a private external address (double NAT), a forward made by
// hand for this PC and one held by another computer.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchGuarded, type GuardedBrowser } from '../browser';
import { NetnsRouter } from '../stand_ins';
import { card, goTo, kWait, listRows, openForTest, showPage, toggle, toggleState, type Opened } from '../support';

const kLanIp = '10.77.0.2';
const kOther = `external TCP 32400 is already forwarded to 10.77.0.9:32400 ("Other"); remove that router mapping or pick another port`;

let browser: GuardedBrowser;
let opened: Opened | null = null;
let router: NetnsRouter | null = null;
let scratch = '';

beforeAll(async () => {
  browser = await launchGuarded();
  scratch = mkdtempSync(join(tmpdir(), 'hostdesk-upnp-page-'));
});
afterAll(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});
afterEach(async () => {
  const code = await opened?.program.stop();
  const errors = opened?.errors ?? [];
  opened = null;
  await router?.stop();
  router = null;
  const blocked = browser.blocked.splice(0);
  expect(errors).toEqual([]);
  expect(blocked).toEqual([]);
  expect(code).toBe(0);
});

interface MappingLine {
  text: string;
  pill: string;
  title: string | null;
  error: string | null;
}
const mappingLines = (scope: Locator): Promise<MappingLine[]> =>
  scope.locator('.mapping-line').evaluateAll((els) =>
    els.map((el) => ({
      text: el.querySelector('.mapping')!.textContent!,
      pill: el.querySelector('.pill')!.textContent!,
      title: el.querySelector('.pill')!.getAttribute('title'),
      error: el.querySelector('.mapping-error')?.textContent ?? null,
    })),
  );

describe('Network page with a router', () => {
  it('forwards per server, shows each mapping with its state, double NAT and the addresses', async () => {
    router = await NetnsRouter.start();
    await router.configure({
      external_ip: '100.72.3.4',
      entries: [
        { protocol: 'TCP', port: 8096, client: kLanIp, internal_port: 8096, description: 'set by hand' },
        { protocol: 'TCP', port: 32400, client: '10.77.0.9', internal_port: 32400, description: 'Other' },
      ],
    });
    // Jellyfin is switched on for its forward; its download goes nowhere.
    const endpoints = join(scratch, 'endpoints.json');
    writeFileSync(endpoints, JSON.stringify({ jellyfin_download: { base: 'https://127.0.0.1:9' } }));
    opened = await openForTest(browser, 'network-upnp', {
      settings: { jellyfin: { enabled: true }, plex: { enabled: true } },
      env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: endpoints },
    });
    const { page, program } = opened;
    const port = program.syncplayPort;

    await showPage(page, 'Network');
    const fwd = card(page, 'Port forwarding (UPnP)');
    const addresses = card(page, 'Addresses');
    expect(await fwd.locator('.card-head .pill').innerText()).toBe('Off');
    expect(await toggleState(fwd, 'Syncplay')).toEqual({ hint: `TCP ${port}`, checked: false, disabled: false });
    expect(await toggleState(fwd, 'Jellyfin')).toEqual({ hint: 'TCP 8096', checked: false, disabled: false });
    expect(await toggleState(fwd, 'Plex')).toEqual({ hint: 'TCP 32400', checked: false, disabled: false });
    expect(await fwd.locator('p.muted').innerText()).toBe('Mappings are only made for servers that are switched on.');
    expect(await listRows(addresses)).toEqual([
      ['This PC on your network', kLanIp],
      ['Public name', 'unknown'],
    ]);

    // The Dashboard's switch asks for every server that is on.
    await goTo(page, 'Dashboard');
    const internet = card(page, 'Internet access');
    await toggle(internet, 'Forward ports with UPnP').click();
    await expect
      .poll(() => ['syncplay', 'jellyfin', 'plex'].map((s) => program.savedSettings()[s].upnp), kWait)
      .toEqual([true, true, true]);
    await expect.poll(async () => Object.fromEntries(await listRows(internet))['Port forwarding (UPnP)'], kWait).toBe('Not forwarded');

    await showPage(page, 'Network');
    const expected: [number, MappingLine][] = [
      [8096, { text: 'Jellyfin HTTP TCP 8096', pill: 'Already forwarded', title: null, error: null }],
      [port, { text: `Syncplay TCP ${port}`, pill: 'Forwarded', title: null, error: null }],
      [32400, { text: 'Plex TCP 32400', pill: 'Failed', title: kOther, error: kOther }],
    ];
    const inOrder = expected.sort((a, b) => a[0] - b[0]).map((e) => e[1]);
    await expect.poll(() => mappingLines(fwd), kWait).toEqual(inOrder);
    expect(await fwd.locator('.card-head .pill').innerText()).toBe('Not forwarded');
    expect((await toggleState(fwd, 'Syncplay')).checked).toBe(true);
    expect(await listRows(fwd)).toEqual([
      ['This PC', kLanIp],
      ['Public IP', '100.72.3.4'],
    ]);
    expect(await fwd.locator('.notice').allInnerTexts()).toEqual([
      "Your router's internet address is private (double NAT or carrier-grade NAT). Forwards on this router may not be reachable from the internet.",
    ]);
    expect(await fwd.locator('p.muted').count()).toBe(0);
    expect(await listRows(addresses)).toEqual([
      ['This PC on your network', kLanIp],
      ['Public name', '100.72.3.4'],
    ]);
    const ours = (await router.entries()).filter((e) => e.port === port);
    expect(ours).toEqual([{ protocol: 'TCP', port, client: kLanIp, internal_port: port, description: 'CorvanithHostdesk' }]);

    // One server's switch: its forward goes, the others stay.
    await toggle(fwd, 'Syncplay').click();
    await expect.poll(() => program.savedSettings().syncplay.upnp, kWait).toBe(false);
    await expect.poll(async () => (await mappingLines(fwd)).map((m) => m.text), kWait).toEqual(
      inOrder.filter((m) => !m.text.startsWith('Syncplay')).map((m) => m.text),
    );
    await expect.poll(async () => (await router!.entries()).map((e) => e.port).sort((a, b) => a - b), kWait).toEqual([8096, 32400]);

    // All off from the Dashboard: nothing is wanted, the note is back.
    await goTo(page, 'Dashboard');
    await toggle(card(page, 'Internet access'), 'Forward ports with UPnP').click();
    await expect
      .poll(() => ['syncplay', 'jellyfin', 'plex'].map((s) => program.savedSettings()[s].upnp), kWait)
      .toEqual([false, false, false]);
    await showPage(page, 'Network');
    await expect.poll(() => fwd.locator('p.muted').innerText().catch(() => ''), kWait).toBe(
      'Mappings are only made for servers that are switched on.',
    );
    expect(await fwd.locator('.card-head .pill').innerText()).toBe('Off');
  });
});
