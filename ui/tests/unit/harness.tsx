import { render } from 'preact';
import { act } from 'preact/test-utils';
import { makeApi } from '../../src/api';
import { App } from '../../src/App';
import { StoreContext } from '../../src/context';
import { Store } from '../../src/store';
import type { EventHandlers, Mode, Transport } from '../../src/transport';
import type { StateSnapshot } from '../../src/types';
import { snapshot } from './fixture';

export type Handler = (args: Record<string, unknown>) => unknown;

/** A transport that answers commands from a table and lets the test push events. */
export class FakeTransport implements Transport {
  calls: { command: string; args: Record<string, unknown> }[] = [];
  handlers: EventHandlers | null = null;
  copied: string[] = [];
  opened: string[] = [];
  constructor(
    public commands: Record<string, Handler> = {},
    public readonly mode: Mode = 'browser',
  ) {}
  async invoke(command: string, args: Record<string, unknown> = {}) {
    this.calls.push({ command, args });
    const h = this.commands[command];
    if (!h) throw `no stand-in for ${command}`;
    return h(args);
  }
  subscribe(handlers: EventHandlers) {
    this.handlers = handlers;
    return () => {
      this.handlers = null;
    };
  }
  async copyText(text: string) {
    this.copied.push(text);
  }
  async openUrl(url: string) {
    this.opened.push(url);
  }
  sent(command: string) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

/** Commands that a page load needs, answering with the given snapshot. */
export function basicCommands(snap: StateSnapshot = snapshot()): Record<string, Handler> {
  return {
    get_state: () => snap,
    get_logs: () => [],
    get_autostart: () => false,
    update_settings: (args) => ({ ...snap, settings: args.settings }),
  };
}

/** A promise the test settles by hand, to hold a command in flight. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

export async function mountApp(transport: FakeTransport) {
  const store = new Store(makeApi(transport), transport);
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  await act(async () => {
    render(
      <StoreContext.Provider value={store}>
        <App />
      </StoreContext.Provider>,
      root,
    );
  });
  await flush();
  return { store, root };
}

export function button(root: Element, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll('button')].find((el) => el.textContent?.trim() === text);
  if (!b) throw new Error(`no button "${text}"`);
  return b as HTMLButtonElement;
}

export function toggle(root: Element, label: string): HTMLInputElement {
  const t = [...root.querySelectorAll('label.toggle')].find(
    (el) => el.querySelector('.toggle-label')?.textContent === label,
  );
  if (!t) throw new Error(`no toggle "${label}"`);
  return t.querySelector('input') as HTMLInputElement;
}

export function field(root: Element, label: string): HTMLInputElement {
  const f = [...root.querySelectorAll('label.field')].find((el) => el.querySelector('.field-label')?.textContent === label);
  if (!f) throw new Error(`no field "${label}"`);
  return f.querySelector('input, select, textarea') as HTMLInputElement;
}

export async function click(el: HTMLElement) {
  await act(async () => {
    el.click();
  });
  await flush();
}

export async function type(el: HTMLInputElement, value: string) {
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export async function choose(el: HTMLSelectElement | HTMLInputElement, value: string) {
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await flush();
}

export async function openPage(root: Element, label: string) {
  const b = [...root.querySelectorAll('.page-button')].find((el) => el.textContent?.startsWith(label));
  if (!b) throw new Error(`no page "${label}"`);
  await click(b as HTMLElement);
}
