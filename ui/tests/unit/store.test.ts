import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeApi } from '../../src/api';
import { errorText, kMaxLogLines, Store } from '../../src/store';
import { kBrowserAccessOff, kConnectionLost, kNotSignedIn, kUnreachable } from '../../src/transport/texts';
import type { Settings, StateSnapshot } from '../../src/types';
import { logEntry, snapshot } from './fixture';
import { deferred, FakeTransport, type Handler } from './harness';

function makeStore(commands: Record<string, Handler> = {}) {
  const transport = new FakeTransport({ get_state: () => snapshot(), get_logs: () => [], ...commands });
  return { transport, store: new Store(makeApi(transport), transport) };
}

describe('log list', () => {
  it('keeps the newest 2000 lines, dropping the oldest first', async () => {
    const { store, transport } = makeStore();
    await store.init();
    for (let i = 1; i <= kMaxLogLines + 1; i++) transport.handlers!.log(logEntry(i));
    expect(store.logs).toHaveLength(2000);
    expect(store.logs[0].seq).toBe(2);
    expect(store.logs.at(-1)!.seq).toBe(2001);
  });

  it('caps a reloaded list too', async () => {
    const many = Array.from({ length: 2500 }, (_, i) => logEntry(i));
    const { store } = makeStore({ get_logs: () => many });
    await store.init();
    expect(store.logs).toHaveLength(2000);
    expect(store.logs[0].seq).toBe(500);
  });
});

describe('live events', () => {
  it('replaces the snapshot whole on a status event', async () => {
    const { store, transport } = makeStore();
    await store.init();
    const next = snapshot({ version: '9.9.9' });
    transport.handlers!.status(next);
    expect(store.snap).toBe(next);
  });

  it('fetches state and log again on resync and ignores a failing reload', async () => {
    let state = snapshot();
    const { store, transport } = makeStore({ get_state: () => state, get_logs: () => [logEntry(7)] });
    await store.init();
    state = snapshot({ version: '3.0.0' });
    transport.handlers!.resync();
    await vi.waitFor(() => expect(store.snap!.version).toBe('3.0.0'));
    expect(store.logs.map((l) => l.seq)).toEqual([7]);

    transport.commands.get_state = () => {
      throw 'gone';
    };
    transport.handlers!.resync();
    await Promise.resolve();
    expect(store.snap!.version).toBe('3.0.0');
    expect(store.toast).toBeNull();
  });

  it.each([
    { browserOn: true, text: kConnectionLost, shown: kConnectionLost },
    { browserOn: true, text: kNotSignedIn, shown: kNotSignedIn },
    { browserOn: false, text: kConnectionLost, shown: kBrowserAccessOff },
    { browserOn: false, text: kNotSignedIn, shown: kBrowserAccessOff },
    { browserOn: false, text: null, shown: null },
  ])('connection notice $text with browser access $browserOn', async ({ browserOn, text, shown }) => {
    const { store, transport } = makeStore({ get_state: () => snapshot({ settings: { browser: { enabled: browserOn } } }) });
    await store.init();
    transport.handlers!.connection(text);
    expect(store.connection).toBe(shown);
  });

  it('fails init when the first state cannot be read', async () => {
    const { store } = makeStore({
      get_state: () => {
        throw kNotSignedIn;
      },
    });
    await expect(store.init()).rejects.toBe(kNotSignedIn);
    expect(store.snap).toBeNull();
  });
});

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['ok', 3000],
    ['err', 7000],
  ] as const)('an %s toast hides after %i ms', (kind, ms) => {
    const { store } = makeStore();
    store.notify('hello', kind);
    vi.advanceTimersByTime(ms - 1);
    expect(store.toast).toEqual({ text: 'hello', kind });
    vi.advanceTimersByTime(1);
    expect(store.toast).toBeNull();
  });

  it('a second toast replaces the first and its own timer decides', () => {
    const { store } = makeStore();
    store.notify('first');
    vi.advanceTimersByTime(2000);
    store.notify('second', 'err');
    expect(store.toast).toEqual({ text: 'second', kind: 'err' });
    vi.advanceTimersByTime(1500); // the first toast's timer would have fired here
    expect(store.toast?.text).toBe('second');
    vi.advanceTimersByTime(5499);
    expect(store.toast?.text).toBe('second');
    vi.advanceTimersByTime(1);
    expect(store.toast).toBeNull();
  });

  it('defaults to ok', () => {
    const { store } = makeStore();
    store.notify('saved');
    expect(store.toast?.kind).toBe('ok');
  });
});

describe('save', () => {
  it('does nothing before the first snapshot', async () => {
    const { store, transport } = makeStore({ update_settings: () => snapshot() });
    expect(await store.save((s) => void (s.syncplay.port = 9000))).toBe(false);
    expect(transport.sent('update_settings')).toEqual([]);
  });

  it('sends the whole changed record and takes the reply', async () => {
    const reply = snapshot({ version: 'reply' });
    const { store, transport } = makeStore({ update_settings: () => reply });
    await store.init();
    expect(await store.save((s) => void (s.syncplay.port = 9000), 'Saved')).toBe(true);
    const sent = transport.sent('update_settings')[0].settings as Settings;
    expect(sent.syncplay.port).toBe(9000);
    expect(sent.plex).toEqual(snapshot().settings.plex);
    expect(store.snap).toBe(reply);
    expect(store.toast).toEqual({ text: 'Saved', kind: 'ok' });
  });

  it('does not alter the shown snapshot while the change is being sent', async () => {
    const held = deferred<StateSnapshot>();
    const { store } = makeStore({ update_settings: () => held.promise });
    await store.init();
    const before = store.snap!;
    const saving = store.save((s) => void (s.syncplay.enabled = false));
    await Promise.resolve();
    expect(before.settings.syncplay.enabled).toBe(true);
    held.resolve(snapshot());
    await saving;
  });

  it('applies each queued change to the settings the previous save left', async () => {
    // The program echoes what it was sent, like a real settings update.
    const inFlight: { settings: Settings; done: ReturnType<typeof deferred<StateSnapshot>> }[] = [];
    const { store, transport } = makeStore({
      update_settings: (args) => {
        const done = deferred<StateSnapshot>();
        inFlight.push({ settings: args.settings as Settings, done });
        return done.promise;
      },
    });
    await store.init();
    const first = store.save((s) => void (s.syncplay.upnp = true));
    const second = store.save((s) => void (s.jellyfin.enabled = true));
    await vi.waitFor(() => expect(inFlight).toHaveLength(1));
    // A tray change lands meanwhile and reaches the page as a status event.
    transport.handlers!.status(snapshot({ settings: { syncplay: { upnp: true, voice: false } } }));
    inFlight[0].done.resolve(snapshot({ settings: { syncplay: { upnp: true, voice: false } } }));
    await vi.waitFor(() => expect(inFlight).toHaveLength(2));
    const sent = inFlight[1].settings;
    expect(sent.syncplay.upnp).toBe(true);
    expect(sent.syncplay.voice).toBe(false);
    expect(sent.jellyfin.enabled).toBe(true);
    inFlight[1].done.resolve(snapshot({ settings: sent }));
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(store.snap!.settings.jellyfin.enabled).toBe(true);
  });

  it('shows a failed save and still sends the saves queued after it', async () => {
    const { store, transport } = makeStore({
      update_settings: (args) => {
        const s = args.settings as Settings;
        if (s.syncplay.port === 80) throw 'Ports must be between 1024 and 65535';
        return snapshot({ settings: s });
      },
    });
    await store.init();
    const bad = store.save((s) => void (s.syncplay.port = 80), 'never shown');
    const good = store.save((s) => void (s.syncplay.motd = 'hi'));
    expect(await bad).toBe(false);
    expect(await good).toBe(true);
    expect(transport.sent('update_settings')).toHaveLength(2);
    // The second change starts from the last good state, not from the refused one.
    expect((transport.sent('update_settings')[1].settings as Settings).syncplay.port).toBe(8999);
    expect(store.snap!.settings.syncplay.motd).toBe('hi');
    expect(store.snap!.settings.syncplay.port).toBe(8999);
  });

  it.each([
    ['the program refuses it', new Error('Enter a Syncplay password'), true, 'Your change was not saved: Enter a Syncplay password'],
    ['the program is gone', kUnreachable, true, 'Your change was not saved: ' + kUnreachable],
    ['browser access was turned off', kUnreachable, false, 'Your change was not saved: ' + kBrowserAccessOff],
  ])('says in a sentence that the change was not saved when %s, the reason after it', async (_, error, browserOn, text) => {
    const { store } = makeStore({
      get_state: () => snapshot({ settings: { browser: { enabled: browserOn } } }),
      update_settings: () => {
        throw error;
      },
    });
    await store.init();
    const snapBefore = store.snap;
    expect(await store.save((s) => void (s.syncplay.password = ''))).toBe(false);
    expect(store.toast).toEqual({ text, kind: 'err' });
    expect(store.snap).toBe(snapBefore);
  });
});

describe('run', () => {
  it('returns the result and shows the message on success', async () => {
    const { store } = makeStore();
    expect(await store.run(async () => 42, 'Done')).toBe(42);
    expect(store.toast).toEqual({ text: 'Done', kind: 'ok' });
  });

  it('returns nothing and shows the error on failure', async () => {
    const { store } = makeStore();
    expect(
      await store.run(async () => {
        throw 'No such device';
      }, 'Done'),
    ).toBeUndefined();
    expect(store.toast).toEqual({ text: 'No such device', kind: 'err' });
  });

  it.each([
    [true, kUnreachable],
    [false, kBrowserAccessOff],
  ])('a panel that does not answer, browser access %s, reads as %j', async (browserOn, text) => {
    const { store } = makeStore({ get_state: () => snapshot({ settings: { browser: { enabled: browserOn } } }) });
    await store.init();
    await store.run(async () => {
      throw kUnreachable;
    });
    expect(store.toast).toEqual({ text, kind: 'err' });
  });

  it.each([
    ['text', 'plain text', 'plain text'],
    ['error object', new Error('boom'), 'boom'],
    ['other value', { code: 5 }, '{"code":5}'],
  ])('error to text: %s', (_, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
