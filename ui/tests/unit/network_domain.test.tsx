import { describe, expect, it } from 'vitest';
import { normaliseLanName, watchLink } from '../../src/pages/NetworkDomain';
import type { Settings } from '../../src/types';
import { snapshot } from './fixture';
import { basicCommands, button, choose, click, deferred, FakeTransport, field, flush, mountApp, openPage, toggle, type } from './harness';

type Patch = NonNullable<Parameters<typeof snapshot>[0]>;

async function network(patch: Patch | Patch[] = {}, extra: ConstructorParameters<typeof FakeTransport>[0] = {}) {
  const snap = Array.isArray(patch) ? snapshot(...(patch as [Patch])) : snapshot(patch);
  const t = new FakeTransport({ ...basicCommands(snap), ...extra });
  const mounted = await mountApp(t);
  await openPage(mounted.root, 'Network');
  return { t, snap, ...mounted };
}

const cardOf = (root: Element, title: string) =>
  [...root.querySelectorAll('section.card')].find((c) => c.querySelector('.card-head h2')?.textContent === title)!;
const rowsOf = (el: Element) =>
  [...el.querySelectorAll('.kv-row')].map((r) => [r.querySelector('dt')!.textContent, r.querySelector('dd')!.textContent]);
const notices = (el: Element) => [...el.querySelectorAll('.notice')].map((n) => [n.className, n.textContent]);
const sentTls = (t: FakeTransport, i = 0) => (t.sent('update_settings')[i].settings as Settings).tls;

// TLS on with a DuckDNS certificate in place.
const ready: Patch = {
  settings: { tls: { enabled: true, duckdnsDomain: 'myhome', lanDomain: '' } },
  duckdnsTokenSet: true,
  tls: { phase: 'ready', host: 'myhome.duckdns.org', notAfter: 1800000000, renewAt: 1797400000, duckdnsIp: '203.0.113.7' },
};

describe('Watch in a browser link', () => {
  it.each<[string, Patch, string, string | null]>([
    ['a typed room, percent-encoded', {}, ' movie night ', 'https://view.corvanith.app/watch/#join=myhome.duckdns.org:8999/movie%20night'],
    ['blanks as the lobby', {}, '   ', 'https://view.corvanith.app/watch/#join=myhome.duckdns.org:8999/lobby'],
    [
      'a LAN name with a trailing dot and no suffix',
      { settings: { tls: { lanDomain: ' MyHome-LAN. ' } } },
      'lobby',
      'https://view.corvanith.app/watch/#join=myhome.duckdns.org:8999/lobby&lan=myhome-lan.duckdns.org',
    ],
    [
      'a LAN name that has the suffix',
      { settings: { tls: { lanDomain: 'home-lan.duckdns.org.' } } },
      'lobby',
      'https://view.corvanith.app/watch/#join=myhome.duckdns.org:8999/lobby&lan=home-lan.duckdns.org',
    ],
    [
      'no LAN name with an own domain',
      { settings: { tls: { provider: 'domain', lanDomain: 'home-lan' } }, tls: { host: 'media.example.com' } },
      'lobby',
      'https://view.corvanith.app/watch/#join=media.example.com:8999/lobby',
    ],
    ['none while TLS is off', { settings: { tls: { enabled: false } } }, 'lobby', null],
    ['none while the certificate is not ready', { tls: { phase: 'issuing' } }, 'lobby', null],
    ['none without a host', { tls: { host: null } }, 'lobby', null],
    ['none in vanilla mode', { settings: { syncplay: { vanillaMode: true } } }, 'lobby', null],
  ])('%s', (_, patch, room, link) => {
    expect(watchLink(snapshot(ready, patch), room)).toBe(link);
  });

  it('normalises LAN names', () => {
    expect(['a', 'A.', ' a.duckdns.org ', 'a.duckdns.org.'].map(normaliseLanName)).toEqual(Array(4).fill('a.duckdns.org'));
  });

  it('shows the link with the room field, and says why there is none', async () => {
    const { root, t } = await network(ready);
    const watch = cardOf(root, 'Watch in a browser');
    expect(field(watch, 'Room').value).toBe('lobby');
    await type(field(watch, 'Room'), '  ');
    expect(watch.querySelector('code')!.textContent).toBe('https://view.corvanith.app/watch/#join=myhome.duckdns.org:8999/lobby');
    await click(button(watch, 'Open'));
    expect(t.opened).toEqual(['https://view.corvanith.app/watch/#join=myhome.duckdns.org:8999/lobby']);

    const off = await network({ settings: { syncplay: { vanillaMode: true } } });
    expect(cardOf(off.root, 'Watch in a browser').textContent).toBe(
      'Watch in a browserBrowsers can only join over HTTPS with a real certificate: set up DuckDNS and HTTPS above, ' +
        'and turn off vanilla Syncplay mode on the Syncplay page. Then a link to view.corvanith.app/watch/ shows here.',
    );
  });
});

describe('Domain and HTTPS card', () => {
  it('opens the DuckDNS website from the sub-line and saves the switches at once', async () => {
    const { root, t } = await network();
    const domain = cardOf(root, 'Domain and HTTPS');
    expect(domain.querySelector('.sub')!.textContent).toBe(
      "A name for your home with a Let's Encrypt certificate, for encrypted Syncplay (TLS) and Jellyfin (HTTPS): a free DuckDNS name that follows your home IP, or a domain of your own.",
    );
    await click(button(domain, 'DuckDNS'));
    expect(t.opened).toEqual(['https://www.duckdns.org']);
    await click(toggle(domain, 'Use a domain and HTTPS'));
    await click(toggle(domain, 'Test certificates (Let\'s Encrypt staging)'));
    await click(toggle(domain, 'Publish IPv6 too'));
    expect([sentTls(t, 0).enabled, sentTls(t, 1).staging, sentTls(t, 2).ipv6]).toEqual([true, true, false]);
  });

  it('saves a change of domain type at once and shows the own-domain fields and note', async () => {
    const { root, t } = await network({ upnp: { externalIp: '198.51.100.4' } });
    await choose(field(root, 'Domain type'), 'domain');
    expect(sentTls(t).provider).toBe('domain');
    const domain = cardOf(root, 'Domain and HTTPS');
    expect([...domain.querySelectorAll('.field-label')].map((l) => l.textContent)).toEqual([
      'Domain type',
      'Domain',
      "Email for Let's Encrypt (optional)",
    ]);
    expect(() => toggle(domain, 'Publish IPv6 too')).toThrow();
    expect(domain.querySelector('.note')!.textContent).toBe(
      "At your domain's DNS, point the name at your home: an A record with your public IP (198.51.100.4), or a CNAME to a DuckDNS name if your IP changes. Let's Encrypt checks the domain on port 80, so port 80 must reach this PC: forward it on your router, or switch on UPnP for a server. The app only listens on port 80 while it gets or renews the certificate.",
    );
    expect(domain.textContent).not.toContain('DuckDNS token');
  });

  it('names the UPnP forward of port 80 and leaves out an unknown public IP', async () => {
    const { root } = await network({ settings: { tls: { provider: 'domain' }, jellyfin: { upnp: true } } });
    const note = cardOf(root, 'Domain and HTTPS').querySelector('.note')!.textContent!;
    expect(note).toContain('an A record with your public IP, or a CNAME');
    expect(note).toContain("port 80 must reach this PC: it's forwarded with UPnP along with your servers.");
  });

  it.each<[string, string, string]>([
    ['made', 'ok', "port 80 must reach this PC: it's forwarded with UPnP along with your servers."],
    ['failed', 'error', 'port 80 must reach this PC: forward it on your router, or switch on UPnP for a server.'],
  ])('says port 80 is forwarded with UPnP only while its forward has not failed (%s)', async (_, state, text) => {
    const mapping = (port: number, label: string, st: string) => ({
      protocol: 'TCP',
      port,
      label,
      state: st,
      error: st === 'error' ? 'external TCP 80 is already forwarded to 10.0.0.9:80 ("web"); remove that router mapping or pick another port' : null,
    });
    const { root } = await network({
      settings: { tls: { provider: 'domain' }, syncplay: { upnp: true } },
      upnp: { active: true, mappings: [mapping(80, 'Certificate (HTTP)', state), mapping(8999, 'Syncplay', 'ok')] },
    });
    expect(cardOf(root, 'Domain and HTTPS').querySelector('.note')!.textContent).toContain(text);
  });

  it('merges the form copy into the settings with "Saved", and reverts', async () => {
    const { root, t, store } = await network({ settings: { tls: { duckdnsDomain: 'old' } } });
    const domain = cardOf(root, 'Domain and HTTPS');
    expect(button(domain, 'Save').disabled).toBe(true);
    await type(field(domain, 'DuckDNS domain'), 'myhome');
    await type(field(domain, "Email for Let's Encrypt (optional)"), 'me@example.com');
    await click(button(domain, 'Revert'));
    expect(field(domain, 'DuckDNS domain').value).toBe('old');
    await type(field(domain, 'DuckDNS domain'), 'myhome');
    await type(field(domain, 'LAN name for browsers (optional)'), 'myhome-lan');
    await click(button(domain, 'Save'));
    expect(sentTls(t)).toMatchObject({ duckdnsDomain: 'myhome', lanDomain: 'myhome-lan', email: '', ownDomain: '' });
    expect(store.toast?.text).toBe('Saved');
  });

  it('shows the names as the program stored them after a save, clean again', async () => {
    const { root } = await network({ settings: { tls: { provider: 'domain' } } }, {
      update_settings: (args) => {
        const settings = args.settings as Settings;
        settings.tls.ownDomain = settings.tls.ownDomain.toLowerCase();
        return snapshot({ settings });
      },
    });
    const domain = cardOf(root, 'Domain and HTTPS');
    await type(field(domain, 'Domain'), 'Media.Example.com');
    await click(button(domain, 'Save'));
    expect(field(domain, 'Domain').value).toBe('media.example.com');
    expect(button(domain, 'Save').disabled).toBe(true);
  });

  it('tests the typed LAN name: an ok notice, a warning for a failure, Testing… meanwhile', async () => {
    let answer = deferred<unknown>();
    const { root, t } = await network({}, { tls_test_lan_name: () => answer.promise });
    const domain = cardOf(root, 'Domain and HTTPS');
    expect(() => button(domain, 'Test')).toThrow();
    await type(field(domain, 'LAN name for browsers (optional)'), 'myhome-lan');
    await click(button(domain, 'Test'));
    expect(button(domain, 'Testing…').disabled).toBe(true);
    expect(t.sent('tls_test_lan_name')).toEqual([{ name: 'myhome-lan' }]);
    answer.resolve('myhome-lan.duckdns.org points at this PC (192.168.1.10)');
    await flush();
    expect(notices(domain)).toEqual([['notice ok', 'myhome-lan.duckdns.org points at this PC (192.168.1.10)']]);
    answer = deferred<unknown>();
    await click(button(domain, 'Test'));
    answer.reject('myhome-lan.duckdns.org doesn\'t resolve here.');
    await flush();
    expect(notices(domain)).toEqual([['notice warn', "myhome-lan.duckdns.org doesn't resolve here."]]);
  });

  it('saves and removes the DuckDNS token, taking the replies as the snapshot', async () => {
    const { root, t, store } = await network({}, {
      set_duckdns_token: (args) => snapshot({ duckdnsTokenSet: args.token !== null }),
    });
    const tokenBox = () => field(cardOf(root, 'Domain and HTTPS'), 'DuckDNS token');
    const domain = cardOf(root, 'Domain and HTTPS');
    expect(tokenBox().placeholder).toBe('Sign in on duckdns.org and copy your token from there');
    expect(tokenBox().type).toBe('password');
    expect(tokenBox().getAttribute('autocomplete')).toBe('off');
    expect(button(domain, 'Save token').disabled).toBe(true);
    expect(() => button(domain, 'Remove')).toThrow();
    await type(tokenBox(), ' abc-123 ');
    await click(button(domain, 'Show'));
    expect(tokenBox().type).toBe('text');
    await click(button(domain, 'Save token'));
    expect(t.sent('set_duckdns_token')).toEqual([{ token: ' abc-123 ' }]);
    expect(store.toast?.text).toBe('DuckDNS token saved');
    expect(tokenBox().value).toBe('');
    expect(tokenBox().placeholder).toBe('Saved. Enter a new token to replace it');
    await click(button(domain, 'Remove'));
    expect(t.sent('set_duckdns_token')[1]).toEqual({ token: null });
    expect(store.toast?.text).toBe('DuckDNS token removed');
    expect(() => button(domain, 'Remove')).toThrow();
  });

  it('keeps the typed token when saving it fails', async () => {
    const { root, store } = await network({}, {
      set_duckdns_token: () => {
        throw 'the credential store is locked';
      },
    });
    const domain = cardOf(root, 'Domain and HTTPS');
    await type(field(domain, 'DuckDNS token'), 'abc');
    await click(button(domain, 'Save token'));
    expect(store.toast).toEqual({ text: 'the credential store is locked', kind: 'err' });
    expect(field(domain, 'DuckDNS token').value).toBe('abc');
  });
});

describe('certificate state', () => {
  const state = async (patch: Patch | Patch[]) => {
    const m = await network(patch);
    return { ...m, domain: cardOf(m.root, 'Domain and HTTPS') };
  };

  it('shows nothing while the phase is off', async () => {
    const { domain } = await state({});
    expect(domain.querySelector('.kv')).toBeNull();
    expect(() => button(domain, 'Renew now')).toThrow();
  });

  it('lists a DuckDNS certificate with the LAN name and the IPv6 row, and renews', async () => {
    const { domain, t, store } = await network(
      [ready, { tls: { lanHost: 'myhome-lan.duckdns.org', lanIp: '192.168.1.10' } }],
      { renew_certificate: () => null },
    ).then((m) => ({ ...m, domain: cardOf(m.root, 'Domain and HTTPS') }));
    const rows = rowsOf(domain);
    expect(rows.map((r) => r[0])).toEqual(['Domain', 'Expires', 'Renews', 'DuckDNS points to', 'LAN name', 'DuckDNS IPv6']);
    expect(rows[0][1]).toBe('myhome.duckdns.org');
    expect(rows[3][1]).toBe('203.0.113.7');
    expect(rows[4][1]).toBe('myhome-lan.duckdns.org → 192.168.1.10');
    expect(rows[5][1]).toBe('No public IPv6 on this network');
    expect(domain.querySelector('.kv-row:last-child dd .muted')).not.toBeNull();
    await click(button(domain, 'Renew now'));
    expect(t.sent('renew_certificate')).toHaveLength(1);
    expect(store.toast?.text).toBe('Requesting a new certificate');
  });

  it.each<[string, Patch, string[][]]>([
    [
      'a renewal failure while ready is a warning',
      { tls: { error: 'Getting certificates failed' } },
      [['notice warn', 'Getting certificates failed']],
    ],
    [
      'an error phase shows an error notice',
      { tls: { phase: 'error', error: 'Getting certificates failed' } },
      [['notice err', 'Getting certificates failed']],
    ],
    [
      'IPv6 off while DuckDNS still holds an address',
      { settings: { tls: { ipv6: false } }, tls: { duckdnsIpv6: '2001:db8::7' } },
      [['notice warn', "DuckDNS still has the IPv6 address 2001:db8::7. Clear it on duckdns.org if it shouldn't be used."]],
    ],
    [
      'an own domain pointing elsewhere than the public IP',
      { settings: { tls: { provider: 'domain', ownDomain: 'media.example.com' } }, tls: { host: 'media.example.com' }, upnp: { externalIp: '198.51.100.4' } },
      [
        [
          'notice warn',
          "media.example.com points to 203.0.113.7, but your public IP is 198.51.100.4. Update its A record (or point it at a DuckDNS name with a CNAME) so Let's Encrypt and your friends reach this PC.",
        ],
      ],
    ],
    [
      'an own domain without a known public IP',
      { settings: { tls: { provider: 'domain', ownDomain: 'media.example.com' } }, tls: { host: 'media.example.com' } },
      [],
    ],
  ])('%s', async (_, patch, expected) => {
    const { domain } = await state([ready, patch]);
    expect(notices(domain)).toEqual(expected);
  });

  it('shows an expired certificate as an error: no watch link, the Error pill, the renewal offered', async () => {
    const error = 'The certificate expired on 2027-01-15 at 08:00 UTC; the last renewal failed: create ACME account: refused';
    const { root, domain } = await state([ready, { tls: { phase: 'error', error } }]);
    expect(domain.querySelector('.card-head .pill')!.textContent).toBe('Error');
    expect(notices(domain)).toEqual([['notice err', error]]);
    expect(rowsOf(domain).map((r) => r[0])).toContain('Expires');
    expect(button(domain, 'Renew now')).toBeTruthy();
    expect(cardOf(root, 'Watch in a browser').querySelector('code')).toBeNull();
  });

  it('names the own domain\'s rows and offers no renewal while issuing', async () => {
    const { domain } = await state({
      settings: { tls: { enabled: true, provider: 'domain', ownDomain: 'media.example.com', ipv6: true } },
      tls: { phase: 'issuing', host: 'media.example.com', duckdnsIp: '203.0.113.7', duckdnsIpv6: '2001:db8::7' },
    });
    expect(rowsOf(domain)).toEqual([
      ['Domain', 'media.example.com'],
      ['Domain points to', '203.0.113.7'],
      ['Domain IPv6', '2001:db8::7'],
    ]);
    expect(() => button(domain, 'Renew now')).toThrow();
  });
});
