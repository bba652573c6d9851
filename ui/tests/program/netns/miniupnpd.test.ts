// The port forwarding card against the real program and the real miniupnpd:
// the program in the LAN namespace of tests/support/netns_run.sh --wan,
// miniupnpd in the gateway namespace with the public WAN address
// 11.22.33.44, and upnpc making the forwards of other programs.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchGuarded, type GuardedBrowser } from '../browser';
import { NetnsMiniupnpd } from '../stand_ins';
import { card, kWait, listRows, openForTest, showPage, toggle, type Opened } from '../support';

const kLanIp = '10.77.0.2';
const kForeign = `external TCP 32400 is already forwarded to 10.77.0.3:32400 ("Other"); remove that router mapping or pick another port`;

let browser: GuardedBrowser;
let opened: Opened | null = null;
let router: NetnsMiniupnpd | null = null;
let scratch = '';

beforeAll(async () => {
  browser = await launchGuarded();
  scratch = mkdtempSync(join(tmpdir(), 'hostdesk-miniupnpd-page-'));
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

const mappingLines = (scope: Locator) =>
  scope.locator('.mapping-line').evaluateAll((els) =>
    els.map((el) => [el.querySelector('.mapping')!.textContent, el.querySelector('.pill')!.textContent, el.querySelector('.mapping-error')?.textContent ?? null]),
  );

describe('Network page with miniupnpd', () => {
  it('shows real forwards: made, made by hand, held by another computer, removed with the switch and at the end', async () => {
    router = await NetnsMiniupnpd.start();
    await router.addByHand(kLanIp, 8096, 'set by hand');
    await router.addByHand('10.77.0.3', 32400, 'Other');
    const endpoints = join(scratch, 'endpoints.json');
    writeFileSync(endpoints, JSON.stringify({ jellyfin_download: { base: 'https://127.0.0.1:9' } }));
    opened = await openForTest(browser, 'network-miniupnpd', {
      settings: { syncplay: { upnp: true }, jellyfin: { enabled: true, upnp: true }, plex: { enabled: true, upnp: true } },
      env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: endpoints },
    });
    const { page, program } = opened;
    const port = program.syncplayPort;

    await showPage(page, 'Network');
    const fwd = card(page, 'Port forwarding (UPnP)');
    const lines: [number, (string | null)[]][] = [
      [8096, ['Jellyfin HTTP TCP 8096', 'Already forwarded', null]],
      [port, [`Syncplay TCP ${port}`, 'Forwarded', null]],
      [32400, ['Plex TCP 32400', 'Failed', kForeign]],
    ];
    const inOrder = lines.sort((a, b) => a[0] - b[0]).map((l) => l[1]);
    await expect.poll(() => mappingLines(fwd), kWait).toEqual(inOrder);
    expect(await listRows(fwd)).toEqual([
      ['This PC', kLanIp],
      ['Public IP', '11.22.33.44'],
    ]);
    expect(await fwd.locator('.notice').count()).toBe(0);
    expect(await fwd.locator('.card-head .pill').innerText()).toBe('Not forwarded');
    expect(await router.table()).toEqual(
      [`32400->10.77.0.3:32400 'Other'`, `8096->10.77.0.2:8096 'set by hand'`, `${port}->${kLanIp}:${port} 'CorvanithHostdesk'`].sort(),
    );

    // Plex's switch off: its line goes, the rest is forwarded.
    await toggle(fwd, 'Plex').click();
    await expect.poll(() => mappingLines(fwd), kWait).toEqual(inOrder.filter((l) => !l[0]!.startsWith('Plex')));
    expect(await fwd.locator('.card-head .pill').innerText()).toBe('Forwarded');

    // The shutdown removes this program's forward and leaves the others.
    await page.close();
    expect(await program.stop()).toBe(0);
    expect(await router.table()).toEqual([`32400->10.77.0.3:32400 'Other'`, `8096->10.77.0.2:8096 'set by hand'`].sort());
  });
});
