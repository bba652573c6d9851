// The one store of the page: the last status snapshot, the log lines, the toast
// and the connection notice. Pages read it through useStore and change the
// program only through save, run and the command client.
import type { Api } from './api';
import type { Transport } from './transport';
import { kBrowserAccessOff, kUnreachable } from './transport/texts';
import type { LogEntry, Settings, StateSnapshot } from './types';

/** The log list never holds more lines than this; older ones drop off. */
export const kMaxLogLines = 2000;
export const kToastOkMs = 3000;
export const kToastErrMs = 7000;
/** Leads the program's own text when it refuses a change of the settings. */
export const kSaveRefused = 'Your change was not saved: ';

export type ToastKind = 'ok' | 'err';
export interface Toast {
  text: string;
  kind: ToastKind;
}

export interface StoreState {
  snap: StateSnapshot | null;
  logs: LogEntry[];
  toast: Toast | null;
  connection: string | null;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error);
}

export function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

export class Store {
  private state: StoreState = { snap: null, logs: [], toast: null, connection: null };
  private listeners = new Set<() => void>();
  private toastTimer: unknown = null;
  private unsubscribe: (() => void) | null = null;
  // Saves go one after another so each starts from the settings the previous one left.
  private saveQueue: Promise<unknown> = Promise.resolve();
  /**
   * The pages' form copies by name. They live as long as the page does, so
   * an edit not yet saved is still there when the user comes back to its page.
   */
  readonly forms = new Map<string, unknown>();

  constructor(
    readonly api: Api,
    readonly transport: Transport,
    private readonly timers: Timers = realTimers,
  ) {}

  get snap() {
    return this.state.snap;
  }
  get logs() {
    return this.state.logs;
  }
  get toast() {
    return this.state.toast;
  }
  get connection() {
    return this.state.connection;
  }
  getState(): StoreState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<StoreState>) {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((l) => l());
  }

  setSnap(snap: StateSnapshot) {
    this.set({ snap });
  }

  appendLog(entry: LogEntry) {
    const kept = this.state.logs.length >= kMaxLogLines ? this.state.logs.slice(-(kMaxLogLines - 1)) : this.state.logs;
    this.set({ logs: [...kept, entry] });
  }

  setLogs(logs: LogEntry[]) {
    this.set({ logs: logs.slice(-kMaxLogLines) });
  }

  setConnection(text: string | null) {
    const off = text !== null && this.state.snap?.settings.browser.enabled === false;
    this.set({ connection: off ? kBrowserAccessOff : text });
  }

  async init(): Promise<void> {
    this.unsubscribe?.();
    this.unsubscribe = this.transport.subscribe({
      status: (snap) => this.setSnap(snap),
      log: (entry) => this.appendLog(entry),
      resync: () => {
        this.reload().catch(() => {});
      },
      connection: (text) => this.setConnection(text),
    });
    await this.reload();
  }

  stop() {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  async reload(): Promise<void> {
    this.setSnap(await this.api.getState());
    this.setLogs(await this.api.getLogs());
  }

  /**
   * A command's failure as the user reads it. With browser access switched
   * off the panel no longer answers, and the tab says why instead of
   * claiming the program is gone.
   */
  failureText(error: unknown): string {
    const text = errorText(error);
    if (text === kUnreachable && this.state.snap?.settings.browser.enabled === false) return kBrowserAccessOff;
    return text;
  }

  notify(text: string, kind: ToastKind = 'ok') {
    if (this.toastTimer !== null) this.timers.clearTimeout(this.toastTimer);
    this.set({ toast: { text, kind } });
    this.toastTimer = this.timers.setTimeout(
      () => {
        this.toastTimer = null;
        this.set({ toast: null });
      },
      kind === 'err' ? kToastErrMs : kToastOkMs,
    );
  }

  /**
   * Changes the settings. The change is applied when the save's turn comes, to
   * the settings of the newest snapshot, so saves started close together (or a
   * change made from the tray meanwhile) are not undone by each other.
   */
  save(change: (settings: Settings) => void, message?: string): Promise<boolean> {
    if (!this.state.snap) return Promise.resolve(false);
    const result = this.saveQueue.then(() => this.sendSave(change, message));
    this.saveQueue = result;
    return result;
  }

  private async sendSave(change: (settings: Settings) => void, message?: string): Promise<boolean> {
    const snap = this.state.snap;
    if (!snap) return false;
    try {
      const settings = deepCopy(snap.settings);
      change(settings);
      this.setSnap(await this.api.updateSettings(settings));
      if (message) this.notify(message);
      return true;
    } catch (error) {
      this.notify(kSaveRefused + this.failureText(error), 'err');
      return false;
    }
  }

  async run<T>(action: () => Promise<T>, message?: string): Promise<T | undefined> {
    try {
      const result = await action();
      if (message) this.notify(message);
      return result;
    } catch (error) {
      this.notify(this.failureText(error), 'err');
      return undefined;
    }
  }

  /** run for the commands whose reply is the whole state. */
  async runState(action: () => Promise<StateSnapshot>, message?: string): Promise<boolean> {
    const snap = await this.run(action, message);
    if (!snap) return false;
    this.setSnap(snap);
    return true;
  }
}
