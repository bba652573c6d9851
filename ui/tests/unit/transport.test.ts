import { describe, expect, it, vi } from 'vitest';
import { detectTransport, kBridgeName, kWindowMarker } from '../../src/transport';
import { browserTransport, invokeOverHttp } from '../../src/transport/browser';
import { kConnectionLost, kNotSignedIn, kUnreachable } from '../../src/transport/texts';
import { windowTransport, type ShellBridge } from '../../src/transport/window';
import type { EventHandlers } from '../../src/transport';

const respond = (status: number, body: string) => async () => new Response(body, { status });

describe('command over HTTP', () => {
  it('posts the arguments as JSON with the panel header', async () => {
    const fetchFn = vi.fn(respond(200, '{"ok":1}'));
    expect(await invokeOverHttp(fetchFn as unknown as typeof fetch, 'syncplay_device_rename', { fingerprint: 'F', name: 'TV' })).toEqual({ ok: 1 });
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/invoke/syncplay_device_rename');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', 'X-CVHD': '1' });
    expect(init.body).toBe('{"fingerprint":"F","name":"TV"}');
  });

  it('sends {} for a command without arguments', async () => {
    const fetchFn = vi.fn(respond(200, 'null'));
    expect(await invokeOverHttp(fetchFn as unknown as typeof fetch, 'get_logs')).toBeNull();
    expect((fetchFn.mock.calls[0] as unknown as [string, RequestInit])[1].body).toBe('{}');
  });

  it.each([
    ['no answer', async () => Promise.reject(new TypeError('Failed to fetch')), kUnreachable],
    ['401', respond(401, ''), kNotSignedIn],
    ['422 with a text', respond(422, '"No such device"'), 'No such device'],
    ['400 with a text', respond(400, '"EOF while parsing a value at line 1 column 3"'), 'EOF while parsing a value at line 1 column 3'],
    ['500 not JSON', respond(500, 'Internal Server Error'), 'Request failed (HTTP 500)'],
    ['403 empty', respond(403, ''), 'Request failed (HTTP 403)'],
    ['503 with an object', respond(503, '{"x":1}'), 'Request failed (HTTP 503)'],
  ])('rejects on %s', async (_, fetchFn, text) => {
    await expect(invokeOverHttp(fetchFn as unknown as typeof fetch, 'get_state')).rejects.toBe(text);
  });

  it('resolves a non-JSON success body as null', async () => {
    expect(await invokeOverHttp(respond(200, '') as unknown as typeof fetch, 'quit_app')).toBeNull();
  });
});

/** A stand-in for the browser's EventSource that the test drives. */
class FakeEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;
  static last: FakeEventSource;
  readyState = FakeEventSource.CONNECTING;
  listeners = new Map<string, ((e: Event) => void)[]>();
  closed = false;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (e: Event) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  close() {
    this.closed = true;
  }
  fire(name: string, data?: string) {
    const event = data === undefined ? new Event(name) : new MessageEvent(name, { data });
    this.listeners.get(name)?.forEach((fn) => fn(event));
  }
}

function recorder() {
  const seen: [string, unknown][] = [];
  const handlers: EventHandlers = {
    status: (s) => seen.push(['status', s]),
    log: (l) => seen.push(['log', l]),
    resync: () => seen.push(['resync', null]),
    connection: (t) => seen.push(['connection', t]),
  };
  return { seen, handlers };
}

function subscribeBrowser() {
  const t = browserTransport({
    fetch: vi.fn() as unknown as typeof fetch,
    EventSource: FakeEventSource as unknown as typeof EventSource,
    open: vi.fn(),
  });
  const { seen, handlers } = recorder();
  const stop = t.subscribe(handlers);
  return { es: FakeEventSource.last, seen, stop };
}

describe('event stream', () => {
  it('passes status and log payloads parsed, and resync events on', () => {
    const { es, seen } = subscribeBrowser();
    expect(es.url).toBe('/api/events');
    es.fire('status', '{"version":"2.1.3"}');
    es.fire('log', '{"seq":1}');
    es.fire('resync', '');
    es.fire('status', 'not json');
    expect(seen).toEqual([
      ['status', { version: '2.1.3' }],
      ['log', { seq: 1 }],
      ['resync', null],
    ]);
  });

  it('clears the notice on open and resyncs on every reopening', () => {
    const { es, seen } = subscribeBrowser();
    es.fire('open');
    es.fire('error');
    es.fire('open');
    expect(seen).toEqual([
      ['connection', null],
      ['connection', kConnectionLost],
      ['connection', null],
      ['resync', null],
    ]);
  });

  it('tells a stream the browser gave up on from one it retries', () => {
    const { es, seen } = subscribeBrowser();
    es.readyState = FakeEventSource.CONNECTING;
    es.fire('error');
    es.readyState = FakeEventSource.CLOSED;
    es.fire('error');
    expect(seen).toEqual([
      ['connection', kConnectionLost],
      ['connection', kNotSignedIn],
    ]);
  });

  it('closes the stream when unsubscribed', () => {
    const { es, stop } = subscribeBrowser();
    stop();
    expect(es.closed).toBe(true);
  });
});

describe('browser extras', () => {
  it('opens links in a new context without opener or referrer', async () => {
    const open = vi.fn();
    const t = browserTransport({ fetch: vi.fn() as never, EventSource: FakeEventSource as never, open });
    await t.openUrl('https://example.org/');
    expect(open).toHaveBeenCalledWith('https://example.org/', '_blank', 'noopener,noreferrer');
  });
});

function fakeBridge() {
  const listeners: Record<string, (p: unknown) => void> = {};
  const bridge: ShellBridge & { listeners: typeof listeners } = {
    listeners,
    invoke: vi.fn(async (command: string) => {
      if (command === 'bad') throw 'Command bad not found';
      return { command };
    }),
    listen: (event, handler) => {
      listeners[event] = handler;
    },
    writeText: vi.fn(async () => {}),
  };
  return bridge;
}

describe('window bridge', () => {
  it('runs commands, open_url included, through the bridge', async () => {
    const bridge = fakeBridge();
    const t = windowTransport(bridge);
    expect(await t.invoke('get_state')).toEqual({ command: 'get_state' });
    await expect(t.invoke('bad')).rejects.toBe('Command bad not found');
    await t.openUrl('https://example.org/');
    expect(bridge.invoke).toHaveBeenLastCalledWith('open_url', { url: 'https://example.org/' });
    await t.copyText('x');
    expect(bridge.writeText).toHaveBeenCalledWith('x');
  });

  it('delivers status and log events and never a connection notice', () => {
    const bridge = fakeBridge();
    const { seen, handlers } = recorder();
    windowTransport(bridge).subscribe(handlers);
    bridge.listeners.status({ version: '1' });
    bridge.listeners.log({ seq: 3 });
    expect(seen).toEqual([
      ['status', { version: '1' }],
      ['log', { seq: 3 }],
    ]);
  });

  it.each([
    ['marker and bridge', { [kWindowMarker]: true, [kBridgeName]: fakeBridge() }, 'window'],
    ['no marker', { [kBridgeName]: fakeBridge() }, 'browser'],
    ['marker not true', { [kWindowMarker]: 'yes', [kBridgeName]: fakeBridge() }, 'browser'],
  ])('picks the mode: %s', (_, extra, mode) => {
    const global = { fetch: vi.fn(), EventSource: FakeEventSource, open: vi.fn(), navigator: {}, ...extra };
    expect(detectTransport(global as unknown as typeof globalThis).mode).toBe(mode);
  });
});
