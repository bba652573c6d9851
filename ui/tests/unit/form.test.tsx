import { describe, expect, it } from 'vitest';
import { FormCopy } from '../../src/form';
import { snapshot } from './fixture';
import { basicCommands, button, FakeTransport, field, flush, mountApp, openPage, type } from './harness';
import { act } from 'preact/test-utils';

describe('form copy', () => {
  it('follows new values while clean', () => {
    const f = new FormCopy({ port: 8999 });
    f.sync({ port: 9000 });
    expect(f.draft).toEqual({ port: 9000 });
    expect(f.dirty).toBe(false);
  });

  it('keeps the edit when a new value arrives, and Revert brings the newest', () => {
    const f = new FormCopy({ port: 8999, motd: '' });
    f.draft = { ...f.draft, motd: 'typed' };
    f.sync({ port: 9000, motd: '' });
    expect(f.draft).toEqual({ port: 8999, motd: 'typed' });
    expect(f.dirty).toBe(true);
    f.reset();
    expect(f.draft).toEqual({ port: 9000, motd: '' });
    expect(f.dirty).toBe(false);
  });

  it('is clean again once the saved value comes back', () => {
    const f = new FormCopy({ motd: '' });
    f.draft = { motd: 'hi' };
    f.sync({ motd: 'hi' });
    expect(f.dirty).toBe(false);
  });

  it('does not share objects with the value it was made from', () => {
    const value = { list: ['a'] };
    const f = new FormCopy(value);
    f.draft.list.push('b');
    expect(value.list).toEqual(['a']);
    expect(f.dirty).toBe(true);
  });
});

describe('forms on a page', () => {
  async function syncplaySettings() {
    const t = new FakeTransport(basicCommands());
    const { root, store } = await mountApp(t);
    await openPage(root, 'Syncplay');
    return { t, root, store };
  }

  it('enables Save and Revert only while dirty', async () => {
    const { root } = await syncplaySettings();
    const motd = field(root, 'Welcome message');
    const save = () => button(motd.closest('section')!, 'Save');
    const revert = () => button(motd.closest('section')!, 'Revert');
    expect(save().disabled).toBe(true);
    expect(revert().disabled).toBe(true);
    await type(motd, 'Welcome!');
    expect(save().disabled).toBe(false);
    expect(revert().disabled).toBe(false);
    await type(motd, '');
    expect(save().disabled).toBe(true);
  });

  it('keeps what the user typed when a status event arrives, and Revert shows the latest', async () => {
    const { t, root } = await syncplaySettings();
    await type(field(root, 'Welcome message'), 'typed by hand');
    await act(async () => {
      t.handlers!.status(snapshot({ settings: { syncplay: { motd: 'from the tray', maxChatMessageLength: 300 } } }));
    });
    expect(field(root, 'Welcome message').value).toBe('typed by hand');
    expect(field(root, 'Max chat message length').value).toBe('150');
    await act(async () => button(field(root, 'Welcome message').closest('section')!, 'Revert').click());
    expect(field(root, 'Welcome message').value).toBe('from the tray');
    expect(field(root, 'Max chat message length').value).toBe('300');
  });

  it('saves the form merged into the newest settings and is clean afterwards', async () => {
    const { t, root, store } = await syncplaySettings();
    await type(field(root, 'Welcome message'), 'hello');
    // Something else changed meanwhile; the save must not undo it.
    await act(async () => t.handlers!.status(snapshot({ settings: { syncplay: { upnp: true } } })));
    await act(async () => button(field(root, 'Welcome message').closest('section')!, 'Save').click());
    await flush();
    const sent = t.sent('update_settings')[0].settings as ReturnType<typeof snapshot>['settings'];
    expect(sent.syncplay.motd).toBe('hello');
    expect(sent.syncplay.upnp).toBe(true);
    expect(store.toast?.text).toBe('Syncplay settings saved');
    expect(button(field(root, 'Welcome message').closest('section')!, 'Save').disabled).toBe(true);
  });

  it('keeps the typed values after a refused save', async () => {
    const t = new FakeTransport({
      ...basicCommands(),
      update_settings: () => {
        throw 'Enter a Syncplay password';
      },
    });
    const { root, store } = await mountApp(t);
    await openPage(root, 'Syncplay');
    await type(field(root, 'Server password'), '');
    await type(field(root, 'Welcome message'), 'kept');
    await act(async () => button(field(root, 'Welcome message').closest('section')!, 'Save').click());
    await flush();
    expect(store.toast).toEqual({ text: 'Your change was not saved: Enter a Syncplay password', kind: 'err' });
    expect(field(root, 'Welcome message').value).toBe('kept');
  });
});
