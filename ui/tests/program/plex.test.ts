// The Plex page in chromium against the real program and the Plex stand-ins
// (tests/support/plex_stand_ins_main.cpp): the phase panels, linking by a
// code the account stand-in approves, the libraries and their folders on
// the stand-in server, the shared-library boxes, an invite removed, the
// port form, and a sign-in that expires back to the link card, which says so.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { PlexStandIns } from './stand_ins';
import { addressLines, button, card, expectToast, field, invoke, kWait, programPerTest, showPage, toggle, toggleState } from './support';

const t = programPerTest();
// The link check polls every 2 s and the stand-in approves on the second poll.
const kLink = { timeout: 30_000, interval: 200 };

const cardTitles = (page: Page) => page.locator('section.card .card-head h2').allInnerTexts();

async function openPlex(
  name: string,
  plex: Record<string, unknown>,
  endpoints: 'plain' | 'snap' = 'plain',
  prepare: (stand: PlexStandIns) => Promise<void> = async () => {},
) {
  const stand = t.track(await PlexStandIns.start());
  await prepare(stand);
  const opened = await t.open(name, {
    settings: { plex: { enabled: true, port: stand.plexPort, ...plex } },
    env: { CORVANITHHOSTDESK_TEST_ENDPOINTS: endpoints === 'snap' ? stand.snapEndpointsFile : stand.endpointsFile },
  });
  await showPage(opened.page, 'Plex');
  return { ...opened, stand };
}

describe('Plex page against the program', () => {
  it('asks to install Plex when nothing answers and no install is found', async () => {
    const { page } = await openPlex('plex-not-installed', { port: 32401 });
    const server = card(page, 'Server');
    await expect.poll(() => server.locator('.panel h3').innerText().catch(() => ''), kWait).toBe('Install Plex Media Server');
    expect(await server.locator('.panel p').innerText()).toBe(
      'Download it from plex.tv, install it and start it. This page picks it up on its own.',
    );
    expect(await cardTitles(page)).toEqual(['Server', 'Sharing', 'Port']);
    expect(await page.locator('.page-head .pill').innerText()).toBe('Not installed');
  });

  it('says where it looks for a snap install that does not answer', async () => {
    const { page } = await openPlex('plex-not-running', { port: 32401 }, 'snap');
    const server = card(page, 'Server');
    await expect.poll(() => server.locator('.panel h3').innerText().catch(() => ''), kWait).toBe("Plex isn't reachable");
    expect(await server.locator('.panel .muted').innerText()).toBe('Looking for Plex on port 32401.');
    expect(await server.locator('.panel button').allInnerTexts()).toEqual(['Check again', 'Download Plex']);
  });

  it("guides through Plex's own set-up until Check again finds the server claimed", async () => {
    const { page, stand } = await openPlex('plex-unclaimed', {}, 'plain', (s) => s.setClaimed(false));
    const server = card(page, 'Server');
    await expect.poll(() => server.locator('.panel h3').innerText().catch(() => ''), kWait).toBe('Finish setting up Plex');
    expect(await server.locator('.panel button').allInnerTexts()).toEqual(['Finish setup in Plex', 'Check again']);
    expect((await addressLines(server)).map(([label]) => label)).toEqual(['This PC', 'On your network', 'Over the internet']);
    // The name comes only from a claimed server asked with the account's token.
    expect(await server.locator('.note').innerText()).toBe('Plex Media Server 1.41.0');
    expect(await cardTitles(page)).toEqual(['Server', 'Sharing', 'Port']);
    await stand.setClaimed(true);
    await button(server, 'Check again').click();
    await expect.poll(() => cardTitles(page), kWait).toEqual(['Server', 'Link your Plex account', 'Sharing', 'Port']);
    expect(await server.locator('.panel').count()).toBe(0);
  });

  it('links by code, manages libraries and sharing, and falls back to the link card when the sign-in expires', async () => {
    const invite = { plexUserId: '55', username: 'bob', syncplayName: 'ann', shareId: '9001', at: 1_800_000_000 };
    const { page, program, stand } = await openPlex('plex-linked', { shareWithSyncplay: true, invited: [invite] });
    await expect.poll(() => page.locator('.page-head .pill').innerText(), kWait).toBe('Link your account');
    const link = card(page, 'Link your Plex account');
    await button(link, 'Get a link code').click();
    await expect.poll(() => link.locator('.link-code').innerText().catch(() => ''), kWait).toMatch(/^CODE\d+$/);
    expect(await link.locator('.muted').innerText()).toBe('Waiting for you to enter it… The code works for about 30 more minutes.');

    // Approved on the stand-in: the Libraries card takes the link card's place.
    const libraries = card(page, 'Libraries');
    await expect.poll(() => libraries.innerText().catch(() => ''), kLink).toContain('Linked to alice on Den.');
    expect(program.savedSettings().plex.accountUser).toBe('alice');
    await expect.poll(() => libraries.locator('.library-name').allInnerTexts(), kWait).toEqual(['Films']);
    expect(await page.locator('.page-head .pill').innerText()).toBe('Running');

    // A library added from the form, a folder added through the picker, then removed.
    await field(libraries, 'Name').fill('Shows');
    await field(libraries, 'Content').selectOption('shows');
    await field(libraries, 'Folder').fill('/media/shows');
    await button(libraries, 'Add library').click();
    await expectToast(page, 'ok', 'Added Shows');
    await expect.poll(() => libraries.locator('.library-name').allInnerTexts(), kWait).toEqual(['Films', 'Shows']);
    expect((await stand.libraries()).map((l) => [l.title, l.type, l.locations])).toEqual([
      ['Films', 'movie', ['/media/films']],
      ['Shows', 'show', ['/media/shows']],
    ]);
    await page.route('**/api/invoke/pick_folder', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '"/media/more"' }));
    const films = libraries.locator('li.library').filter({ hasText: 'Films' });
    await button(films, 'Add folder').click();
    await expectToast(page, 'ok', 'Folder added');
    await expect.poll(async () => (await stand.libraries())[0].locations, kWait).toEqual(['/media/films', '/media/more']);
    await films.locator('.folder').filter({ hasText: '/media/films' }).getByRole('button', { name: 'Remove folder' }).click();
    await expectToast(page, 'ok', 'Folder removed');
    await expect.poll(async () => (await stand.libraries())[0].locations, kWait).toEqual(['/media/more']);

    // The shared-library boxes save a list, then null again.
    const sharing = card(page, 'Sharing');
    const box = (name: string) => sharing.locator('label.check').filter({ hasText: name }).locator('input');
    await expect.poll(() => sharing.locator('label.check').allInnerTexts(), kWait).toEqual(['Films', 'Shows']);
    expect([await box('Films').isChecked(), await box('Shows').isChecked()]).toEqual([true, true]);
    await box('Shows').click();
    await expect.poll(() => program.savedSettings().plex.sharedSections, kWait).toEqual([expect.any(String)]);
    await box('Shows').click();
    await expect.poll(() => program.savedSettings().plex.sharedSections, kWait).toBeNull();
    await expect.poll(() => sharing.locator('.note').innerText(), kLink).toBe(
      'Shared. Turning this off removes the invites made from here; friends you added in Plex keep their access.',
    );

    // The invite made earlier: removed on the account service and from the settings.
    expect(await sharing.locator('.invite strong').innerText()).toBe('bob');
    await button(sharing, 'Remove').click();
    await expectToast(page, 'ok', 'bob removed');
    await expect.poll(() => sharing.locator('.invite').count(), kWait).toBe(0);
    expect(await stand.shares()).toEqual([]);
    expect(program.savedSettings().plex.invited).toEqual([]);

    // The port form.
    const port = card(page, 'Port');
    expect(await button(port, 'Save').isDisabled()).toBe(true);
    await field(port, 'Plex port').fill('32555');
    await button(port, 'Save').click();
    await expectToast(page, 'ok', 'Port saved');
    expect(program.savedSettings().plex.port).toBe(32555);
    expect((await toggleState(port, 'Forward the port with UPnP')).hint).toBe(
      `Asks your router to forward TCP 32555 to this PC. Leave Plex's own "Remote Access" port forwarding off when this is on.`,
    );
    await field(port, 'Plex port').fill(String(stand.plexPort));
    await button(port, 'Save').click();
    await expect.poll(() => program.savedSettings().plex.port, kWait).toBe(stand.plexPort);
    await expect.poll(() => page.locator('.page-head .pill').innerText(), kLink).toBe('Running');

    // The account service stops accepting the token: the next look-up forgets the link.
    await stand.expire();
    await invoke(page, 'plex_refresh');
    await expect.poll(() => cardTitles(page), kLink).toEqual(['Server', 'Link your Plex account', 'Sharing', 'Port']);
    expect(await button(card(page, 'Link your Plex account'), 'Get a link code').isVisible()).toBe(true);
    // The card says why the link went.
    expect(await card(page, 'Link your Plex account').locator('.notice.err').innerText()).toBe(
      'Your Plex sign-in expired. Link your Plex account again.',
    );
    expect(program.savedSettings().plex.accountUser).toBeNull();
    expect(await toggle(sharing, 'Share with Syncplay users').locator('input').isChecked()).toBe(true);
  });
});
