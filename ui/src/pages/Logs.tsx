import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { PageProps } from '../App';
import { useStoreObject, useStoreValue } from '../context';
import { errorText } from '../store';
import type { LogEntry } from '../types';

const kRank: Record<LogEntry['level'], number> = { error: 0, warn: 1, info: 2, debug: 3, trace: 4 };
const kLevels: [LogEntry['level'], string][] = [
  ['error', 'Errors'],
  ['warn', 'Warnings'],
  ['info', 'Info'],
  ['debug', 'Debug'],
];

export function filterLogs(logs: LogEntry[], level: LogEntry['level'], filter: string): LogEntry[] {
  const needle = filter.trim().toLowerCase();
  const max = kRank[level];
  return logs.filter(
    (e) =>
      (kRank[e.level] ?? 99) <= max &&
      (!needle || e.message.toLowerCase().includes(needle) || e.target.toLowerCase().includes(needle)),
  );
}

export function copyText(lines: LogEntry[]): string {
  return lines
    .map((e) => `${new Date(e.time).toISOString()} ${e.level.toUpperCase()} ${e.target}: ${e.message}`)
    .join('\n');
}

// h23, not hour12: false, which some locales write as 24:05:00 for five past midnight.
export const clock = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hourCycle: 'h23' });

export function LogsPage(_: PageProps) {
  const store = useStoreObject();
  const logs = useStoreValue('logs');
  const [level, setLevel] = useState<LogEntry['level']>('info');
  const [filter, setFilter] = useState('');
  const [follow, setFollow] = useState(true);
  const box = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => filterLogs(logs, level, filter), [logs, level, filter]);

  useEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [shown, follow]);

  // A box that changes size (the window resized, the notice above the page
  // came or went) keeps its end in view while following.
  useEffect(() => {
    const el = box.current;
    if (!follow || !el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      el.scrollTop = el.scrollHeight;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [follow]);

  return (
    <div class="page logs-page">
      <div class="page-head">
        <h1>Logs</h1>
        <div class="tools">
          <label class="inline-label">
            Level
            <select value={level} onChange={(e) => setLevel((e.currentTarget as HTMLSelectElement).value as LogEntry['level'])}>
              {kLevels.map(([v, label]) => (
                <option key={v} value={v}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <input
            type="search"
            placeholder="Filter"
            value={filter}
            onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
          />
          <label class="inline-label">
            <input type="checkbox" checked={follow} onChange={(e) => setFollow((e.currentTarget as HTMLInputElement).checked)} />
            Follow
          </label>
          <button
            onClick={() =>
              store.api.copyText(copyText(shown)).then(
                () => store.notify('Copied'),
                (e) => store.notify(errorText(e), 'err'),
              )
            }
          >
            Copy
          </button>
          <button
            onClick={() =>
              store.api.clearLogs().then(
                () => store.setLogs([]),
                () => {},
              )
            }
          >
            Clear
          </button>
        </div>
      </div>
      <div class="log-box selectable" ref={box}>
        {shown.length === 0 ? (
          <p class="muted">No log lines.</p>
        ) : (
          shown.map((e) => (
            <div key={e.seq} class={`log-line ${e.level}`}>
              <span class="log-time">{clock(e.time)}</span>
              <span class="log-level">{e.level.toUpperCase()}</span>
              <span class="log-target" title={e.target}>
                {e.target}
              </span>
              <span class="log-message">{e.message}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
