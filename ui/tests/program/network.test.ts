// The Network page's domain cards in chromium against the real program, with
// the DuckDNS and DNS-over-HTTPS stand-ins as its outside services and a
// certificate already in its folder.
import { writeFileSync } from 'node:fs';
import type { Locator } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { TlsStandIns } from './stand_ins';
import { button, card, expectToast, field, invoke, kWait, listRows, programPerTest, showPage, toggle } from './support';

interface Snap {
  addresses: { lanIp: string | null };
  tls: { phase: string; host: string | null; error: string | null };
}

const kHost = 'myhome.duckdns.org';
const kLanHost = 'myhome-lan.duckdns.org';
// The stand-ins' ACME directory refuses connections.
const kCertificateFailure = 'create ACME account: directory https://127.0.0.1:1/dir: ';

const t = programPerTest();

const notices = (scope: Locator) =>
  scope.locator('.notice').evaluateAll((els) => els.map((e) => [e.className, e.textContent]));
const rowLabels = async (scope: Locator) => (await listRows(scope)).map((r) => r[0]);

describe('Network page: domain and HTTPS', () => {
  it('DuckDNS: token, certificate state, LAN-name test, IPv6, renewal and the watch link', async () => {
    const standIns = t.track(
      await TlsStandIns.start({
        leaves: [['main', [kHost, kLanHost]]],
        held: [['myhome', '127.0.0.1', '2001:db8::7']],
      }),
    );
    const { page, program } = await t.open('network-duckdns', {
      settings: { tls: { enabled: true, provider: 'duckDns', duckdnsDomain: 'myhome', lanDomain: 'MyHome-LAN.', ipv6: false } },
      env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: standIns.endpointsFile },
      files: standIns.leafFiles('main', `data/acme/${kHost}`),
      hosts: '127.0.0.1 localhost\n',
    });
    const lanIp = (await invoke<Snap>(page, 'get_state')).addresses.lanIp;
    expect(lanIp).not.toBeNull();
    // The LAN name points here; another name points elsewhere.
    writeFileSync(program.hostsFile, `127.0.0.1 localhost\n${lanIp} ${kLanHost}\n10.9.9.9 other-lan.duckdns.org\n`);

    await showPage(page, 'Network');
    const domain = card(page, 'Domain and HTTPS');
    const token = field(domain, 'DuckDNS token');
    expect(await token.getAttribute('placeholder')).toBe('Sign in on duckdns.org and copy your token from there');
    expect(await button(domain, 'Remove').count()).toBe(0);
    expect(await button(domain, 'Save token').isDisabled()).toBe(true);

    // The token: saved, the input emptied, and DuckDNS called with it for both names.
    await token.fill('test-token-1');
    await button(domain, 'Save token').click();
    await expectToast(page, 'ok', 'DuckDNS token saved');
    expect(await token.inputValue()).toBe('');
    expect(await token.getAttribute('placeholder')).toBe('Saved. Enter a new token to replace it');
    await expect
      .poll(async () => (await standIns.duckdnsRequests()).map((q) => `${q.domains} ${q.token} ${q.ip ?? '-'}`).sort(), kWait)
      .toEqual([`myhome test-token-1 -`, `myhome-lan test-token-1 ${lanIp}`]);

    // The certificate from the folder, with what DuckDNS holds.
    await expect.poll(() => domain.locator('.card-head .pill').innerText(), kWait).toBe('Certificate active');
    await expect.poll(() => rowLabels(domain), kWait).toEqual(['Domain', 'Expires', 'Renews', 'DuckDNS points to', 'LAN name']);
    const rows = Object.fromEntries(await listRows(domain));
    expect(rows['Domain']).toBe(kHost);
    expect(rows['Expires']).toMatch(/\d{4}/);
    expect(rows['DuckDNS points to']).toBe('127.0.0.1');
    expect(rows['LAN name']).toBe(`${kLanHost} → ${lanIp}`);
    expect(await notices(domain)).toEqual([
      ['notice warn', "DuckDNS still has the IPv6 address 2001:db8::7. Clear it on duckdns.org if it shouldn't be used."],
    ]);

    // The watch link: the saved LAN name normalised, a blank room as the lobby.
    const watch = card(page, 'Watch in a browser');
    const room = field(watch, 'Room');
    expect(await room.inputValue()).toBe('lobby');
    await room.fill('  ');
    const port = program.syncplayPort;
    expect(await watch.locator('.address code').innerText()).toBe(
      `https://view.corvanith.app/watch/#join=${kHost}:${port}/lobby&lan=${kLanHost}`,
    );
    await room.fill('movie night');
    expect(await watch.locator('.address code').innerText()).toBe(
      `https://view.corvanith.app/watch/#join=${kHost}:${port}/movie%20night&lan=${kLanHost}`,
    );
    await button(watch, 'Open').click();
    await expect.poll(() => t.browser.blocked.length, kWait).toBe(1);
    expect(t.browser.blocked.splice(0)).toEqual(['https://view.corvanith.app/watch/']);

    // The LAN-name test through the program's resolver: here, then elsewhere.
    await button(domain, 'Test').click();
    await expect
      .poll(() => notices(domain), kWait)
      .toContainEqual(['notice ok', `${kLanHost} points at this PC (${lanIp})`]);
    await field(domain, 'LAN name for browsers (optional)').fill('other-lan');
    await button(domain, 'Test').click();
    await expect
      .poll(() => notices(domain), kWait)
      .toContainEqual([
        'notice warn',
        `other-lan.duckdns.org points at 10.9.9.9 instead of this PC (${lanIp}). Save the LAN name and wait a minute for DuckDNS, then test again.`,
      ]);
    await button(domain, 'Revert').click();

    // Publishing IPv6: the warning about DuckDNS's address goes, its row shows.
    await toggle(domain, 'Publish IPv6 too').click();
    await expect.poll(() => program.savedSettings().tls.ipv6, kWait).toBe(true);
    await expect.poll(() => rowLabels(domain), kWait).toContain('DuckDNS IPv6');
    await expect
      .poll(async () => (await notices(domain)).filter(([, t]) => t!.startsWith('DuckDNS still has')), kWait)
      .toEqual([]);

    // A renewal the issuer cannot do keeps the certificate and shows why.
    await button(domain, 'Renew now').click();
    await expectToast(page, 'ok', 'Requesting a new certificate');
    await expect.poll(() => domain.locator('.card-head .pill').innerText(), kWait).toBe('Renewal failed');
    const snap = await invoke<Snap>(page, 'get_state');
    expect(snap.tls.phase).toBe('ready');
    expect(snap.tls.error).toContain(kCertificateFailure);
    expect(await notices(domain)).toContainEqual(['notice warn', snap.tls.error]);

    // Removing the token.
    await button(domain, 'Remove').click();
    await expectToast(page, 'ok', 'DuckDNS token removed');
    expect(await button(domain, 'Remove').count()).toBe(0);
    expect(await token.getAttribute('placeholder')).toBe('Sign in on duckdns.org and copy your token from there');
    expect((await invoke<{ duckdnsTokenSet: boolean }>(page, 'get_state')).duckdnsTokenSet).toBe(false);
    // The token reached DuckDNS and nothing else the program wrote.
    expect(program.log()).not.toContain('test-token-1');
  });

  it('an expired certificate: still served, shown as an error from its end on, and no watch link', async () => {
    // Valid from a day ago until 45 s after the stand-ins start: past its
    // middle, so it is renewed at once, which fails here.
    const standIns = t.track(await TlsStandIns.start({ leaves: [['short', [kHost], 45]] }));
    const { page } = await t.open('network-expired', {
      settings: { tls: { enabled: true, provider: 'duckDns', duckdnsDomain: 'myhome', lanDomain: '' } },
      env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: standIns.endpointsFile },
      files: standIns.leafFiles('short', `data/acme/${kHost}`),
    });
    await invoke(page, 'set_duckdns_token', { token: 'test-token-2' });
    await showPage(page, 'Network');
    const domain = card(page, 'Domain and HTTPS');
    const watch = card(page, 'Watch in a browser');
    const pill = () => domain.locator('.card-head .pill').innerText();
    await expect.poll(pill, kWait).toBe('Renewal failed');
    expect(await watch.locator('.address code').count()).toBe(1);

    await expect.poll(pill, { timeout: 60_000, interval: 250 }).toBe('Error');
    const snap = await invoke<Snap>(page, 'get_state');
    expect(snap.tls.phase).toBe('error');
    expect(snap.tls.error).toMatch(/^The certificate expired on \d{4}-\d{2}-\d{2} at \d{2}:\d{2} UTC; the last renewal failed: /);
    expect(snap.tls.error).toContain(kCertificateFailure);
    expect(await notices(domain)).toContainEqual(['notice err', snap.tls.error]);
    expect(await watch.locator('.address code').count()).toBe(0);
    expect(await watch.innerText()).toContain('Browsers can only join over HTTPS with a real certificate');
    expect(await button(domain, 'Renew now').count()).toBe(1);
    // Its rows stay: it is still the certificate served.
    expect(Object.fromEntries(await listRows(domain))['Domain']).toBe(kHost);
  });

  it('own domain: the domain type saved at once, the form saved with "Saved", the resolvers\' answer shown', async () => {
    const standIns = t.track(await TlsStandIns.start({ records: [['media.example.com', 'A', '198.51.100.4']] }));
    const { page, program } = await t.open('network-own-domain', {
      settings: { tls: { enabled: true, provider: 'duckDns', duckdnsDomain: '', email: '' } },
      env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: standIns.endpointsFile },
    });
    await showPage(page, 'Network');
    const domain = card(page, 'Domain and HTTPS');
    expect(await domain.locator('.card-head .pill').innerText()).toBe('Needs setup');

    await field(domain, 'Domain type').selectOption('domain');
    await expect.poll(() => program.savedSettings().tls.provider, kWait).toBe('domain');
    const labels = await domain.locator('.field-label').allInnerTexts();
    expect(labels).toEqual(['Domain type', 'Domain', "Email for Let's Encrypt (optional)"]);
    expect(await button(domain, 'Save').isDisabled()).toBe(true);
    expect(await domain.locator('.note').innerText()).toBe(
      "At your domain's DNS, point the name at your home: an A record with your public IP, or a CNAME to a DuckDNS name if your IP changes. Let's Encrypt checks the domain on port 80, so port 80 must reach this PC: forward it on your router, or switch on UPnP for a server. The app only listens on port 80 while it gets or renews the certificate.",
    );

    await field(domain, 'Domain').fill('Media.Example.com');
    await field(domain, "Email for Let's Encrypt (optional)").fill('me@example.com');
    await button(domain, 'Save').click();
    await expectToast(page, 'ok', 'Saved');
    const tls = program.savedSettings().tls;
    expect([tls.ownDomain, tls.email]).toEqual(['media.example.com', 'me@example.com']);
    expect(await button(domain, 'Save').isDisabled()).toBe(true);

    // The own-domain keeper asks the resolvers; no certificate can be had here.
    await expect
      .poll(async () => Object.fromEntries(await listRows(domain))['Domain points to'], kWait)
      .toBe('198.51.100.4');
    expect(Object.fromEntries(await listRows(domain))['Domain']).toBe('media.example.com');
    expect(await card(page, 'Watch in a browser').innerText()).toContain(
      'Browsers can only join over HTTPS with a real certificate: set up DuckDNS and HTTPS above. Then a link to view.corvanith.app/watch/ shows here.',
    );

    // A refused name is not saved.
    await field(domain, 'Domain').fill('nodot');
    await button(domain, 'Save').click();
    await expect.poll(() => page.locator('.toast').innerText(), kWait).toMatch(/^Your change was not saved: invalid domain/);
    expect(program.savedSettings().tls.ownDomain).toBe('media.example.com');
  });
});
