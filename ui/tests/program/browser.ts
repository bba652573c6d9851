// Chromium for the tests against the real program, with a network guard: only
// loopback addresses are ever fetched; anything else (an outside link the
// page opens, say) is aborted and recorded.
import type { BrowserContext } from 'playwright-core';
import { launch, type Browser } from '../browser/browser';

export interface GuardedBrowser extends Browser {
  /** Addresses the guard refused, in order. */
  blocked: string[];
}

const kLoopback = /^(https?|wss?):\/\/(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?\//;

export async function launchGuarded(): Promise<GuardedBrowser> {
  const b = await launch();
  const blocked: string[] = [];
  await guard(b.context, blocked);
  return { ...b, blocked };
}

async function guard(context: BrowserContext, blocked: string[]) {
  await context.route(
    (url) => !kLoopback.test(url.href) && url.protocol !== 'data:' && url.protocol !== 'blob:',
    (route) => {
      blocked.push(route.request().url());
      return route.abort('blockedbyclient');
    },
  );
}
