// Page helpers shared by the tests against the real program.
import type { Locator, Page } from 'playwright-core';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, expect, onTestFailed } from 'vitest';
import { watchErrors } from '../browser/browser';
import { launchGuarded, type GuardedBrowser } from './browser';
import { kResults, Program, type StartOptions } from './program';

export const kWait = { timeout: 20_000, interval: 100 };

export interface Opened {
  program: Program;
  page: Page;
  origin: string;
  errors: string[];
}

/** Starts the program, signs a fresh tab in through the tray's link and waits for the Dashboard. */
export async function openSignedIn(browser: GuardedBrowser, options: StartOptions): Promise<Opened> {
  const program = await Program.start(options);
  try {
    const link = await program.signInLink();
    const page = await browser.context.newPage();
    const errors = watchErrors(page);
    await page.goto(link);
    await page.locator('h1', { hasText: 'Dashboard' }).waitFor();
    return { program, page, origin: new URL(link).origin, errors };
  } catch (e) {
    await program.stop();
    throw e;
  }
}

/**
 * openSignedIn for a test named `name`: when the test fails, what the page
 * showed is kept as a screenshot beside the program's log.
 */
export async function openForTest(browser: GuardedBrowser, name: string, options: StartOptions = {}): Promise<Opened> {
  const o = await openSignedIn(browser, { ...options, name });
  onTestFailed(() => o.page.screenshot({ path: join(kResults, `${name}.png`), fullPage: true }).then(() => {}, () => {}));
  return o;
}

/** A command through the panel's endpoint, with the tab's session. */
export async function invoke<T = unknown>(page: Page, command: string, args: object = {}): Promise<T> {
  const r = await page.evaluate(
    async ([c, body]) => {
      const res = await fetch(`/api/invoke/${c}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CVHD': '1' },
        body,
      });
      return { status: res.status, text: await res.text() };
    },
    [command, JSON.stringify(args)] as const,
  );
  if (r.status !== 200) throw new Error(`${command}: ${r.status} ${r.text}`);
  return JSON.parse(r.text) as T;
}

const exact = (text: string) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

export const goTo = (page: Page, label: string) => page.locator('.page-button', { hasText: exact(label) }).click();

export async function showPage(page: Page, label: string) {
  await goTo(page, label);
  await page.locator('h1', { hasText: exact(label) }).waitFor();
}

/** The card whose heading is exactly `title`. */
export const card = (page: Page, title: string) =>
  page.locator('section.card').filter({ has: page.locator('.card-head h2', { hasText: exact(title) }) });

const pageOf = (scope: Page | Locator): Page => ('page' in scope && typeof scope.page === 'function' ? scope.page() : (scope as Page));

// `has` locators are matched inside each candidate, so they start from the page.
export const toggle = (scope: Page | Locator, label: string) =>
  scope.locator('label.toggle').filter({ has: pageOf(scope).locator('.toggle-label', { hasText: exact(label) }) });

/** The input of the form field labelled exactly `label`. */
export const field = (scope: Page | Locator, label: string) =>
  scope
    .locator('label.field')
    .filter({ has: pageOf(scope).locator('.field-label', { hasText: exact(label) }) })
    .locator('input, select, textarea');

export const button = (scope: Page | Locator, label: string) => scope.getByRole('button', { name: label, exact: true });

/** Label, hint and state of a toggle switch. */
export async function toggleState(scope: Page | Locator, label: string) {
  const t = toggle(scope, label);
  const input = t.locator('input');
  return {
    hint: (await t.locator('.hint').count()) ? await t.locator('.hint').innerText() : null,
    checked: await input.isChecked(),
    disabled: await input.isDisabled(),
  };
}

/** Every address line in the scope as [label, value] ("–" for none). */
export function addressLines(scope: Locator): Promise<[string, string][]> {
  return scope.locator('.address').evaluateAll((els) =>
    els.map((el) => [
      el.querySelector('.small-label')?.textContent ?? '',
      el.querySelector('code')?.textContent ?? el.querySelector('.address-row')?.textContent ?? '',
    ]),
  ) as Promise<[string, string][]>;
}

/** Two-column lists of a scope as [label, value] rows. */
export function listRows(scope: Locator): Promise<[string, string][]> {
  return scope.locator('.kv-row').evaluateAll((els) =>
    els.map((el) => [(el.querySelector('dt') as HTMLElement).innerText.trim(), (el.querySelector('dd') as HTMLElement).innerText.trim()]),
  ) as Promise<[string, string][]>;
}

/** Waits for the toast to show exactly this text with this kind. */
export async function expectToast(page: Page, kind: 'ok' | 'err', text: string) {
  await expect
    .poll(() => page.locator('.toast').evaluate((t) => [t.className, t.textContent]).catch(() => null), kWait)
    .toEqual([`toast ${kind}`, text]);
}

export const buttonsOf = (scope: Locator) => scope.locator(':scope > .buttons button').allInnerTexts();

/**
 * The hooks of a test file whose tests each start one program and some
 * stand-ins: one browser for the file; after each test the program stops
 * (exit code 0), the stand-ins given to `track` stop, and the tab must have
 * had no page errors and fetched nothing outside loopback.
 */
export function programPerTest() {
  let browser: GuardedBrowser | null = null;
  let opened: Opened | null = null;
  const tracked: { stop(): Promise<unknown> }[] = [];
  beforeAll(async () => {
    browser = await launchGuarded();
  });
  afterAll(async () => browser?.close());
  afterEach(async () => {
    const code = await opened?.program.stop();
    const errors = opened?.errors ?? [];
    opened = null;
    for (const t of tracked.splice(0)) await t.stop();
    await browser!.context.clearCookies();
    for (const p of browser!.context.pages()) await p.close();
    const blocked = browser!.blocked.splice(0);
    expect(errors).toEqual([]);
    expect(blocked).toEqual([]);
    expect(code).toBe(0);
  });
  return {
    get browser(): GuardedBrowser {
      return browser!;
    },
    /** Stopped after the test, after the program. */
    track<T extends { stop(): Promise<unknown> }>(t: T): T {
      tracked.push(t);
      return t;
    },
    async open(name: string, options: StartOptions = {}): Promise<Opened> {
      opened = await openForTest(browser!, name, options);
      return opened;
    },
  };
}
