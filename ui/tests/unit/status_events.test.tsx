// What a status event, or a trip to another page, must leave alone: a switch
// whose save is under way, the keyboard focus, a form's unsaved edits, and
// the start-with-system state another surface changed.
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import type { StateSnapshot } from '../../src/types';
import { snapshot } from './fixture';
import { basicCommands, button, click, deferred, FakeTransport, field, flush, type Handler, mountApp, openPage, toggle, type } from './harness';

async function app(snap: StateSnapshot, extra: Record<string, Handler> = {}) {
  const t = new FakeTransport({ ...basicCommands(snap), ...extra });
  return { t, ...(await mountApp(t)) };
}

const status = async (t: FakeTransport, snap: StateSnapshot) => {
  await act(async () => t.handlers!.status(snap));
  await flush();
};

describe('a switch while its save is under way', () => {
  const on = snapshot({ settings: { syncplay: { enabled: true } } });
  const off = snapshot({ settings: { syncplay: { enabled: false } } });

  it.each([
    ['saved', true, false],
    ['refused', false, true],
  ])('shows the value being saved whatever status arrives, then the outcome when %s', async (_, ok, after) => {
    const answer = deferred<StateSnapshot>();
    const { t, root } = await app(on, { update_settings: () => answer.promise });
    await click(toggle(root, 'Syncplay server'));
    expect(toggle(root, 'Syncplay server').checked).toBe(false);
    // The program still publishes the old value while it applies the change.
    await status(t, on);
    await status(t, snapshot({ settings: { syncplay: { enabled: true, motd: 'other change' } } }));
    expect(toggle(root, 'Syncplay server').checked).toBe(false);
    expect(toggle(root, 'Syncplay server').getAttribute('aria-busy')).toBe('true');

    await act(async () => (ok ? answer.resolve(off) : answer.reject('Port 8999 is taken')));
    await flush();
    expect(toggle(root, 'Syncplay server').checked).toBe(after);
    expect(toggle(root, 'Syncplay server').hasAttribute('aria-busy')).toBe(false);
    // Settled: it follows the snapshots again.
    await status(t, snapshot({ settings: { syncplay: { enabled: !after } } }));
    expect(toggle(root, 'Syncplay server').checked).toBe(!after);
  });

  it('ends showing the last of two quick changes, not the first', async () => {
    const answers = [deferred<StateSnapshot>(), deferred<StateSnapshot>()];
    let n = 0;
    const { root } = await app(on, { update_settings: () => answers[n++].promise });
    await click(toggle(root, 'Syncplay server'));
    await click(toggle(root, 'Syncplay server'));
    expect(toggle(root, 'Syncplay server').checked).toBe(true);
    await act(async () => answers[0].resolve(off));
    await flush();
    // The second save (back on) still runs: the switch keeps showing it.
    expect(toggle(root, 'Syncplay server').checked).toBe(true);
    await act(async () => answers[1].resolve(on));
    await flush();
    expect(toggle(root, 'Syncplay server').checked).toBe(true);
  });
});

describe('keyboard focus', () => {
  const snap = snapshot({
    devices: { approved: [{ fingerprint: 'F2', publicKey: '', name: 'Living room TV', approvedAt: 1, lastSeen: 1, lastUsername: '' }] },
  });

  it('the rename box takes it once, and a status event leaves it on the Save button', async () => {
    const { t, root } = await app(snap);
    await openPage(root, 'Syncplay');
    await click(button(root, 'Rename'));
    const box = root.querySelector('input[aria-label="Device name"]') as HTMLInputElement;
    expect(document.activeElement).toBe(box);

    const save = box.parentElement!.querySelector('button.primary') as HTMLButtonElement;
    save.focus();
    await status(t, snapshot({ ...snap, syncplay: { users: 3 } } as never));
    await status(t, snap);
    expect(document.activeElement).toBe(save);
  });

  it('stays on a switch and in a form field when status events arrive', async () => {
    const { t, root } = await app(snap);
    await openPage(root, 'Syncplay');
    const motd = field(root, 'Welcome message');
    motd.focus();
    await status(t, snapshot({ settings: { syncplay: { upnp: true } } }));
    expect(document.activeElement).toBe(field(root, 'Welcome message'));
    toggle(root, 'Vanilla Syncplay mode').focus();
    await status(t, snapshot({ settings: { syncplay: { upnp: false } } }));
    expect(document.activeElement).toBe(toggle(root, 'Vanilla Syncplay mode'));
  });
});

describe('a form left with unsaved edits', () => {
  it('is found as it was left after a visit to another page, its base moved on', async () => {
    const { t, root } = await app(snapshot());
    await openPage(root, 'Syncplay');
    await type(field(root, 'Welcome message'), 'typed, not saved');
    await type(field(root, 'Max username length'), '40');
    await openPage(root, 'Dashboard');
    await status(t, snapshot({ settings: { syncplay: { upnp: true } } }));
    await openPage(root, 'Syncplay');

    const form = field(root, 'Welcome message').closest('section')!;
    expect(field(root, 'Welcome message').value).toBe('typed, not saved');
    expect(field(root, 'Max username length').value).toBe('40');
    expect(button(form, 'Save').disabled).toBe(false);
    await click(button(form, 'Save'));
    const sent = t.sent('update_settings')[0].settings as StateSnapshot['settings'];
    expect(sent.syncplay).toMatchObject({ motd: 'typed, not saved', maxUsernameLength: 40, upnp: true });
    expect(button(form, 'Save').disabled).toBe(true);
  });

  it('Revert after coming back shows the settings of the newest snapshot', async () => {
    const { t, root } = await app(snapshot());
    await openPage(root, 'Voice');
    await type(field(root, 'Seats per room'), '12');
    await openPage(root, 'Logs');
    await status(t, snapshot({ settings: { syncplay: { voiceMaxParticipants: 20 } } }));
    await openPage(root, 'Voice');
    expect(field(root, 'Seats per room').value).toBe('12');
    await click(button(root, 'Revert'));
    expect(field(root, 'Seats per room').value).toBe('20');
  });

  it('is not kept past the page: a new store starts from the snapshot', async () => {
    const first = await app(snapshot());
    await openPage(first.root, 'Syncplay');
    await type(field(first.root, 'Welcome message'), 'typed');
    const second = await app(snapshot());
    await openPage(second.root, 'Syncplay');
    expect(field(second.root, 'Welcome message').value).toBe('');
  });
});

describe('start with system changed elsewhere', () => {
  it('is read again with each status event and shown', async () => {
    let system = false;
    const { t, root } = await app(snapshot(), { get_autostart: () => system });
    expect(toggle(root, 'Start with system').checked).toBe(false);
    // The tray switched it on; the program sends a status event after it.
    system = true;
    await status(t, snapshot());
    expect(toggle(root, 'Start with system').checked).toBe(true);
    system = false;
    await status(t, snapshot());
    expect(toggle(root, 'Start with system').checked).toBe(false);
  });

  it('a read that was under way while the page changed it does not show the old state', async () => {
    let system = false;
    const reads: ReturnType<typeof deferred<boolean>>[] = [];
    const set = deferred<boolean>();
    const { t, root } = await app(snapshot(), {
      get_autostart: () => {
        const r = deferred<boolean>();
        reads.push(r);
        return r.promise;
      },
      set_autostart: (args) => {
        system = args.enabled as boolean;
        return set.promise;
      },
    });
    await act(async () => reads[0].resolve(false));
    await flush();
    await status(t, snapshot()); // a read starts, answered late with the state before the change
    await click(toggle(root, 'Start with system'));
    expect(toggle(root, 'Start with system').checked).toBe(true);
    await act(async () => set.resolve(system));
    await flush();
    await act(async () => reads[1].resolve(false));
    await flush();
    expect(toggle(root, 'Start with system').checked).toBe(true);
    expect(t.sent('set_autostart')).toEqual([{ enabled: true }]);
  });
});
