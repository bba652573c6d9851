// The Jellyfin page's account, Libraries and Library cards in chromium
// against the real program, which installs and runs the stand-in Jellyfin;
// the stand-in's libraries, items and images come from its configuration
// file, written into the program's Jellyfin folder before the start.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page, Route } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort } from './program';
import { jellyfinRequests, JellyfinStandIns } from './stand_ins';
import { button, card, expectToast, field, kWait, programPerTest, showPage } from './support';

// A long wait: the install unpacks some 27 MB in a debug build.
const kInstall = { timeout: 90_000, interval: 200 };
const kFakeConfig = 'data/jellyfin/config/fake-jellyfin.json';

const t = programPerTest();

/** Media folders of a test, each with one video file so that no clean-up finds them empty. */
function mediaFolders(...names: string[]) {
  const root = mkdtempSync(join(tmpdir(), 'hostdesk-media-'));
  const dirs = names.map((n) => {
    const d = join(root, n);
    mkdirSync(d, { recursive: true });
    writeFileSync(join(d, `${n}.mkv`), 'video');
    return d;
  });
  return { dirs, stop: async () => rmSync(root, { recursive: true, force: true }) };
}

async function openRunning(name: string, fake: object) {
  const site = t.track(await JellyfinStandIns.start());
  const [httpPort, httpsPort] = [await freePort(), await freePort()];
  const opened = await t.open(name, {
    settings: { jellyfin: { enabled: true, httpPort, httpsPort } },
    env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: site.endpointsFile },
    files: { [kFakeConfig]: JSON.stringify(fake) },
  });
  await showPage(opened.page, 'Jellyfin');
  await expect.poll(() => opened.page.locator('.page-head .pill').innerText(), kInstall).toBe('Running');
  return opened;
}

const libraryEntry = (page: Page, name: string) =>
  card(page, 'Libraries').locator('li.library').filter({ has: page.locator('.library-name', { hasText: new RegExp(`^${name}$`) }) });
const entryNames = (page: Page) => card(page, 'Libraries').locator('li.library .library-name').allInnerTexts();
const tileNames = (page: Page) => card(page, 'Library').locator('li.tile .tile-name').allInnerTexts();
const tile = (page: Page, name: string) =>
  card(page, 'Library').locator('li.tile').filter({ has: page.locator('.tile-name', { hasText: new RegExp(`^${name}$`) }) });

/** Signs in on the Sign in card as the stand-in's user ada. */
async function signInAsAda(page: Page) {
  const signIn = card(page, 'Sign in');
  await field(signIn, 'Username').fill('ada');
  await field(signIn, 'Password').fill('secret-pw');
  await button(signIn, 'Sign in').click();
  await card(page, 'Libraries').waitFor(kWait);
}

describe('Jellyfin libraries against the program', () => {
  it('sets up a fresh Jellyfin, then manages its libraries and refreshes them', async () => {
    const media = t.track(mediaFolders('films', 'films-too', 'tv'));
    const [films, filmsToo, tv] = media.dirs;
    const { page, program } = await openRunning('jellyfin-setup-libraries', {
      wizard_completed: false,
      server_name: 'Den',
      libraries: [{ Name: 'Films', CollectionType: 'movies', Locations: [films, filmsToo], ItemId: 'b2000000b2000000' }],
    });

    const setup = card(page, 'Set up Jellyfin');
    await setup.waitFor(kWait);
    expect(await field(setup, 'Server name').inputValue()).toBe('CorvanithHostdesk');
    await field(setup, 'Administrator username').fill('ada');
    await field(setup, 'Password').fill('pass-one');
    await field(setup, 'Repeat password').fill('pass-two');
    await button(setup, 'Finish setup').click();
    await expect.poll(() => setup.locator('.notice.err').innerText(), kWait).toBe("The passwords don't match");
    expect(jellyfinRequests(program).filter((r) => r.includes('/Startup/'))).toEqual([]);

    await field(setup, 'Repeat password').fill('pass-one');
    await button(setup, 'Finish setup').click();
    await expectToast(page, 'ok', 'Jellyfin is set up');
    const libs = card(page, 'Libraries');
    await expect.poll(() => libs.locator('.sub').innerText(), kWait).toBe('Signed in as ada on Den.');
    expect(jellyfinRequests(program).filter((r) => r.includes('/Startup/'))).toEqual([
      'POST /Startup/Configuration',
      'GET /Startup/User',
      'POST /Startup/User',
      'POST /Startup/RemoteAccess',
      'POST /Startup/Complete',
    ]);

    // Films has two folders: either may go, then the last one stays.
    await expect.poll(() => entryNames(page), kWait).toEqual(['Films']);
    expect(await libraryEntry(page, 'Films').locator('.pill').innerText()).toBe('Movies');
    const folderButtons = libraryEntry(page, 'Films').getByRole('button', { name: 'Remove folder' });
    expect(await folderButtons.evaluateAll((bs) => bs.map((b) => (b as HTMLButtonElement).disabled))).toEqual([false, false]);
    await folderButtons.nth(1).click();
    await expectToast(page, 'ok', 'Folder removed');
    await expect.poll(() => libraryEntry(page, 'Films').locator('li.folder code').allInnerTexts(), kWait).toEqual([films]);
    const last = libraryEntry(page, 'Films').getByRole('button', { name: 'Remove folder' });
    expect(await last.isDisabled()).toBe(true);
    expect(await last.getAttribute('title')).toBe('A library needs at least one folder');

    // A new Shows library from the form.
    const form = libs.locator('form.add-library');
    expect(await button(form, 'Add library').isDisabled()).toBe(true);
    await field(form, 'Name').fill('  Shows ');
    await field(form, 'Content').selectOption({ label: 'Shows' });
    await field(form, 'Folder').fill(tv);
    await button(form, 'Add library').click();
    await expectToast(page, 'ok', 'Added Shows');
    await expect.poll(() => entryNames(page), kWait).toEqual(['Films', 'Shows']);
    expect(await libraryEntry(page, 'Shows').locator('.pill').innerText()).toBe('Shows');
    await expect.poll(() => field(form, 'Name').inputValue(), kWait).toBe('');
    expect(jellyfinRequests(program).filter((r) => r.startsWith('POST /Library/VirtualFolders?'))).toEqual([
      `POST /Library/VirtualFolders?name=Shows&refreshLibrary=true&paths=${encodeURIComponent(tv)}&collectionType=tvshows`,
    ]);

    // Removing asks first.
    await button(libraryEntry(page, 'Films'), 'Remove').click();
    await button(libraryEntry(page, 'Films'), 'Cancel').click();
    await expect.poll(() => button(libraryEntry(page, 'Films'), 'Really remove?').count(), kWait).toBe(0);
    expect(await entryNames(page)).toEqual(['Films', 'Shows']);
    await button(libraryEntry(page, 'Films'), 'Remove').click();
    await button(libraryEntry(page, 'Films'), 'Really remove?').click();
    await expectToast(page, 'ok', 'Removed Films');
    await expect.poll(() => entryNames(page), kWait).toEqual(['Shows']);

    await button(libs, 'Refresh libraries').click();
    await expectToast(page, 'ok', 'Refreshing libraries');
    await expect.poll(() => jellyfinRequests(program).filter((r) => r === 'POST /Library/Refresh').length, kWait).toBe(1);
    await expect.poll(() => button(libs, 'Refresh libraries').isDisabled(), kWait).toBe(false);
    expect(await entryNames(page)).toEqual(['Shows']);
  });

  it('signs in, browses into a show with its artwork, shows more, deletes an episode and drops a late reply', async () => {
    const media = t.track(mediaFolders('tv'));
    const [tv] = media.dirs;
    const lib = 'a1000000a1000000';
    const show = 'c3000000c3000000';
    const season = 'd4000000d4000000';
    const episodes = Array.from({ length: 50 }, (_, i) => {
      const n = i + 1;
      const id = `e${String(n).padStart(7, '0')}e5000000`;
      return {
        Id: id,
        Name: `Episode ${n}`,
        Type: 'Episode',
        SeriesName: 'Bluey',
        ParentIndexNumber: 1,
        IndexNumber: n,
        MediaSources: [{ Id: id, Name: `Bluey.S01E${String(n).padStart(2, '0')}`, Path: join(tv, `Bluey.S01E${n}.mkv`) }],
      };
    });
    const { page, program } = await openRunning('jellyfin-browse', {
      wizard_completed: true,
      server_name: 'Den',
      users: { ada: 'secret-pw' },
      user_ids: { ada: '9d8c7b6a-5f4e-3d2c-1b0a-998877665544' },
      libraries: [{ Name: 'TV', CollectionType: 'tvshows', Locations: [tv], ItemId: lib }],
      items: {
        [lib]: [{ Id: show, Name: 'Bluey', Type: 'Series', ProductionYear: 2018, ChildCount: 1, ImageTags: { Primary: 'ab12' } }],
        [show]: [{ Id: season, Name: 'Season 1', Type: 'Season', SeriesName: 'Bluey', IndexNumber: 1 }],
        [season]: episodes,
      },
      images: { [`${show}/Primary`]: { content_type: 'image/png', size: 61440 } },
    });

    const signIn = card(page, 'Sign in');
    await signIn.waitFor(kWait);
    await field(signIn, 'Username').fill('ada');
    await field(signIn, 'Password').fill('wrong');
    await button(signIn, 'Sign in').click();
    await expect.poll(() => signIn.locator('.notice.err').innerText(), kWait).toBe('Wrong Jellyfin username or password');
    await field(signIn, 'Password').fill('secret-pw');
    await button(signIn, 'Sign in').click();
    await expect.poll(() => card(page, 'Libraries').locator('.sub').innerText(), kWait).toBe('Signed in as ada on Den.');

    // The lone library opens by itself; the show's poster comes over the panel's image route.
    const browser = card(page, 'Library');
    const path = async () => (await browser.locator('[aria-label="Library path"]').textContent())?.replace(/\s+/g, ' ').trim();
    await expect.poll(() => tileNames(page), kWait).toEqual(['Bluey']);
    expect(await path()).toBe('Libraries / TV');
    expect(await tile(page, 'Bluey').locator('.tile-detail').innerText()).toBe('2018 · 1 season');
    const src = await tile(page, 'Bluey').locator('img').getAttribute('src');
    expect(src).toBe(`/api/jellyfin-image/${show}/Primary?tag=ab12`);
    await expect.poll(() => jellyfinRequests(program).some((r) => r.startsWith(`GET /Items/${show}/Images/Primary`)), kWait).toBe(true);
    const image = await page.evaluate(async (url) => {
      const r = await fetch(url);
      return { status: r.status, type: r.headers.get('content-type'), size: (await r.arrayBuffer()).byteLength };
    }, src!);
    expect(image).toEqual({ status: 200, type: 'image/png', size: 61440 });

    await tile(page, 'Bluey').locator('.tile-open').click();
    await expect.poll(() => tileNames(page), kWait).toEqual(['Season 1']);
    expect(await tile(page, 'Season 1').locator('.tile-detail').innerText()).toBe('Bluey');
    await tile(page, 'Season 1').locator('.tile-open').click();
    await expect.poll(async () => (await tileNames(page)).length, kWait).toBe(48);
    expect(await path()).toBe('Libraries / TV / Bluey / Season 1');
    expect(await tile(page, 'Episode 2').locator('.tile-detail').innerText()).toBe('S01E02 · Bluey');
    await button(browser, 'Show more (48 of 50)').click();
    await expect.poll(async () => (await tileNames(page)).length, kWait).toBe(50);
    expect(await button(browser, 'Show more (50 of 50)').count()).toBe(0);

    // Delete: first cancelled with Escape, then through the file panel.
    const dialog = page.getByRole('dialog');
    await button(tile(page, 'Episode 50'), 'Delete').click();
    expect(await dialog.locator('h2').innerText()).toBe('Delete this episode?');
    expect(await dialog.locator('p').innerText()).toBe('Delete S01E50 “Episode 50”? Jellyfin removes that episode and its files.');
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent), kWait).toBe('Cancel');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count(), kWait).toBe(0);

    await tile(page, 'Episode 50').locator('.tile-open').click();
    const panel = browser.locator('.file-panel');
    expect(await panel.locator('strong').innerText()).toBe('Episode 50');
    await button(panel, 'Delete file').click();
    expect(await dialog.locator('h2').innerText()).toBe('Delete this file?');
    expect(await dialog.locator('p').innerText()).toBe(
      "Delete the file “Bluey.S01E50”? Jellyfin deletes that file. It is this episode's only file, so the episode is removed too.",
    );
    await button(dialog, 'Delete').click();
    await expectToast(page, 'ok', 'Deleted');
    await expect.poll(() => dialog.count(), kWait).toBe(0);
    await expect.poll(() => panel.count(), kWait).toBe(0);
    expect(jellyfinRequests(program)).toContain(`DELETE /Items/${episodes[49].Id}`);
    await expect.poll(() => button(browser, 'Show more (48 of 49)').count(), kWait).toBe(1);
    expect(await tileNames(page)).not.toContain('Episode 50');

    // A slow reply for the show's level arrives after the user went back to the library.
    const held: { release: () => void }[] = [];
    await page.route('**/api/invoke/jellyfin_browse', async (route: Route) => {
      const args = JSON.parse(route.request().postData() ?? '{}') as { parentId?: string };
      const response = await route.fetch();
      if (args.parentId !== show) return route.fulfill({ response });
      await new Promise<void>((release) => held.push({ release }));
      await route.fulfill({ response }).catch(() => {});
    });
    await button(browser, 'TV').click();
    await expect.poll(() => tileNames(page), kWait).toEqual(['Bluey']);
    await tile(page, 'Bluey').locator('.tile-open').click();
    await expect.poll(() => held.length, kWait).toBe(1);
    await button(browser, 'TV').click();
    await expect.poll(() => tileNames(page), kWait).toEqual(['Bluey']);
    expect(await path()).toBe('Libraries / TV');
    const late = page.waitForResponse((r) => r.url().endsWith('/jellyfin_browse') && (r.request().postData() ?? '').includes(show));
    held[0].release();
    await late;
    // Two frames: the page has handled the reply and drawn what it kept.
    for (let i = 0; i < 2; i++) await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(await tileNames(page)).toEqual(['Bluey']);
    expect(await path()).toBe('Libraries / TV');
    await page.unroute('**/api/invoke/jellyfin_browse');
  });

  it("in a browser tab, Browse and Add folder stay busy while the desktop's folder dialog is open and say where it is", async () => {
    const media = t.track(mediaFolders('films'));
    const [films] = media.dirs;
    const { page, program } = await openRunning('jellyfin-folder-dialog', {
      wizard_completed: true,
      users: { ada: 'secret-pw' },
      user_ids: { ada: '9d8c7b6a-5f4e-3d2c-1b0a-998877665544' },
      libraries: [{ Name: 'Films', CollectionType: 'movies', Locations: [films], ItemId: 'b2000000b2000000' }],
    });
    await signInAsAda(page);
    await expect.poll(() => entryNames(page), kWait).toEqual(['Films']);
    const kDialog = 'Choose a folder';
    const kNote = "Choose the folder in the dialog that opened on this PC's desktop. It may be behind this browser window.";
    expect(await program.desktopWindows()).not.toContain(kDialog);

    const form = card(page, 'Libraries').locator('form.add-library');
    const entry = libraryEntry(page, 'Films');
    for (const [scope, label] of [
      [form, 'Browse'],
      [entry, 'Add folder'],
    ] as const) {
      await button(scope, label).click();
      // The program's own dialog is up on its display; the tab waits for it, saying so.
      await expect.poll(() => program.desktopWindows(), kWait).toContain(kDialog);
      expect(await button(scope, 'Choosing…').isDisabled()).toBe(true);
      expect(await button(scope, 'Choosing…').getAttribute('aria-busy')).toBe('true');
      expect(await scope.locator('.picker-note').allInnerTexts()).toEqual([kNote]);
      // Closed on the desktop: cancelled, so nothing changes, and the tab is itself again.
      await program.closeDesktopWindow(kDialog);
      await expect.poll(() => button(scope, label).isEnabled(), kWait).toBe(true);
      expect(await scope.locator('.picker-note').count()).toBe(0);
      expect(await program.desktopWindows()).not.toContain(kDialog);
    }
    expect(await field(form, 'Folder').inputValue()).toBe('');
    expect(await entry.locator('li.folder code').allInnerTexts()).toEqual([films]);
    expect(jellyfinRequests(program).filter((r) => r.includes('/Library/VirtualFolders/Paths'))).toEqual([]);
  });

  it('the delete dialog keeps the keys inside it, gives the focus back to its opener, and to the next tile after a delete', async () => {
    const media = t.track(mediaFolders('films'));
    const [films] = media.dirs;
    const lib = 'b2000000b2000000';
    const movie = (n: number, name: string) => {
      const id = `f${n}000000f${n}000000`;
      return { Id: id, Name: name, Type: 'Movie', MediaSources: [{ Id: id, Name: name, Path: join(films, `${name}.mkv`) }] };
    };
    const { page } = await openRunning('jellyfin-delete-keys', {
      wizard_completed: true,
      users: { ada: 'secret-pw' },
      user_ids: { ada: '9d8c7b6a-5f4e-3d2c-1b0a-998877665544' },
      libraries: [{ Name: 'Films', CollectionType: 'movies', Locations: [films], ItemId: lib }],
      items: { [lib]: [movie(1, 'Alien'), movie(2, 'Brazil'), movie(3, 'Casablanca'), movie(4, 'Dune')] },
    });
    await signInAsAda(page);
    await expect.poll(() => tileNames(page), kWait).toEqual(['Alien', 'Brazil', 'Casablanca', 'Dune']);

    // Where the focus is: a control of the dialog, or a tile's control with the tile's name.
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el || el === document.body) return 'nothing';
        if (el.closest('[role="dialog"]')) return `dialog ${el.textContent}`;
        const tile = el.closest('li.tile')?.querySelector('.tile-name')?.textContent;
        if (tile) return `${tile}: ${el.classList.contains('tile-open') ? 'tile' : el.textContent}`;
        const row = el.closest('.file-panel li.row');
        return row ? `file panel: ${el.textContent}` : `elsewhere: ${el.textContent}`;
      });
    const press = async (key: string) => {
      await page.keyboard.press(key);
      return focused();
    };
    const dialog = page.getByRole('dialog');

    // Opened from a tile with the keyboard; Tab and Shift+Tab go round its two buttons.
    await button(tile(page, 'Brazil'), 'Delete').focus();
    await page.keyboard.press('Enter');
    await expect.poll(focused, kWait).toBe('dialog Cancel');
    const tabs = [];
    for (let i = 0; i < 4; i++) tabs.push(await press('Tab'));
    expect(tabs).toEqual(['dialog Delete', 'dialog Cancel', 'dialog Delete', 'dialog Cancel']);
    const backTabs = [];
    for (let i = 0; i < 3; i++) backTabs.push(await press('Shift+Tab'));
    expect(backTabs).toEqual(['dialog Delete', 'dialog Cancel', 'dialog Delete']);
    // Escape: the focus is back on the button that opened the dialog.
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count(), kWait).toBe(0);
    expect(await focused()).toBe('Brazil: Delete');

    // Opened from the file panel and cancelled with Cancel: back on "Delete file".
    await tile(page, 'Brazil').locator('.tile-open').focus();
    await page.keyboard.press('Enter');
    const panel = card(page, 'Library').locator('.file-panel');
    await button(panel, 'Delete file').focus();
    await page.keyboard.press('Enter');
    await expect.poll(focused, kWait).toBe('dialog Cancel');
    await page.keyboard.press('Enter');
    await expect.poll(() => dialog.count(), kWait).toBe(0);
    expect(await focused()).toBe('file panel: Delete file');

    // Deleted from the tile: the focus goes to the tile that follows it.
    await button(tile(page, 'Brazil'), 'Delete').focus();
    await page.keyboard.press('Enter');
    await expect.poll(focused, kWait).toBe('dialog Cancel');
    expect(await press('Tab')).toBe('dialog Delete');
    await page.keyboard.press('Enter');
    await expectToast(page, 'ok', 'Deleted');
    await expect.poll(() => tileNames(page), kWait).toEqual(['Alien', 'Casablanca', 'Dune']);
    await expect.poll(focused, kWait).toBe('Casablanca: tile');
    // The last tile's delete leaves the focus on the one before it, now the last.
    await button(tile(page, 'Dune'), 'Delete').focus();
    await page.keyboard.press('Enter');
    await expect.poll(focused, kWait).toBe('dialog Cancel');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await expect.poll(() => tileNames(page), kWait).toEqual(['Alien', 'Casablanca']);
    await expect.poll(focused, kWait).toBe('Casablanca: tile');
  });
});
