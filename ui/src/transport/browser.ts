// Browser mode: commands go to the control panel's HTTP endpoint and the live
// events come from its event stream. The session rides on the panel's cookie.
import type { EventHandlers, Transport } from './transport';
import { kConnectionLost, kNotSignedIn, kUnreachable } from './texts';

export interface BrowserDeps {
  fetch: typeof fetch;
  EventSource: typeof EventSource;
  open: (url: string, target: string, features: string) => unknown;
  clipboard?: { writeText(text: string): Promise<void> };
}

export async function invokeOverHttp(
  fetchFn: typeof fetch,
  command: string,
  args: Record<string, unknown> = {},
): Promise<unknown> {
  let response: Response;
  try {
    response = await fetchFn('/api/invoke/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CVHD': '1' },
      body: JSON.stringify(args),
      credentials: 'same-origin',
    });
  } catch {
    throw kUnreachable;
  }
  if (response.status === 401) throw kNotSignedIn;
  let body: unknown = null;
  try {
    body = JSON.parse(await response.text());
  } catch {
    body = null;
  }
  if (!response.ok) {
    throw typeof body === 'string' ? body : `Request failed (HTTP ${response.status})`;
  }
  return body;
}

export function browserTransport(deps: BrowserDeps): Transport {
  return {
    mode: 'browser',
    invoke: (command, args) => invokeOverHttp(deps.fetch, command, args),
    subscribe(handlers: EventHandlers) {
      const source = new deps.EventSource('/api/events');
      let opened = 0;
      const parsed = (handler: (value: never) => void) => (event: Event) => {
        try {
          handler(JSON.parse((event as MessageEvent).data) as never);
        } catch {
          // A malformed event is dropped; the next status brings everything again.
        }
      };
      source.addEventListener('status', parsed(handlers.status));
      source.addEventListener('log', parsed(handlers.log));
      source.addEventListener('resync', () => handlers.resync());
      source.addEventListener('open', () => {
        handlers.connection(null);
        // Events sent while the stream was down are lost: fetch everything again.
        if (opened++ > 0) handlers.resync();
      });
      source.addEventListener('error', () => {
        // CLOSED means the browser gave up (the panel refused us); otherwise it retries.
        handlers.connection(source.readyState === deps.EventSource.CLOSED ? kNotSignedIn : kConnectionLost);
      });
      return () => source.close();
    },
    async copyText(text) {
      if (!deps.clipboard) throw 'The clipboard is not available in this browser.';
      await deps.clipboard.writeText(text);
    },
    async openUrl(url) {
      deps.open(url, '_blank', 'noopener,noreferrer');
    },
  };
}
