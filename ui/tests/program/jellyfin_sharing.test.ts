// The Jellyfin page's Sharing card in chromium against the real program: the
// switch and what it says with Jellyfin off, with the Syncplay server off and
// in vanilla mode, then against the stand-in Jellyfin: before the sign-in,
// while the guest account is set up (Jellyfin's answer held back until the
// test lets it go), once shared, and when Jellyfin's reply makes the set-up
// fail.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, waitFor, type Program } from './program';
import { jellyfinRequests, JellyfinStandIns } from './stand_ins';
import { button, card, field, kWait, programPerTest, showPage, toggle, toggleState } from './support';

// A long wait: the install unpacks some 27 MB in a debug build.
const kInstall = { timeout: 90_000, interval: 200 };
const kFakeConfig = 'data/jellyfin/config/fake-jellyfin.json';
const kShare = 'Share with Syncplay users';
const kHint =
  'People on your Syncplay server can add this Jellyfin in CorvanithView with one tap, signed in as a hidden guest account that can watch but not change anything';
const kOpenWarning =
  'Anyone can join the Syncplay server, so anyone who finds it can watch your libraries. On the Syncplay page, choose a password option or approved devices only under "Who can join".';
const kShared = 'Shared. Turning this off signs every guest out.';
const kSyncplayOff = 'Turn on the Syncplay server to share Jellyfin with its users.';
const kSettingUp = 'Setting up the guest account…';
const kWaiting = "Sharing starts once Jellyfin is running and you're signed in here.";
/** Said whatever the Syncplay access setting: the pass-through on that port forwards every path not its own. */
const webSide = (port: number) =>
  `While Jellyfin is shared, its own sign-in page and API are reachable through Syncplay port ${port} by anyone who can reach that port, whatever "Who can join" says.`;

const t = programPerTest();

/** What the Sharing card shows under its switch: every warning, and null for what is not there. */
async function shown(page: Page) {
  const sharing = card(page, 'Sharing');
  const text = async (selector: string) => {
    const el = sharing.locator(selector);
    return (await el.count()) ? await el.innerText() : null;
  };
  return { warn: await sharing.locator('.notice.warn').allInnerTexts(), err: await text('.notice.err'), note: await text('.note') };
}

const saved = (program: Program) => program.savedSettings() as { jellyfin: { shareWithSyncplay?: boolean } };

/** Puts a switch in the scope on or off the way a user does, by clicking its label. */
async function setSwitch(scope: Page | ReturnType<typeof card>, label: string, on: boolean) {
  const sw = toggle(scope, label);
  if ((await sw.locator('input').isChecked()) !== on) await sw.click();
}

/** Flips a switch on another page, waits until the program kept it, and comes back. */
async function switchElsewhere(page: Page, program: Program, where: string, label: string, section: string, key: string, on: boolean) {
  await showPage(page, where);
  await setSwitch(page, label, on);
  await expect.poll(() => program.savedSettings()[section]?.[key], kWait).toBe(on);
  await showPage(page, 'Jellyfin');
}

/** A scratch folder of the test, gone after it. */
function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'hostdesk-sharing-'));
  return { dir, stop: async () => rmSync(dir, { recursive: true, force: true }) };
}

/** The program with the stand-in Jellyfin (answering `script` first) installed and running. */
async function openRunning(name: string, script: object, settings: { jellyfin?: object; syncplay?: object } = {}) {
  const site = t.track(await JellyfinStandIns.start());
  const [httpPort, httpsPort] = [await freePort(), await freePort()];
  const fake = {
    wizard_completed: true,
    server_name: 'Den',
    users: { ada: 'secret-pw' },
    user_ids: { ada: '9d8c7b6a-5f4e-3d2c-1b0a-998877665544' },
    script,
  };
  const opened = await t.open(name, {
    settings: {
      jellyfin: { enabled: true, httpPort, httpsPort, ...settings.jellyfin },
      syncplay: { access: 'open', ...settings.syncplay },
    },
    env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: site.endpointsFile },
    files: { [kFakeConfig]: JSON.stringify(fake) },
  });
  const { page } = opened;
  await showPage(page, 'Jellyfin');
  await expect.poll(() => page.locator('.page-head .pill').innerText(), kInstall).toBe('Running');
  return opened;
}

async function signIn(page: Page) {
  const form = card(page, 'Sign in');
  await field(form, 'Username').fill('ada');
  await field(form, 'Password').fill('secret-pw');
  await button(form, 'Sign in').click();
  await card(page, 'Libraries').waitFor(kWait);
}

describe('Jellyfin sharing against the program', () => {
  it('switches sharing on and says what it waits for, with Syncplay off and in vanilla mode', async () => {
    const { page, program } = await t.open('jellyfin-sharing-waits', { settings: { syncplay: { access: 'open' } } });
    await showPage(page, 'Jellyfin');
    expect(await toggleState(card(page, 'Sharing'), kShare)).toEqual({ hint: kHint, checked: false, disabled: false });
    expect(await shown(page)).toEqual({ warn: [], err: null, note: null });
    const open = [kOpenWarning, webSide(program.syncplayPort)];

    await setSwitch(card(page, 'Sharing'), kShare, true);
    await expect.poll(() => saved(program).jellyfin.shareWithSyncplay, kWait).toBe(true);
    await expect.poll(() => shown(page), kWait).toEqual({ warn: open, err: null, note: kWaiting });

    await switchElsewhere(page, program, 'Syncplay', 'Syncplay server', 'syncplay', 'enabled', false);
    await expect.poll(() => shown(page), kWait).toEqual({ warn: open, err: null, note: kSyncplayOff });

    await switchElsewhere(page, program, 'Syncplay', 'Vanilla Syncplay mode', 'syncplay', 'vanillaMode', true);
    await expect
      .poll(() => toggleState(card(page, 'Sharing'), kShare), kWait)
      .toEqual({ hint: 'Off in vanilla Syncplay mode', checked: false, disabled: true });
    expect(await shown(page)).toEqual({ warn: [], err: null, note: null });
    expect(saved(program).jellyfin.shareWithSyncplay).toBe(true);

    await switchElsewhere(page, program, 'Syncplay', 'Vanilla Syncplay mode', 'syncplay', 'vanillaMode', false);
    await expect.poll(() => toggleState(card(page, 'Sharing'), kShare), kWait).toEqual({ hint: kHint, checked: true, disabled: false });
    await setSwitch(card(page, 'Sharing'), kShare, false);
    await expect.poll(() => saved(program).jellyfin.shareWithSyncplay, kWait).toBe(false);
    await expect.poll(() => shown(page), kWait).toEqual({ warn: [], err: null, note: null });
  });

  it('with a Syncplay password, says Jellyfin\'s web side is open on the Syncplay port, sets up the guest account, says it is shared, and Jellyfin answers there', async () => {
    const release = join(t.track(scratch()).dir, 'release');
    // Quick Connect's server configuration answers only once the test lets it.
    const held = { 'GET /System/Configuration': [{ status: 200, body: '{"QuickConnectAvailable":false}', until_file: release }] };
    const { page, program } = await openRunning('jellyfin-sharing-shared', held, { syncplay: { access: 'password', password: 'pw' } });
    await signIn(page);
    expect(await shown(page)).toEqual({ warn: [], err: null, note: null });
    const port = program.syncplayPort;

    // A Syncplay password guards the rooms only: the card says so from the switch on.
    await setSwitch(card(page, 'Sharing'), kShare, true);
    await waitFor('the server configuration request', () => jellyfinRequests(program).includes('GET /System/Configuration'));
    await expect.poll(() => shown(page), kWait).toEqual({ warn: [webSide(port)], err: null, note: kSettingUp });
    writeFileSync(release, '');
    await expect.poll(() => shown(page), kWait).toEqual({ warn: [webSide(port)], err: null, note: kShared });
    expect(jellyfinRequests(program)).toContain('POST /Users/New');
    expect(saved(program).jellyfin.shareWithSyncplay).toBe(true);
    // As it says: Jellyfin answers through the Syncplay port, no password asked.
    const reply = await fetch(`http://127.0.0.1:${port}/System/Info/Public`);
    expect(reply.status).toBe(200);
    expect(((await reply.json()) as { ServerName?: string }).ServerName).toBe('Den');
  });

  it('waits for the sign-in, then shows why setting up the guest account failed, beside the open-server warning', async () => {
    const opened = await openRunning(
      'jellyfin-sharing-error',
      { 'POST /Users/New': [{ status: 200, body: '{"Name":"Syncplay guests"}' }] },
      { jellyfin: { shareWithSyncplay: true } },
    );
    const { page } = opened;
    const open = [kOpenWarning, webSide(opened.program.syncplayPort)];
    await expect.poll(() => shown(page), kWait).toEqual({ warn: open, err: null, note: kWaiting });
    await signIn(page);
    await expect.poll(() => shown(page), kWait).toEqual({ warn: open, err: 'create user: no id in reply', note: kSettingUp });
  });
});
