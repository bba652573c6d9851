import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { minutesLeft, nextSharedSections, platformOf, plexKindLabel } from '../../src/pages/Plex';
import type { PlexLibrary, Settings } from '../../src/types';
import { snapshot } from './fixture';
import { basicCommands, button, click, deferred, FakeTransport, flush, mountApp, openPage, toggle } from './harness';

type Patch = NonNullable<Parameters<typeof snapshot>[0]>;

const kLibraries: PlexLibrary[] = [
  { key: '1', name: 'Films', kind: 'movie', locations: ['/m'] },
  { key: '2', name: 'Series', kind: 'show', locations: ['/s'] },
  { key: '3', name: 'Songs', kind: 'artist', locations: ['/a'] },
];

const running: Patch = {
  settings: { plex: { enabled: true, accountUser: 'alice' }, syncplay: { enabled: true } },
  plex: { phase: 'running', installed: true, version: '1.41.0', machineId: 'm1', serverName: 'Den' },
  addresses: { plexLocal: 'http://localhost:32400/web', plexLan: 'http://192.168.1.10:32400', plexPublic: null },
};
const owned: Patch = { ...running, plexAccount: { signedIn: true, ownsServer: true } };

async function plex(patch: Patch | Patch[] = {}, extra: ConstructorParameters<typeof FakeTransport>[0] = {}) {
  const patches = Array.isArray(patch) ? patch : [patch];
  const t = new FakeTransport({ ...basicCommands(snapshot({}, ...patches)), plex_libraries: () => kLibraries, ...extra });
  const mounted = await mountApp(t);
  await openPage(mounted.root, 'Plex');
  await flush();
  const titles = () => [...mounted.root.querySelectorAll('section.card .card-head h2')].map((h) => h.textContent);
  const cardOf = (title: string) =>
    [...mounted.root.querySelectorAll('section.card')].find((c) => c.querySelector('.card-head h2')?.textContent === title)!;
  return { t, ...mounted, titles, cardOf };
}
const sentPlex = (t: FakeTransport, i = 0) => (t.sent('update_settings')[i].settings as Settings).plex;

describe('Plex page rules', () => {
  it.each<[string[] | null, string, boolean, string[] | null]>([
    [null, '2', false, ['1', '3']],
    [['1', '3'], '2', true, null],
    [['1'], '1', true, ['1']],
    [['1', '2'], '1', false, ['2']],
    [['9', '1'], '2', true, ['9', '1', '2']],
  ])('shared %j, box %s turned %s gives %j', (shared, key, on, next) => {
    expect(nextSharedSections(shared, kLibraries, key, on)).toEqual(next);
  });

  it('counts the minutes a code has left, at least one', () => {
    expect([minutesLeft(1020, 1000), minutesLeft(1000 + 600, 1000), minutesLeft(990, 1000), minutesLeft(1000 + 150, 1000)]).toEqual([1, 10, 1, 3]);
  });

  it('tells the platform and the kinds the server reports', () => {
    expect(['Windows NT 10.0', 'Macintosh; Intel Mac OS X', 'X11; Linux x86_64'].map(platformOf)).toEqual(['windows', 'mac', 'linux']);
    expect(['movie', 'show', 'artist', 'photo', 'mixed'].map(plexKindLabel)).toEqual(['Movies', 'TV shows', 'Music', 'Photos', 'Other']);
  });
});

describe('Plex page', () => {
  it.each<[string, Patch, string[], string | null]>([
    ['not installed', { settings: { plex: { enabled: true } }, plex: { phase: 'notInstalled' } }, ['Server', 'Sharing', 'Port'], 'Install Plex Media Server'],
    ['not running on another port', { settings: { plex: { enabled: true, port: 32401 } }, plex: { phase: 'notRunning' } }, ['Server', 'Sharing', 'Port'], "Plex isn't running"],
    ['not reachable in a snap', { settings: { plex: { enabled: true } }, plex: { phase: 'notRunning' }, update: { managedBy: 'snap' } }, ['Server', 'Sharing', 'Port'], "Plex isn't reachable"],
    ['unclaimed', { ...running, plex: { phase: 'unclaimed' } }, ['Server', 'Sharing', 'Port'], 'Finish setting up Plex'],
    ['running, not linked', running, ['Server', 'Link your Plex account', 'Sharing', 'Port'], null],
    ['running, ownership unknown', { ...running, plexAccount: { signedIn: true } }, ['Server', 'Plex account', 'Sharing', 'Port'], null],
    ['running, owned', owned, ['Server', 'Libraries', 'Sharing', 'Port'], null],
  ])('%s: its cards and phase panel', async (_, patch, cards, panel) => {
    const { root, titles } = await plex(patch);
    expect(titles()).toEqual(cards);
    expect(root.querySelector('.panel h3')?.textContent ?? null).toBe(panel);
    if (_ === 'not running on another port') {
      expect(root.querySelector('.panel')!.textContent).toContain('Start it with sudo systemctl start plexmediaserver.');
      expect(root.querySelector('.panel')!.textContent).toContain('Looking for Plex on port 32401.');
    }
  });

  it('shows a pending code with its minutes in the singular, and opens the linking page', async () => {
    const expiresAt = Math.round(Date.now() / 1000) + 20;
    const { root, t, cardOf } = await plex({ ...running, plexAccount: { link: { code: 'AB12', expiresAt } } });
    const card = cardOf('Link your Plex account');
    expect(card.querySelector('.link-code')!.textContent).toBe('AB12');
    expect(card.textContent).toContain('On your phone or PC, go to plex.tv/link and enter this code:');
    expect(card.textContent).toContain('The code works for about 1 more minute.');
    await click(button(card, 'Open plex.tv/link'));
    expect(t.opened).toEqual(['https://plex.tv/link']);
    expect(root.querySelector('.notice.err')).toBeNull();
  });

  it('gets a code and takes the reply as the state', async () => {
    const linked = snapshot(running, { plexAccount: { link: { code: 'ZZ99', expiresAt: Math.round(Date.now() / 1000) + 600 } } });
    const { cardOf } = await plex({ ...running, plexAccount: { error: 'link code: expired' } }, { plex_link_start: () => linked });
    const card = cardOf('Link your Plex account');
    expect(card.querySelector('.notice.err')!.textContent).toBe('link code: expired');
    await click(button(card, 'Get a link code'));
    expect(cardOf('Link your Plex account').querySelector('.link-code')!.textContent).toBe('ZZ99');
    expect(cardOf('Link your Plex account').textContent).toContain('about 10 more minutes.');
  });

  it('waits on a link code with one press', async () => {
    const reply = deferred<unknown>();
    const { t, cardOf } = await plex(running, { plex_link_start: () => reply.promise });
    await click(button(cardOf('Link your Plex account'), 'Get a link code'));
    const waiting = button(cardOf('Link your Plex account'), 'Getting a link code…');
    expect(waiting.disabled).toBe(true);
    await click(waiting);
    expect(t.sent('plex_link_start')).toHaveLength(1);
    reply.reject('Plex account: could not connect');
    await flush();
    expect(button(cardOf('Link your Plex account'), 'Get a link code').disabled).toBe(false);
  });

  it('shows a failed ownership look-up with "Check again" instead of checking for ever', async () => {
    const checking = { ...running, plexAccount: { signedIn: true } };
    const quiet = await plex(checking);
    expect(quiet.cardOf('Plex account').textContent).toBe('Plex accountChecking your Plex account…');
    expect(quiet.cardOf('Plex account').querySelector('button')).toBeNull();

    const { t, cardOf } = await plex({ ...running, plexAccount: { signedIn: true, error: 'Plex account: timed out' } }, { plex_refresh: () => null });
    const card = cardOf('Plex account');
    expect(card.querySelector('.notice.err')!.textContent).toBe('Plex account: timed out');
    expect(card.textContent).not.toContain('Checking your Plex account…');
    await click(button(card, 'Check again'));
    expect(t.sent('plex_refresh')).toHaveLength(1);
  });

  it('loads a failed library list again with the next snapshot, with no "Loading…" under its error', async () => {
    let answers = 0;
    const { t, cardOf } = await plex(owned, {
      plex_libraries: () => {
        answers += 1;
        if (answers === 1) throw 'Plex server: could not connect';
        return kLibraries;
      },
    });
    const card = () => cardOf('Libraries');
    expect(card().querySelector('.notice.err')!.textContent).toBe('Plex server: could not connect');
    expect(card().textContent).not.toContain('Loading…');
    await act(async () => t.handlers!.status(snapshot(owned)));
    await flush();
    expect(t.sent('plex_libraries')).toHaveLength(2);
    expect(card().querySelector('.notice.err')).toBeNull();
    expect([...card().querySelectorAll('li.library')]).toHaveLength(3);
    // A list that is held is not asked for again.
    await act(async () => t.handlers!.status(snapshot(owned)));
    await flush();
    expect(t.sent('plex_libraries')).toHaveLength(2);
  });

  it('names the account of a foreign server', async () => {
    const { cardOf } = await plex({ ...running, plexAccount: { signedIn: true, ownsServer: false } });
    expect(cardOf('Plex account').querySelector('.notice.err')!.textContent).toBe(
      'This Plex server belongs to another plex.tv account than alice. Link the account that owns it.',
    );
  });

  it('saves the shared-library boxes as null or a list', async () => {
    const { t, cardOf } = await plex([owned, { settings: { plex: { shareWithSyncplay: true, sharedSections: null } } }]);
    const sharing = cardOf('Sharing');
    const boxes = () => [...sharing.querySelectorAll<HTMLInputElement>('.check input')];
    expect(boxes().map((b) => b.checked)).toEqual([true, true, true]);
    await click(boxes()[1]);
    expect(sentPlex(t).sharedSections).toEqual(['1', '3']);
    expect(boxes().map((b) => b.checked)).toEqual([true, false, true]);
    await click(boxes()[1]);
    expect(sentPlex(t, 1).sharedSections).toBeNull();
    expect(cardOf('Libraries').textContent).toContain('Linked to alice on Den.');
  });

  it('warns about an open server, turns off in vanilla mode, and says why sharing waits', async () => {
    const open = await plex([running, { settings: { plex: { shareWithSyncplay: true }, syncplay: { access: 'open' } } }]);
    expect(open.cardOf('Sharing').querySelector('.notice.warn')!.textContent).toContain('Anyone can join the Syncplay server');
    expect(open.cardOf('Sharing').querySelector('.note')!.textContent).toBe(
      'Sharing starts once Plex is running and your Plex account is linked here.',
    );
    const vanilla = await plex([running, { settings: { plex: { shareWithSyncplay: true }, syncplay: { vanillaMode: true } } }]);
    const sw = toggle(vanilla.cardOf('Sharing'), 'Share with Syncplay users');
    expect([sw.checked, sw.disabled]).toEqual([false, true]);
    expect(sw.closest('label')!.querySelector('.hint')!.textContent).toBe('Off in vanilla Syncplay mode');
  });

  it('removes an invite and takes the reply as the state', async () => {
    const invite = { plexUserId: '55', username: 'bob', syncplayName: 'ann', shareId: '9001', at: 1_800_000_000 };
    const { t, root, cardOf } = await plex(
      [owned, { settings: { plex: { invited: [invite] } } }],
      { plex_remove_invite: () => snapshot(owned) },
    );
    const sharing = cardOf('Sharing');
    expect(sharing.querySelector('.invite strong')!.textContent).toBe('bob');
    expect(sharing.querySelector('.invite .muted')!.textContent).toMatch(/^Asked as ann on .*2027/);
    await click(button(sharing, 'Remove'));
    expect(t.sent('plex_remove_invite')).toEqual([{ shareId: '9001' }]);
    expect(root.querySelector('.invite')).toBeNull();
    expect(root.querySelector('.toast')!.textContent).toContain('bob removed');
  });
});
