// The Network page's port forwarding and address cards in chromium against
// the real program, which runs (with its display, its bus and chromium) in
// the LAN namespace of tests/support/netns_run.sh --wan. In the gateway
// namespace: the stand-in router, with a private external address (double
// NAT), a forward made by hand for this PC and one held by another computer;
// or the real miniupnpd with the public WAN address 11.22.33.44, upnpc
// making the forwards of other programs.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { StartOptions } from '../program';
import { NetnsMiniupnpd, NetnsRouter } from '../stand_ins';
import { card, goTo, kWait, listRows, programPerTest, showPage, toggle, toggleState } from '../support';

const kLanIp = '10.77.0.2';
const kOther = `external TCP 32400 is already forwarded to 10.77.0.9:32400 ("Other"); remove that router mapping or pick another port`;
const kForeign = `external TCP 32400 is already forwarded to 10.77.0.3:32400 ("Other"); remove that router mapping or pick another port`;

const t = programPerTest();
let scratch = '';

beforeAll(() => {
  scratch = mkdtempSync(join(tmpdir(), 'hostdesk-upnp-page-'));
});
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

/** The program with these settings; Jellyfin may be on for its forward, since its download goes nowhere. */
async function open(name: string, settings: StartOptions['settings']) {
  const endpoints = join(scratch, 'endpoints.json');
  writeFileSync(endpoints, JSON.stringify({ jellyfin_download: { base: 'https://127.0.0.1:9' } }));
  return t.open(name, { settings, env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: endpoints } });
}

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

/** Mapping lines in the card's order: by port (all are TCP). */
const byPort = (lines: [number, MappingLine][]) => lines.sort((x, y) => x[0] - y[0]).map((l) => l[1]);

describe('Network page with a router', () => {
  it('forwards per server, shows each mapping with its state, double NAT and the addresses', async () => {
    const igd = t.track(await NetnsRouter.start());
    await igd.configure({
      external_ip: '100.72.3.4',
      entries: [
        { protocol: 'TCP', port: 8096, client: kLanIp, internal_port: 8096, description: 'set by hand' },
        { protocol: 'TCP', port: 32400, client: '10.77.0.9', internal_port: 32400, description: 'Other' },
      ],
    });
    const { page, program } = await open('network-upnp', { jellyfin: { enabled: true }, plex: { enabled: true } });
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
    const inOrder = byPort([
      [8096, { text: 'Jellyfin HTTP TCP 8096', pill: 'Already forwarded', title: null, error: null }],
      [port, { text: `Syncplay TCP ${port}`, pill: 'Forwarded', title: null, error: null }],
      [32400, { text: 'Plex TCP 32400', pill: 'Failed', title: kOther, error: kOther }],
    ]);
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
    const ours = (await igd.entries()).filter((e) => e.port === port);
    expect(ours).toEqual([{ protocol: 'TCP', port, client: kLanIp, internal_port: port, description: 'CorvanithHostdesk' }]);

    // One server's switch: its forward goes, the others stay.
    await toggle(fwd, 'Syncplay').click();
    await expect.poll(() => program.savedSettings().syncplay.upnp, kWait).toBe(false);
    await expect.poll(async () => (await mappingLines(fwd)).map((m) => m.text), kWait).toEqual(
      inOrder.filter((m) => !m.text.startsWith('Syncplay')).map((m) => m.text),
    );
    await expect.poll(async () => (await igd.entries()).map((e) => e.port).sort((a, b) => a - b), kWait).toEqual([8096, 32400]);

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

  it('with an own domain, says port 80 goes out with UPnP only while that forward has not failed', async () => {
    const igd = t.track(await NetnsRouter.start());
    await igd.configure({
      entries: [{ protocol: 'TCP', port: 80, client: '10.77.0.9', internal_port: 80, description: 'web server' }],
    });
    // No authority and no resolver: nothing leaves for a certificate.
    const endpoints = join(scratch, 'endpoints-own-domain.json');
    const nowhere = { base: 'https://127.0.0.1:9' };
    writeFileSync(
      endpoints,
      JSON.stringify({
        jellyfin_download: nowhere,
        acme_production: { base: 'https://127.0.0.1:9/dir' },
        acme_staging: { base: 'https://127.0.0.1:9/dir' },
        doh_google: nowhere,
        doh_cloudflare: nowhere,
      }),
    );
    const { page, program } = await t.open('network-port-80', {
      settings: { tls: { enabled: true, provider: 'domain', ownDomain: 'media.example.com' }, syncplay: { upnp: true } },
      env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: endpoints },
    });
    const port = program.syncplayPort;
    await showPage(page, 'Network');
    const fwd = card(page, 'Port forwarding (UPnP)');
    const note = () => card(page, 'Domain and HTTPS').locator('.note').innerText();
    const held = `external TCP 80 is already forwarded to 10.77.0.9:80 ("web server"); remove that router mapping or pick another port`;
    await expect.poll(() => mappingLines(fwd), kWait).toEqual(
      byPort([
        [80, { text: 'Certificate (HTTP) TCP 80', pill: 'Failed', title: held, error: held }],
        [port, { text: `Syncplay TCP ${port}`, pill: 'Forwarded', title: null, error: null }],
      ]),
    );
    expect(await note()).toContain('so port 80 must reach this PC: forward it on your router, or switch on UPnP for a server.');

    // The router's entry gone and the forwards asked for anew: port 80 is made, and the note says so.
    await igd.configure({ entries: [] });
    await toggle(fwd, 'Syncplay').click();
    await expect.poll(() => fwd.locator('p.muted').innerText().catch(() => ''), kWait).toBe(
      'Mappings are only made for servers that are switched on.',
    );
    await toggle(fwd, 'Syncplay').click();
    await expect.poll(() => mappingLines(fwd), kWait).toEqual(
      byPort([
        [80, { text: 'Certificate (HTTP) TCP 80', pill: 'Forwarded', title: null, error: null }],
        [port, { text: `Syncplay TCP ${port}`, pill: 'Forwarded', title: null, error: null }],
      ]),
    );
    expect(await note()).toContain("so port 80 must reach this PC: it's forwarded with UPnP along with your servers.");
  });

  it('shows real forwards: made, made by hand, held by another computer, removed with the switch and at the end', async () => {
    const miniupnpd = t.track(await NetnsMiniupnpd.start());
    await miniupnpd.addByHand(kLanIp, 8096, 'set by hand');
    await miniupnpd.addByHand('10.77.0.3', 32400, 'Other');
    const { page, program } = await open('network-miniupnpd', {
      syncplay: { upnp: true },
      jellyfin: { enabled: true, upnp: true },
      plex: { enabled: true, upnp: true },
    });
    const port = program.syncplayPort;

    await showPage(page, 'Network');
    const fwd = card(page, 'Port forwarding (UPnP)');
    const inOrder = byPort([
      [8096, { text: 'Jellyfin HTTP TCP 8096', pill: 'Already forwarded', title: null, error: null }],
      [port, { text: `Syncplay TCP ${port}`, pill: 'Forwarded', title: null, error: null }],
      [32400, { text: 'Plex TCP 32400', pill: 'Failed', title: kForeign, error: kForeign }],
    ]);
    await expect.poll(() => mappingLines(fwd), kWait).toEqual(inOrder);
    expect(await listRows(fwd)).toEqual([
      ['This PC', kLanIp],
      ['Public IP', '11.22.33.44'],
    ]);
    expect(await fwd.locator('.notice').count()).toBe(0);
    expect(await fwd.locator('.card-head .pill').innerText()).toBe('Not forwarded');
    expect(await miniupnpd.table()).toEqual(
      [`32400->10.77.0.3:32400 'Other'`, `8096->10.77.0.2:8096 'set by hand'`, `${port}->${kLanIp}:${port} 'CorvanithHostdesk'`].sort(),
    );

    // Plex's switch off: its line goes, the rest is forwarded.
    await toggle(fwd, 'Plex').click();
    await expect.poll(() => mappingLines(fwd), kWait).toEqual(inOrder.filter((l) => !l.text.startsWith('Plex')));
    expect(await fwd.locator('.card-head .pill').innerText()).toBe('Forwarded');

    // The shutdown removes this program's forward and leaves the others.
    await page.close();
    expect(await program.stop()).toBe(0);
    expect(await miniupnpd.table()).toEqual([`32400->10.77.0.3:32400 'Other'`, `8096->10.77.0.2:8096 'set by hand'`].sort());
  });
});
