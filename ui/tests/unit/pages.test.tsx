import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { parseOrigins, relayLine } from '../../src/pages/Syncplay';
import { clock, copyText, filterLogs } from '../../src/pages/Logs';
import { kNotSignedIn, kConnectionLost } from '../../src/transport/texts';
import type { Settings } from '../../src/types';
import { logEntry, snapshot } from './fixture';
import { basicCommands, button, choose, click, deferred, FakeTransport, field, flush, mountApp, openPage, toggle, type } from './harness';

const hostile = '<img src="x" onerror="window.__owned=1">';

async function app(snap = snapshot(), extra: ConstructorParameters<typeof FakeTransport>[0] = {}, mode: 'window' | 'browser' = 'browser') {
  const t = new FakeTransport({ ...basicCommands(snap), ...extra }, mode);
  const mounted = await mountApp(t);
  return { t, ...mounted };
}

const sentSettings = (t: FakeTransport, i = 0) => t.sent('update_settings')[i].settings as Settings;

describe('frame', () => {
  it('shows Loading… until the first snapshot, then the Dashboard', async () => {
    let answer!: (v: unknown) => void;
    const { root, t } = await app(snapshot(), { get_state: () => new Promise((r) => (answer = r)) });
    expect(root.querySelector('.main')!.textContent).toBe('Loading…');
    await act(async () => t.handlers!.status(snapshot()));
    expect(root.querySelector('h1')!.textContent).toBe('Dashboard');
    answer(snapshot());
  });

  it('shows the load failure in place of the page and hides the connection notice', async () => {
    const { root, t } = await app(snapshot(), {
      get_state: () => {
        throw kNotSignedIn;
      },
    });
    await act(async () => t.handlers!.connection(kConnectionLost));
    expect(root.querySelector('.main')!.textContent).toBe('Could not load the app state: ' + kNotSignedIn);
  });

  it('shows the connection notice above the page', async () => {
    const { root, t } = await app();
    await act(async () => t.handlers!.connection(kConnectionLost));
    expect(root.querySelector('.notice.connection')!.textContent).toBe(kConnectionLost);
    await act(async () => t.handlers!.connection(null));
    expect(root.querySelector('.notice.connection')).toBeNull();
  });

  it('lists the built pages in order with pill dots, and the version', async () => {
    const { root } = await app(snapshot({ syncplay: { running: false, error: 'address in use' } }));
    const entries = [...root.querySelectorAll('.page-button')].map((b) => b.textContent);
    expect(entries).toEqual(['Dashboard', 'Syncplay', 'Voice', 'Jellyfin', 'Network', 'Logs', 'About']);
    const dot = root.querySelectorAll('.page-button')[1].querySelector('.nav-dot')!;
    expect(dot.className).toContain('err');
    expect(dot.getAttribute('title')).toBe('Error');
    // Not only a colour: the dot is an image named by the pill's text, inside the page's button.
    expect([dot.getAttribute('role'), dot.getAttribute('aria-label')]).toEqual(['img', 'Error']);
    expect(root.querySelector('.sidebar-foot')!.textContent).toContain('v2.1.3');
  });

  it('marks the selected page as the current one', async () => {
    const { root } = await app();
    const current = () => [...root.querySelectorAll('.page-button[aria-current="page"]')].map((b) => b.textContent);
    expect(current()).toEqual(['Dashboard']);
    await openPage(root, 'Logs');
    expect(current()).toEqual(['Logs']);
    expect(root.querySelectorAll('.page-button[aria-current]')).toHaveLength(1);
  });

  it('calls quit_app from the sidebar', async () => {
    const { root, t } = await app(snapshot(), { quit_app: () => null });
    await click(button(root, 'Quit'));
    expect(t.sent('quit_app')).toHaveLength(1);
  });
});

describe('names from remote clients are text, never markup', () => {
  const snap = snapshot({
    syncplay: {
      rooms: [{ name: `+${hostile}:AbCdEf012345`, users: [hostile, '<b>bob</b>'], paused: true, controlled: true, controllers: [hostile] }],
    },
    relay: { active: [{ room: `+${hostile}:AbCdEf012345`, name: `<script>x</script>.mkv`, size: 1, cachedBytes: 0, sources: 1, readers: 0, rate: 0 }] },
    devices: {
      pending: [{ fingerprint: 'F1', name: hostile, username: '<i>u</i>', ip: '10.0.0.2', requestedAt: 1, connected: false }],
      approved: [{ fingerprint: 'F2', publicKey: '', name: '<u>tv</u>', approvedAt: 1, lastSeen: 1, lastUsername: hostile }],
    },
    voice: { rooms: [{ room: hostile, users: 1 }] },
  });

  it.each(['Syncplay', 'Voice'])('on the %s page', async (page) => {
    const { root } = await app(snap);
    await openPage(root, page);
    const main = root.querySelector('.main')!;
    expect(main.querySelector('img[src="x"], b, i, u, script')).toBeNull();
    expect(main.textContent).toContain(hostile);
  });

  it('in the log lines', async () => {
    const { root } = await app(snapshot(), { get_logs: () => [logEntry(1, 'info', hostile, '<b>t</b>')] });
    await openPage(root, 'Logs');
    expect(root.querySelector('.log-box img, .log-box b')).toBeNull();
    expect(root.querySelector('.log-box')!.textContent).toContain(hostile);
  });
});

describe('Dashboard', () => {
  it.each([
    [1, '1 device is waiting for approval.', 'Review devices'],
    [2, '2 devices are waiting for approval.', 'Review devices'],
  ])('warns about %i waiting devices and offers to review them', async (n, text, label) => {
    const pending = Array.from({ length: n }, (_, i) => ({ fingerprint: `F${i}`, name: 'd', username: '', ip: '', requestedAt: 1, connected: true }));
    const { root } = await app(snapshot({ devices: { pending } }));
    expect(root.textContent).toContain(text);
    await click(button(root, label));
    expect(root.querySelector('h1')!.textContent).toBe('Syncplay');
  });

  it('offers the Syncplay settings when no device waits', async () => {
    const { root } = await app(snapshot({ devices: { pending: [] } }));
    expect(root.textContent).not.toContain('waiting for approval');
    expect(() => button(root, 'Review devices')).toThrow();
    button(root, 'Syncplay settings');
  });

  it('switches UPnP on for the servers that are on, and off for all three', async () => {
    const only = snapshot({ settings: { syncplay: { enabled: false }, jellyfin: { enabled: true } } });
    const { root, t } = await app(only);
    const upnp = toggle(root, 'Forward ports with UPnP');
    expect(upnp.closest('label')!.textContent).toContain('Asks your router to forward Jellyfin. Network settings picks them one by one');
    await click(upnp);
    const on = sentSettings(t);
    expect([on.syncplay.upnp, on.jellyfin.upnp, on.plex.upnp]).toEqual([false, true, false]);

    t.handlers!.status(snapshot({ settings: { syncplay: { upnp: true }, plex: { upnp: true } } }));
    await flush();
    await click(toggle(root, 'Forward ports with UPnP'));
    const off = sentSettings(t, 1);
    expect([off.syncplay.upnp, off.jellyfin.upnp, off.plex.upnp]).toEqual([false, false, false]);
  });

  it('disables the UPnP switch while no server is on', async () => {
    const { root } = await app(snapshot({ settings: { syncplay: { enabled: false } } }));
    const upnp = toggle(root, 'Forward ports with UPnP');
    expect(upnp.disabled).toBe(true);
    expect(upnp.closest('label')!.textContent).toContain('Switch on a server first');
  });

  it.each([
    ['managed install with Jellyfin on', { managedBy: 'apt' }, true, true],
    ['managed install with Jellyfin off', { managedBy: 'apt' }, false, false],
    ['self-updating', {}, false, true],
  ])('update interval choice: %s', async (_, update, jellyfin, shown) => {
    const { root } = await app(snapshot({ update, settings: { jellyfin: { enabled: jellyfin } } }));
    expect(root.textContent!.includes('Check every')).toBe(shown);
  });

  it('saves the chosen update interval at once', async () => {
    const { root, t } = await app();
    await choose(field(root, 'Check every') as unknown as HTMLSelectElement, '360');
    expect(sentSettings(t).updates.intervalMinutes).toBe(360);
  });

  it('reads start with system and shows it off when that fails', async () => {
    const { root } = await app(snapshot(), {
      get_autostart: () => {
        throw 'no';
      },
    });
    expect(toggle(root, 'Start with system').checked).toBe(false);
    const on = await app(snapshot(), { get_autostart: () => true });
    expect(toggle(on.root, 'Start with system').checked).toBe(true);
  });

  it.each([
    ['window', true, 'Open this control panel in a web browser on this PC'],
    ['browser', false, 'Turning this off disconnects this browser tab'],
  ] as const)('in the %s the browser-access hint and button fit', async (mode, button_, hint) => {
    const { root } = await app(snapshot(), {}, mode);
    expect(toggle(root, 'Browser access').closest('label')!.textContent).toContain(hint);
    expect(root.textContent!.includes('Open in browser')).toBe(button_);
  });
});

describe('Syncplay page', () => {
  it('cannot choose approved devices in vanilla mode', async () => {
    const { root } = await app(snapshot({ settings: { syncplay: { vanillaMode: true } } }));
    await openPage(root, 'Syncplay');
    const access = field(root, 'Who can join') as unknown as HTMLSelectElement;
    const approved = [...access.options].find((o) => o.value === 'approved')!;
    expect(approved.disabled).toBe(true);
  });

  it('locks the vanilla switch while only approved devices may join', async () => {
    const { root } = await app(snapshot({ settings: { syncplay: { access: 'approved' } } }));
    await openPage(root, 'Syncplay');
    const vanilla = toggle(root, 'Vanilla Syncplay mode');
    expect(vanilla.disabled).toBe(true);
    expect(vanilla.closest('label')!.textContent).toContain('Choose another way to join first');
  });

  it('lists a managed room under its name with a lock, operators marked', async () => {
    const { root } = await app();
    await openPage(root, 'Syncplay');
    const room = root.querySelector('.room')!;
    expect(room.querySelector('[aria-label="Managed room"]')).not.toBeNull();
    expect(room.querySelector('strong')!.textContent).toBe('movie night');
    expect(room.querySelector('strong')!.getAttribute('title')).toBe('+movie night:AbCdEf012345');
    expect(room.textContent).toContain('alice (operator), bob');
    expect(room.textContent).toContain('Relaying film.mkv: 1.50 GB of 2.40 GB cached, 1 source, 2 viewers, 10.0 Mbit/s');
  });

  it('says when a managed room has no operator', async () => {
    const { root } = await app(snapshot({ syncplay: { rooms: [{ name: 'x', users: ['a'], paused: true, controlled: true, controllers: [] }] } }));
    await openPage(root, 'Syncplay');
    expect(root.textContent).toContain('No operator yet: nobody can play, pause or seek.');
  });

  it.each([
    ['off', { syncplay: { running: false, rooms: [] } }, 'The server is off.'],
    ['empty', { syncplay: { running: true, rooms: [] } }, 'Nobody is connected.'],
  ])('rooms card when the server is %s', async (_, patch, text) => {
    const { root } = await app(snapshot(patch as never));
    await openPage(root, 'Syncplay');
    expect(root.textContent).toContain(text);
  });

  it('disables Clear cache while the cache is empty', async () => {
    const { root } = await app(snapshot({ relay: { cacheBytes: 0 } }));
    await openPage(root, 'Syncplay');
    expect(button(root, 'Clear cache').disabled).toBe(true);
  });

  it('saves allowed web pages split at blanks and commas', async () => {
    const { root, t } = await app();
    await openPage(root, 'Syncplay');
    const area = root.querySelector('details textarea') as HTMLTextAreaElement;
    await type(area as unknown as HTMLInputElement, ' https://a.example, ,https://b.example\n\nhttp://localhost:5173 ');
    await click(button(root.querySelector('details')!, 'Save'));
    expect(sentSettings(t).syncplay.webOrigins).toEqual(['https://a.example', 'https://b.example', 'http://localhost:5173']);
  });

  it('approves a device, takes the reply and names it in the toast', async () => {
    const after = snapshot({ devices: { pending: [] } });
    const { root, t, store } = await app(snapshot(), { syncplay_device_approve: () => after });
    await openPage(root, 'Syncplay');
    await click(button(root, 'Approve'));
    expect(t.sent('syncplay_device_approve')).toEqual([{ fingerprint: 'AB12-CD34-EF56' }]);
    expect(store.snap).toBe(after);
    expect(store.toast?.text).toBe("Dana's phone approved");
  });

  it('renames with Enter and cancels with Escape', async () => {
    const { root, t } = await app(snapshot(), { syncplay_device_rename: () => snapshot() });
    await openPage(root, 'Syncplay');
    await click(button(root, 'Rename'));
    const input = root.querySelector('input[aria-label="Device name"]') as HTMLInputElement;
    expect(input.value).toBe('Living room TV');
    expect(() => button(root, 'Remove')).toThrow();
    await type(input, 'Bedroom TV');
    await act(async () => void input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    await flush();
    expect(t.sent('syncplay_device_rename')).toEqual([{ fingerprint: '11AA-22BB-33CC', name: 'Bedroom TV' }]);
    expect(root.querySelector('input[aria-label="Device name"]')).toBeNull();

    await click(button(root, 'Rename'));
    const again = root.querySelector('input[aria-label="Device name"]') as HTMLInputElement;
    await act(async () => void again.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(root.querySelector('input[aria-label="Device name"]')).toBeNull();
    expect(t.sent('syncplay_device_rename')).toHaveLength(1);
  });

  it('creates a managed room and keeps the last one when a creation fails', async () => {
    let fail = false;
    const { root, store } = await app(snapshot(), {
      syncplay_create_managed_room: () => {
        if (fail) throw 'Room names can be up to 21 characters';
        return { room: '+film:AbCdEf012345', password: 'QX-042-917' };
      },
    });
    await openPage(root, 'Syncplay');
    const name = root.querySelector('input[placeholder="Room name"]') as HTMLInputElement;
    expect(button(root, 'Create').disabled).toBe(true);
    await type(name, '  ');
    expect(button(root, 'Create').disabled).toBe(true);
    await type(name, 'film');
    await click(button(root, 'Create'));
    expect(root.textContent).toContain('QX-042-917');
    fail = true;
    await click(button(root, 'Create'));
    expect(store.toast?.kind).toBe('err');
    expect(root.textContent).toContain('QX-042-917');
  });

  it('resets managed-room passwords only after confirming', async () => {
    const { root, t } = await app(snapshot(), { syncplay_reset_room_salt: () => snapshot() });
    await openPage(root, 'Syncplay');
    await click(button(root, 'Reset all managed-room passwords…'));
    expect(root.textContent).toContain('Every managed room name and password made so far stops working.');
    await click(button(root, 'Cancel'));
    expect(t.sent('syncplay_reset_room_salt')).toHaveLength(0);
    await click(button(root, 'Reset all managed-room passwords…'));
    await click(button(root, 'Reset'));
    expect(t.sent('syncplay_reset_room_salt')).toHaveLength(1);
  });

  it.each([
    ['open', false, 'Anyone who knows the address can join.'],
    ['passwordOnly', false, 'Every client needs the server password, including approved CorvanithView devices.'],
    ['password', false, 'Clients need the server password, except CorvanithView devices you approved. A CorvanithView device that joins with the password is added to that list.'],
    ['password', true, 'Clients need the server password.'],
    ['approved', false, 'Only CorvanithView devices you approve can join; official Syncplay clients are turned away.'],
  ])('explains access %s (vanilla %s)', async (access, vanillaMode, text) => {
    const { root } = await app(snapshot({ settings: { syncplay: { access: access as never, vanillaMode } } }));
    await openPage(root, 'Syncplay');
    const note = root.querySelector('.card .note')!.textContent!;
    expect(note.endsWith(' ' + text)).toBe(true);
  });

  it.each([
    [' a , b\n c,,d ', ['a', 'b', 'c', 'd']],
    ['', []],
    [' , \n', []],
  ])('splits allowed pages %j', (text, list) => expect(parseOrigins(text)).toEqual(list));

  it('words relay lines in the singular and when idle', () => {
    expect(relayLine({ room: 'r', name: 'a.mkv', size: 2e9, cachedBytes: 5e8, sources: 2, readers: 1, rate: 0 })).toBe(
      'Relaying a.mkv: 500 MB of 2.00 GB cached, 2 sources, 1 viewer, idle',
    );
  });
});

describe('Voice page', () => {
  it.each([
    ['vanilla', { settings: { syncplay: { vanillaMode: true } } }, 'Off, vanilla mode'],
    ['setting off', { voice: { settingOn: false } }, 'Disabled'],
    ['Syncplay off', { settings: { syncplay: { enabled: false } } }, 'Waiting for Syncplay'],
    ['effective', {}, 'Enabled'],
    ['not yet effective', { voice: { effective: false } }, 'Starting'],
  ])('relay status when %s', async (_, patch, text) => {
    const { root } = await app(snapshot(patch as never));
    await openPage(root, 'Voice');
    expect(root.querySelector('.kv-row dd')!.textContent).toBe(text);
  });

  it('saves a switch with its own message', async () => {
    const { root, t, store } = await app();
    await openPage(root, 'Voice');
    await click(toggle(root, 'Voice chat'));
    expect(sentSettings(t).syncplay.voice).toBe(false);
    expect(store.toast?.text).toBe('Voice chat is off. Clients are told "voice disabled on this server". Takes effect immediately.');
  });

  it('puts a switch back when its save is refused', async () => {
    const { root, store } = await app(snapshot(), {
      update_settings: () => {
        throw 'Voice limits are out of range';
      },
    });
    await openPage(root, 'Voice');
    await click(toggle(root, 'DTX'));
    expect(store.toast).toEqual({ text: 'Your change was not saved: Voice limits are out of range', kind: 'err' });
    expect(toggle(root, 'DTX').checked).toBe(true);
  });

  it('keeps Save limits and Revert disabled while the limits save', async () => {
    const saved = deferred<unknown>();
    const { root, store } = await app(snapshot(), { update_settings: () => saved.promise });
    await openPage(root, 'Voice');
    await type(field(root, 'Seats per room'), '12');
    await click(button(root, 'Save limits'));
    expect([button(root, 'Save limits').disabled, button(root, 'Revert').disabled]).toEqual([true, true]);
    saved.resolve(snapshot({ settings: { syncplay: { voiceMaxParticipants: 12 } } } as never));
    await flush();
    expect(store.toast?.text).toBe('Voice limits saved. They take effect immediately.');
    expect(field(root, 'Seats per room').value).toBe('12');
    expect(button(root, 'Save limits').disabled).toBe(true);
  });

  it('keeps an emptied limit empty through a refused save and a status event; Revert brings the saved value', async () => {
    const { root, t, store } = await app(snapshot(), {
      update_settings: () => {
        throw 'voice seats per room must be between 1 and 32';
      },
    });
    await openPage(root, 'Voice');
    const seats = () => field(root, 'Seats per room');
    const saved = seats().value;
    await type(seats(), '');
    await flush();
    expect(seats().value).toBe('');
    expect(button(root, 'Save limits').disabled).toBe(false);
    await click(button(root, 'Save limits'));
    expect(store.toast).toEqual({ text: 'Your change was not saved: voice seats per room must be between 1 and 32', kind: 'err' });
    await act(async () => t.handlers!.status(snapshot({ voice: { activeUsers: 3 } } as never)));
    expect(seats().value).toBe('');
    await click(button(root, 'Revert'));
    expect(seats().value).toBe(saved);
  });

  it('shows the built-in application id for an empty setting and saves the limits', async () => {
    const { root, t } = await app();
    await openPage(root, 'Voice');
    expect(field(root, 'Discord Application ID').value).toMatch(/^\d{19}$/);
    await type(field(root, 'Seats per room'), '12');
    await click(button(root, 'Save limits'));
    expect(sentSettings(t).syncplay.voiceMaxParticipants).toBe(12);
  });
});

describe('Logs page', () => {
  const logs = [
    logEntry(1, 'error', 'bind failed', 'syncplay::server'),
    logEntry(2, 'warn', 'slow', 'jellyfin::process'),
    logEntry(3, 'info', 'started', 'syncplay::room'),
    logEntry(4, 'debug', 'detail', 'net::upnp'),
    logEntry(5, 'trace', 'noise', 'net::upnp'),
  ];

  it.each([
    ['error', '', [1]],
    ['warn', '', [1, 2]],
    ['info', '', [1, 2, 3]],
    ['debug', '', [1, 2, 3, 4]],
    ['debug', 'UPNP', [4]],
    ['debug', '  Slow ', [2]],
    ['info', 'SYNCPLAY', [1, 3]],
  ] as const)('level %s with filter %j', (level, filter, seqs) => {
    expect(filterLogs(logs, level, filter).map((e) => e.seq)).toEqual(seqs);
  });

  it('writes times in 24-hour form from 00 at midnight, and names a cut target whole in its tooltip', async () => {
    // Some locales leave out the hour's leading zero; none may write midnight as 24.
    expect(clock(new Date(2026, 0, 2, 0, 4, 5).getTime())).toMatch(/^0?0:04:05$/);
    expect(clock(new Date(2026, 0, 2, 13, 4, 5).getTime())).toBe('13:04:05');
    const long = 'corvanithhostdesk_lib::jellyfin::sort';
    const { root } = await app(snapshot(), { get_logs: () => [logEntry(1, 'warn', 'slow', long)] });
    await openPage(root, 'Logs');
    const target = root.querySelector('.log-target')!;
    expect([target.textContent, target.getAttribute('title')]).toEqual([long, long]);
  });

  it('copies the shown lines with ISO times', () => {
    expect(copyText([logEntry(1, 'warn', 'slow', 'a::b')])).toBe(`${new Date(1797400000001).toISOString()} WARN a::b: slow`);
  });

  it('says when nothing is shown and empties the list only when clearing worked', async () => {
    let clearFails = true;
    const { root, store } = await app(snapshot(), {
      get_logs: () => [logEntry(1)],
      clear_logs: () => {
        if (clearFails) throw 'no';
        return null;
      },
    });
    await openPage(root, 'Logs');
    await click(button(root, 'Clear'));
    expect(store.logs).toHaveLength(1);
    expect(store.toast).toBeNull();
    clearFails = false;
    await click(button(root, 'Clear'));
    expect(store.logs).toHaveLength(0);
    expect(root.querySelector('.log-box')!.textContent).toBe('No log lines.');
  });
});

describe('About page', () => {
  it('opens outside pages through openUrl and names the package manager', async () => {
    const { root, t } = await app(snapshot({ update: { managedBy: 'snap' } }));
    await openPage(root, 'About');
    expect(root.textContent).toContain('Version 2.1.3. Updated by the Snap Store');
    await click(root.querySelector('.link-card') as HTMLElement);
    expect(t.opened).toHaveLength(1);
    expect(t.opened[0]).toMatch(/^https:\/\//);
  });
});

describe('Network page', () => {
  const mapping = (port: number, label: string, state: string, error: string | null = null) => ({
    protocol: 'TCP',
    port,
    label,
    state,
    error,
  });

  it('switches each server\'s forward on its own', async () => {
    const { root, t } = await app(snapshot({ settings: { plex: { enabled: true } }, jellyfin: { https: true } }));
    await openPage(root, 'Network');
    expect(toggle(root, 'Jellyfin').closest('label')!.textContent).toContain('TCP 8096 and 8920');
    expect(toggle(root, 'Plex').closest('label')!.textContent).toContain('TCP 32400');
    await click(toggle(root, 'Syncplay'));
    const sent = sentSettings(t);
    expect([sent.syncplay.upnp, sent.jellyfin.upnp, sent.plex.upnp]).toEqual([true, false, false]);
  });

  it('hides the Plex switch while Plex is off and says when nothing is forwarded', async () => {
    const { root } = await app(snapshot({ addresses: { lanIp: null, publicHost: null } }));
    await openPage(root, 'Network');
    expect(() => toggle(root, 'Plex')).toThrow();
    expect(root.textContent).toContain('Mappings are only made for servers that are switched on.');
    const rows = [...root.querySelectorAll('.card')].find((c) => c.textContent!.startsWith('Addresses'))!;
    expect(rows.textContent).toBe('AddressesThis PC on your networkunknownPublic nameunknown');
  });

  it('shows every mapping with its pill, the error and the double-NAT warning', async () => {
    const failed = 'external TCP 32400 is already forwarded to 192.168.1.50:32400 ("Other"); remove that router mapping or pick another port';
    const { root } = await app(
      snapshot({
        upnp: {
          active: true,
          localIp: '192.168.1.10',
          externalIp: '100.72.3.4',
          doubleNat: true,
          error: null,
          mappings: [mapping(8096, 'Jellyfin HTTP', 'manual'), mapping(8999, 'Syncplay', 'ok'), mapping(32400, 'Plex', 'error', failed)],
        },
      }),
    );
    await openPage(root, 'Network');
    const lines = [...root.querySelectorAll('.mapping-line')];
    expect(lines.map((l) => l.querySelector('.mapping')!.textContent)).toEqual(['Jellyfin HTTP TCP 8096', 'Syncplay TCP 8999', 'Plex TCP 32400']);
    expect(lines.map((l) => l.querySelector('.pill')!.textContent)).toEqual(['Already forwarded', 'Forwarded', 'Failed']);
    expect(lines[2].querySelector('.pill')!.getAttribute('title')).toBe(failed);
    expect(lines[2].querySelector('.mapping-error')!.textContent).toBe(failed);
    expect(root.textContent).toContain("Your router's internet address is private (double NAT or carrier-grade NAT).");
    expect(root.textContent).toContain('This PC192.168.1.10');
    expect(root.textContent).toContain('Public IP100.72.3.4');
    expect(root.textContent).not.toContain('Mappings are only made');
  });
});
