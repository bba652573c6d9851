// The episode sort panel of the Jellyfin page in chromium against the real
// program, which runs the stand-in Jellyfin with two libraries over real
// folders of files: a Shows library and one without a type.
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { freePort, type Program } from './program';
import { jellyfinRequests, JellyfinStandIns } from './stand_ins';
import { button, card, expectToast, field, invoke, kWait, programPerTest, showPage, toggle, toggleState } from './support';

// The install unpacks some 27 MB in a debug build.
const kInstall = { timeout: 90_000, interval: 200 };

const t = programPerTest();

// Episodes 1, 2, 3 and 5 of season 1, a video without an episode number,
// and a note that is no video.
const kLoose = [
  'My Show S01E01.mkv',
  'My Show S01E02.mkv',
  'My Show S01E03.mkv',
  'My Show S01E05.mkv',
  'Holiday trip.mkv',
  'notes.txt',
];
const kSorted = [
  'Holiday trip.mkv',
  'My Show/Season 01/My Show S01E01.mkv',
  'My Show/Season 01/My Show S01E02.mkv',
  'My Show/Season 01/My Show S01E03.mkv',
  'My Show/Season 01/My Show S01E05.mkv',
  'notes.txt',
];

/** A folder of loose files, each a day old so that none looks like a download still running. */
function looseFolder(): string {
  const dir = mkdtempSync(join(tmpdir(), 'hostdesk-sort-'));
  const dayAgo = new Date(Date.now() - 24 * 3600 * 1000);
  for (const name of kLoose) {
    writeFileSync(join(dir, name), `bytes of ${name}`);
    utimesSync(join(dir, name), dayAgo, dayAgo);
  }
  return dir;
}

/** Every file below `dir` (relative, sorted), with its bytes checked unchanged. */
function tree(dir: string): string[] {
  const files: string[] = [];
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else {
        expect(readFileSync(p, 'utf8')).toBe(`bytes of ${e.name}`);
        files.push(relative(dir, p));
      }
    }
  };
  walk(dir);
  return files.sort();
}

/** How often the stand-in Jellyfin was asked to rescan. */
const refreshes = (program: Program) => jellyfinRequests(program).filter((r) => r.startsWith('POST /Library/Refresh')).length;

/** Records every text the sort panel shows, however briefly. */
async function recordPanel(page: Page) {
  await page.evaluate(() => {
    const seen = new Set<string>();
    (window as unknown as { __panel: Set<string> }).__panel = seen;
    const look = () => {
      for (const el of document.querySelectorAll('.sort-panel p')) seen.add(el.textContent ?? '');
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}
const panelTexts = (page: Page) => page.evaluate(() => [...(window as unknown as { __panel: Set<string> }).__panel]);

interface Folders {
  shows: string;
  home: string;
}

/**
 * The program with Jellyfin switched on and installed from the stand-in
 * download server, its stand-in server knowing the two libraries, signed in.
 */
async function openSignedIn(name: string, script: Record<string, { status: number; body?: string }[]> = {}) {
  const folders: Folders = { shows: looseFolder(), home: looseFolder() };
  t.track({ stop: async () => Object.values(folders).forEach((d) => rmSync(d, { recursive: true, force: true })) });
  const site = t.track(await JellyfinStandIns.start());
  const [httpPort, httpsPort] = [await freePort(), await freePort()];
  const fake = {
    wizard_completed: true,
    users: { admin: 'secret' },
    libraries: [
      { Name: 'Shows', CollectionType: 'tvshows', Locations: [folders.shows], ItemId: 'a1b2c3d4e5f60718293a4b5c6d7e8f90' },
      { Name: 'Home', Locations: [folders.home], ItemId: 'b1b2c3d4e5f60718293a4b5c6d7e8f90' },
    ],
    script,
  };
  const opened = await t.open(name, {
    settings: { jellyfin: { enabled: true, httpPort, httpsPort } },
    env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: site.endpointsFile },
    files: { 'data/jellyfin/config/fake-jellyfin.json': JSON.stringify(fake) },
  });
  const { page } = opened;
  await showPage(page, 'Jellyfin');
  await expect.poll(() => page.locator('.page-head .pill').innerText(), kInstall).toBe('Running');
  const signIn = card(page, 'Sign in');
  await field(signIn, 'Username').fill('admin');
  await field(signIn, 'Password').fill('secret');
  await button(signIn, 'Sign in').click();
  await card(page, 'Libraries').locator('.folder').first().waitFor(kWait);
  return { ...opened, folders };
}

/** Opens the sort panel of a library folder with "Sort into shows" on its line. */
async function openPanel(page: Page, folder: string) {
  await button(page.locator('.folder').filter({ hasText: folder }), 'Sort into shows').click();
  const panel = page.locator('.sort-panel');
  await panel.locator('.note').waitFor(kWait);
  return panel;
}

const countLine = (panel: ReturnType<Page['locator']>) => panel.locator('.sort-count').innerText();

describe('the episode sort panel against the program', () => {
  it('previews, sorts into the show and season folders, puts the files back and keeps the folder sorted', async () => {
    const { page, program, folders } = await openSignedIn('sort-panel');
    await recordPanel(page);
    const panel = await openPanel(page, folders.shows);
    expect(await panel.locator('h3').innerText()).toBe('Sort into shows');
    expect(await panel.locator('.note').innerText()).toBe(
      `Loose episodes at the top of ${folders.shows} move into a folder per show (and per season, when the name says one), ` +
        "so Jellyfin lists them as episodes. Names stay the same and subfolders aren't touched.",
    );
    expect(await panel.locator('.notice.warn').count()).toBe(0);
    await expect.poll(() => countLine(panel), kWait).toBe('4 episodes into 1 show:');
    expect(await panelTexts(page)).toContain('Looking at the folder…');
    expect(await panel.locator('.sort-shows > li').allInnerTexts()).toEqual(['My Show\n· Season 01: 1-3, 5']);

    // The skipped file, folded.
    const skipped = panel.locator('details.sort-skipped');
    expect(await skipped.locator('summary').innerText()).toBe('1 file left where they are');
    expect(await skipped.locator('li').isVisible()).toBe(false);
    await skipped.locator('summary').click();
    expect(await skipped.locator('li').allInnerTexts()).toEqual(['Holiday trip.mkv: no episode number in its name']);
    expect(await button(panel, 'Undo last sort').count()).toBe(0);

    await button(panel, 'Sort 4 episodes').click();
    await expectToast(page, 'ok', 'Moved 4 episodes into 1 show. Jellyfin is rescanning');
    expect(tree(folders.shows)).toEqual(kSorted);
    expect(refreshes(program)).toBe(1);
    await panel.getByText('No loose episodes to sort.').waitFor(kWait);
    expect(await button(panel, 'Sort 0 episodes').isDisabled()).toBe(true);
    expect(await invoke<string[]>(page, 'jellyfin_sorted_folders')).toEqual([folders.shows]);

    await button(panel, 'Undo last sort').click();
    await expectToast(page, 'ok', 'Put 4 files back');
    expect(tree(folders.shows)).toEqual([...kLoose].sort());
    expect(existsSync(join(folders.shows, 'My Show'))).toBe(false);
    expect(statSync(join(folders.shows, 'My Show S01E01.mkv')).mtimeMs).toBeLessThan(Date.now() - 3600_000);
    await expect.poll(() => countLine(panel), kWait).toBe('4 episodes into 1 show:');
    await button(panel, 'Undo last sort').waitFor({ state: 'detached', ...kWait });
    expect(await invoke<string[]>(page, 'jellyfin_sorted_folders')).toEqual([]);
    expect(refreshes(program)).toBe(2);

    // Keep sorted goes to the settings.
    expect(await toggleState(panel, 'Keep sorted')).toEqual({
      hint: "Every few minutes, new loose episodes in this folder move into their show's folder too",
      checked: false,
      disabled: false,
    });
    await toggle(panel, 'Keep sorted').click();
    await expect.poll(() => program.savedSettings().jellyfin.keepSorted, kWait).toEqual([folders.shows]);
    await expect.poll(() => toggle(panel, 'Keep sorted').locator('input').isChecked(), kWait).toBe(true);

    // The library without a type is named as one Jellyfin lists no episodes in.
    await button(panel, 'Close').click();
    await panel.waitFor({ state: 'detached', ...kWait });
    const home = await openPanel(page, folders.home);
    expect(await home.locator('.notice.warn').innerText()).toBe(
      "Home is a Mixed movies & shows library. Jellyfin lists episodes only in a Shows library, and can't change a library's type: remove it and add the folder again as Shows.",
    );
    await expect.poll(() => countLine(home), kWait).toBe('4 episodes into 1 show:');
    expect(await toggle(home, 'Keep sorted').locator('input').isChecked()).toBe(false);
  });

  it('shows the moves a sort could not make until the panel closes, and never a sort that moved nothing as nothing to move', async () => {
    const { page, folders } = await openSignedIn('sort-panel-failed-moves');
    // A name that is not UTF-8: the preview can show it only with a
    // replacement character, and under that name the sort finds no file.
    const odd = Buffer.concat([Buffer.from(join(folders.shows, 'Other Show S02E01 ')), Buffer.from([0xff]), Buffer.from('.mkv')]);
    writeFileSync(odd, 'bytes of the odd one');
    const dayAgo = new Date(Date.now() - 24 * 3600 * 1000);
    utimesSync(odd, dayAgo, dayAgo);
    const failure = "Other Show S02E01 \uFFFD.mkv: couldn't move it (is it playing?): No such file or directory (os error 2)";

    let panel = await openPanel(page, folders.shows);
    await expect.poll(() => countLine(panel), kWait).toBe('5 episodes into 2 shows:');
    await button(panel, 'Sort 5 episodes').click();
    await expectToast(page, 'ok', 'Moved 4 episodes into 1 show. Jellyfin is rescanning');
    const failed = panel.locator('.notice.err .sort-failed');
    await failed.waitFor(kWait);
    expect(await failed.locator('li').allInnerTexts()).toEqual([failure]);
    expect(await failed.innerText()).toMatch(/^1 episode couldn't be moved:/);
    await expect.poll(() => countLine(panel), kWait).toBe('1 episode into 1 show:');
    expect(existsSync(odd)).toBe(true);

    // Every move failing is a failure, not "Nothing to move".
    await button(panel, 'Sort 1 episode').click();
    await expectToast(page, 'err', "Couldn't move 1 episode");
    expect(await failed.locator('li').allInnerTexts()).toEqual([failure]);
    await expect.poll(() => countLine(panel), kWait).toBe('1 episode into 1 show:');

    await button(panel, 'Close').click();
    await panel.waitFor({ state: 'detached', ...kWait });
    panel = await openPanel(page, folders.shows);
    await expect.poll(() => countLine(panel), kWait).toBe('1 episode into 1 show:');
    expect(await panel.locator('.sort-failed').count()).toBe(0);
  });

  it('after a sort whose rescan failed, and after a reload of the page, offers to put the moved files back; a failed undo withdraws the offer', async () => {
    const { page, program, folders } = await openSignedIn('sort-panel-failed-rescan', {
      'POST /Library/Refresh': [
        { status: 500, body: 'scan broke' },
        { status: 500, body: 'scan broke again' },
      ],
    });
    let panel = await openPanel(page, folders.shows);
    await expect.poll(() => countLine(panel), kWait).toBe('4 episodes into 1 show:');
    await button(panel, 'Sort 4 episodes').click();
    await expectToast(page, 'err', 'rescan: 500 Internal Server Error: scan broke');
    expect(refreshes(program)).toBe(1);
    expect(tree(folders.shows)).toEqual(kSorted);
    await panel.getByText('No loose episodes to sort.').waitFor(kWait);
    await button(panel, 'Undo last sort').waitFor(kWait);

    await page.reload();
    await showPage(page, 'Jellyfin');
    panel = await openPanel(page, folders.shows);
    await panel.getByText('No loose episodes to sort.').waitFor(kWait);
    // The undo's rescan fails too, after the files went back.
    await button(panel, 'Undo last sort').click();
    await expectToast(page, 'err', 'rescan: 500 Internal Server Error: scan broke again');
    expect(refreshes(program)).toBe(2);
    expect(tree(folders.shows)).toEqual([...kLoose].sort());
    await expect.poll(() => countLine(panel), kWait).toBe('4 episodes into 1 show:');
    await button(panel, 'Undo last sort').waitFor({ state: 'detached', ...kWait });
    expect(await invoke<string[]>(page, 'jellyfin_sorted_folders')).toEqual([]);
  });
});
