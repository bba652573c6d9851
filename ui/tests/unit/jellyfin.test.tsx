import { describe, expect, it } from 'vitest';
import type { Settings } from '../../src/types';
import { snapshot } from './fixture';
import { basicCommands, button, click, FakeTransport, field, mountApp, openPage, toggle, type } from './harness';

type Patch = NonNullable<Parameters<typeof snapshot>[0]>;

async function jellyfin(patch: Patch = {}, extra: ConstructorParameters<typeof FakeTransport>[0] = {}) {
  const t = new FakeTransport({ ...basicCommands(snapshot(patch)), ...extra });
  const mounted = await mountApp(t);
  await openPage(mounted.root, 'Jellyfin');
  const cardOf = (title: string) =>
    [...mounted.root.querySelectorAll('section.card')].find((c) => c.querySelector('.card-head h2')?.textContent === title)!;
  return { t, ...mounted, server: cardOf('Server'), sharing: cardOf('Sharing'), ports: cardOf('Ports') };
}

const hint = (el: Element, label: string) => toggle(el, label).closest('label')!.querySelector('.hint')!.textContent;
const addressRows = (el: Element) =>
  [...el.querySelectorAll('.address')].map((a) => [a.querySelector('.small-label')!.textContent, a.querySelector('.address-row')!.textContent]);
const sentJellyfin = (t: FakeTransport, i = 0) => (t.sent('update_settings')[i].settings as Settings).jellyfin;

const on: Patch = {
  settings: { jellyfin: { enabled: true } },
  jellyfin: { phase: 'running', installedVersion: '12.1', pid: 4242 },
  addresses: { jellyfinLocal: 'http://127.0.0.1:8096', jellyfinLan: 'http://192.168.1.10:8096', jellyfinPublic: null },
};

describe('Jellyfin page: Server card', () => {
  it('names what switching on downloads, then the installed version, and saves the switch', async () => {
    const { root, t, server } = await jellyfin();
    expect(root.querySelector('.page-head')!.textContent).toBe('JellyfinOff');
    expect(hint(server, 'Jellyfin server')).toBe('Switching on downloads Jellyfin 10.10.7 (about 150–250 MB) from repo.jellyfin.org');
    expect(server.querySelector('.address')).toBeNull();
    await click(toggle(server, 'Jellyfin server'));
    expect(sentJellyfin(t).enabled).toBe(true);
    const installed = await jellyfin({ jellyfin: { installedVersion: '12.1' } });
    expect(hint(installed.server, 'Jellyfin server')).toBe('Jellyfin 12.1');
  });

  it.each<[string, Patch, { value: number; max: number } | null, string | null]>([
    ['downloading', { jellyfin: { phase: 'downloading', progress: { downloaded: 40e6, total: 160e6, stage: 'download' } } }, { value: 40e6, max: 160e6 }, '40 MB of 160 MB'],
    ['downloading without a total', { jellyfin: { phase: 'downloading', progress: { downloaded: 5e6, total: 0, stage: 'download' } } }, { value: 0, max: 1 }, '5 MB of 0 MB'],
    ['installing', { jellyfin: { phase: 'installing', progress: { downloaded: 1, total: 2, stage: 'extract' } } }, { value: 1, max: 2 }, 'Unpacking…'],
    ['downloading before any progress', { jellyfin: { phase: 'downloading' } }, null, null],
    ['starting with progress left over', { jellyfin: { phase: 'starting', progress: { downloaded: 2, total: 2, stage: 'extract' } } }, null, null],
  ])('progress while %s', async (_, patch, bar, note) => {
    const { server } = await jellyfin(patch);
    const p = server.querySelector('progress');
    expect(p ? { value: Number(p.value), max: Number(p.max) } : null).toEqual(bar);
    if (p) expect(p.getAttribute('aria-label')).toBe('Download progress');
    expect(p ? p.nextElementSibling!.textContent : null).toBe(note);
  });

  it('shows an error with "Retry now", whose failure is not shown', async () => {
    const { t, server, store } = await jellyfin(
      { jellyfin: { phase: 'error', error: 'download failed: HTTP status 404 Not Found for url (https://x/y)' } },
      {
        jellyfin_retry: () => {
          throw 'Jellyfin is not switched on';
        },
      },
    );
    expect(server.querySelector('.notice.err')!.textContent).toBe('download failed: HTTP status 404 Not Found for url (https://x/y)');
    await click(button(server, 'Retry now'));
    expect(t.sent('jellyfin_retry')).toHaveLength(1);
    expect(store.toast).toBeNull();
    const noText = await jellyfin({ jellyfin: { phase: 'error', error: null } });
    expect(() => button(noText.server, 'Retry now')).toThrow();
  });

  it('lists the addresses while switched on and opens the log folder', async () => {
    const { t, server } = await jellyfin(on, { open_folder: () => null });
    expect(addressRows(server)).toEqual([
      ['This PC', 'http://127.0.0.1:8096CopyOpen'],
      ['On your network', 'http://192.168.1.10:8096Copy'],
      ['Over the internet', '–'],
    ]);
    await click(button(server, 'Open'));
    expect(t.opened).toEqual(['http://127.0.0.1:8096']);
    await click(button(server, 'Jellyfin log folder'));
    expect(t.sent('open_folder')).toEqual([{ which: 'jellyfin-logs' }]);
  });

  it.each<[string, Patch, string]>([
    ['HTTPS on', { jellyfin: { https: true }, tls: { host: 'myhome.duckdns.org' } }, 'HTTPS is on with the certificate for myhome.duckdns.org.'],
    ['TLS on, no certificate yet', { settings: { tls: { enabled: true } } }, 'HTTPS turns on once the certificate is ready.'],
    ['TLS off', {}, 'Set up DuckDNS or your own domain on the Network page to serve Jellyfin over HTTPS.'],
  ])('the HTTPS note with %s', async (_, patch, note) => {
    const { server } = await jellyfin(snapshot(on, patch) as Patch);
    expect(server.querySelector('.note')!.textContent).toBe(note);
  });
});

describe('Jellyfin page: Ports card', () => {
  it('saves both ports with "Ports saved" and reverts', async () => {
    const { t, ports, store } = await jellyfin();
    expect(ports.querySelector('.sub')!.textContent).toBe('Changing a port restarts Jellyfin.');
    expect([button(ports, 'Save').disabled, button(ports, 'Revert').disabled]).toEqual([true, true]);
    const http = field(ports, 'HTTP port');
    expect([http.min, http.max]).toEqual(['1024', '65535']);
    await type(http, '9096');
    await click(button(ports, 'Revert'));
    expect(field(ports, 'HTTP port').value).toBe('8096');
    await type(field(ports, 'HTTP port'), '9096');
    await type(field(ports, 'HTTPS port'), '9920');
    await click(button(ports, 'Save'));
    expect(sentJellyfin(t)).toMatchObject({ httpPort: 9096, httpsPort: 9920, enabled: false });
    expect(store.toast?.text).toBe('Ports saved');
    expect(button(ports, 'Save').disabled).toBe(true);
  });

  it('keeps the typed ports when the program refuses them', async () => {
    const { ports, store } = await jellyfin({}, {
      update_settings: () => {
        throw 'Jellyfin HTTP and HTTPS ports must differ';
      },
    });
    await type(field(ports, 'HTTP port'), '8920');
    await click(button(ports, 'Save'));
    expect(store.toast).toEqual({ text: 'Your change was not saved: Jellyfin HTTP and HTTPS ports must differ', kind: 'err' });
    expect(field(ports, 'HTTP port').value).toBe('8920');
    expect(button(ports, 'Save').disabled).toBe(false);
  });

  it('forwards the ports with UPnP, naming the HTTPS port while HTTPS is on', async () => {
    const { t, ports } = await jellyfin();
    expect(hint(ports, 'Forward the ports with UPnP')).toBe('Asks your router to forward TCP 8096 to this PC');
    await click(toggle(ports, 'Forward the ports with UPnP'));
    expect(sentJellyfin(t).upnp).toBe(true);
    const https = await jellyfin({ jellyfin: { https: true } });
    expect(hint(https.ports, 'Forward the ports with UPnP')).toBe('Asks your router to forward TCP 8096 and 8920 to this PC');
  });
});

describe('Jellyfin page: Sharing card', () => {
  const kHint =
    'People on your Syncplay server can add this Jellyfin in CorvanithView with one tap, signed in as a hidden guest account that can watch but not change anything';
  const kOpenWarning =
    'Anyone can join the Syncplay server, so anyone who finds it can watch your libraries. On the Syncplay page, choose a password option or approved devices only under "Who can join".';
  // The Syncplay port's pass-through answers for Jellyfin's web side whoever may join the rooms.
  const webSide = (port = 8999) =>
    `While Jellyfin is shared, its own sign-in page and API are reachable through Syncplay port ${port} by anyone who can reach that port, whatever "Who can join" says.`;
  const sharing: Patch = { settings: { jellyfin: { shareWithSyncplay: true } } };
  const signedIn: Patch = { ...on, jellyfinSignedIn: true, jellyfin: { ...on.jellyfin, wizardCompleted: true } };
  const shown = (card: Element) => ({
    warn: [...card.querySelectorAll('.notice.warn')].map((n) => n.textContent),
    err: card.querySelector('.notice.err')?.textContent ?? null,
    note: card.querySelector('.note')?.textContent ?? null,
  });

  it('switches sharing on and off, with nothing under the switch while it is off', async () => {
    const off = await jellyfin({ settings: { syncplay: { access: 'open' } }, jellyfinShare: { error: 'stale' } });
    const sw = toggle(off.sharing, 'Share with Syncplay users');
    expect([sw.checked, sw.disabled, hint(off.sharing, 'Share with Syncplay users')]).toEqual([false, false, kHint]);
    expect(shown(off.sharing)).toEqual({ warn: [], err: null, note: null });
    await click(sw);
    expect(sentJellyfin(off.t).shareWithSyncplay).toBe(true);

    const onNow = await jellyfin(sharing);
    await click(toggle(onNow.sharing, 'Share with Syncplay users'));
    expect(sentJellyfin(onNow.t).shareWithSyncplay).toBe(false);
  });

  it.each<[string, Patch, string]>([
    ['active', { ...signedIn, jellyfinShare: { active: true } }, 'Shared. Turning this off signs every guest out.'],
    ['active while Syncplay is off', { jellyfinShare: { active: true }, settings: { syncplay: { enabled: false } } }, 'Shared. Turning this off signs every guest out.'],
    ['Syncplay off, signed in', { ...signedIn, settings: { syncplay: { enabled: false } } }, 'Turn on the Syncplay server to share Jellyfin with its users.'],
    ['signed in, guest not ready', signedIn, 'Setting up the guest account…'],
    ['running, not signed in', on, "Sharing starts once Jellyfin is running and you're signed in here."],
    ['signed in once, Jellyfin starting', { ...signedIn, jellyfin: { phase: 'starting' } }, "Sharing starts once Jellyfin is running and you're signed in here."],
    ['Jellyfin off', {}, "Sharing starts once Jellyfin is running and you're signed in here."],
  ])('the note while %s', async (_, patch, note) => {
    const { sharing: card } = await jellyfin(snapshot(patch, sharing) as Patch);
    expect(toggle(card, 'Share with Syncplay users').checked).toBe(true);
    expect(shown(card).note).toBe(note);
  });

  it.each<[string, Patch, { warn: string[]; err: string | null }]>([
    ['anyone may join', { settings: { syncplay: { access: 'open' } } }, { warn: [kOpenWarning, webSide()], err: null }],
    ['a password is needed', { settings: { syncplay: { access: 'passwordOnly' } } }, { warn: [webSide()], err: null }],
    ['a password or approval is needed, shared on port 9200', { settings: { syncplay: { access: 'password', port: 9200 } }, jellyfinShare: { active: true } }, { warn: [webSide(9200)], err: null }],
    ['approved devices only, after a failure', { settings: { syncplay: { access: 'approved' } }, jellyfinShare: { error: 'create user: no id in reply' } }, { warn: [webSide()], err: 'create user: no id in reply' }],
    ['anyone may join, after a failure', { settings: { syncplay: { access: 'open' } }, jellyfinShare: { error: 'Jellyfin is not running' } }, { warn: [kOpenWarning, webSide()], err: 'Jellyfin is not running' }],
  ])('warnings and errors while sharing and %s', async (_, patch, notices) => {
    const { sharing: card } = await jellyfin(snapshot(patch, sharing) as Patch);
    expect(shown(card)).toMatchObject(notices);
  });

  it('is off and locked in vanilla mode, whatever the setting, error and access say', async () => {
    const { sharing: card, t } = await jellyfin(
      snapshot(signedIn, sharing, { settings: { syncplay: { vanillaMode: true, access: 'open' } }, jellyfinShare: { error: 'create user: no id in reply' } }) as Patch,
    );
    const sw = toggle(card, 'Share with Syncplay users');
    expect([sw.checked, sw.disabled, hint(card, 'Share with Syncplay users')]).toEqual([false, true, 'Off in vanilla Syncplay mode']);
    expect(shown(card)).toEqual({ warn: [], err: null, note: null });
    expect(t.sent('update_settings')).toEqual([]);
  });
});
