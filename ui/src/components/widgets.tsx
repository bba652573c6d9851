import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStoreObject } from '../context';
import { errorText } from '../store';
import type { Pill } from '../types';

export function PillView({ pill, title }: { pill: Pill; title?: string | null }) {
  return (
    <span class={`pill ${pill.kind}`} title={title ?? undefined}>
      <span class="dot" />
      {pill.text}
    </span>
  );
}

export function Card(props: { title?: ComponentChildren; pill?: Pill; sub?: ComponentChildren; children?: ComponentChildren; class?: string }) {
  return (
    <section class={`card ${props.class ?? ''}`}>
      {props.title !== undefined && (
        <div class="card-head">
          <h2>{props.title}</h2>
          {props.pill && <PillView pill={props.pill} />}
        </div>
      )}
      {props.sub !== undefined && <p class="sub">{props.sub}</p>}
      {props.children}
    </section>
  );
}

export function Notice({ kind, children }: { kind: 'err' | 'warn' | 'ok' | 'plain'; children: ComponentChildren }) {
  return (
    <div class={`notice ${kind}`} role={kind === 'err' ? 'alert' : undefined}>
      {children}
    </div>
  );
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return typeof value === 'object' && value !== null && typeof (value as PromiseLike<unknown>).then === 'function';
}

/**
 * A switch. When the change handler returns a promise (a save), the switch
 * shows the state being saved until that promise settles, whatever the
 * checked property says meanwhile: a status event sent before the save was
 * applied must not flip it back. Then it follows checked again, so a refused
 * save puts it back.
 */
export function Toggle(props: {
  label: string;
  hint?: ComponentChildren;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => unknown;
}) {
  const [pending, setPending] = useState<boolean | null>(null);
  // Only the newest change ends the pending state; older ones settle quietly.
  const latest = useRef(0);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const change = (on: boolean) => {
    const result = props.onChange(on);
    if (!isThenable(result)) return;
    const mine = ++latest.current;
    setPending(on);
    const settle = () => {
      if (mounted.current && latest.current === mine) setPending(null);
    };
    result.then(settle, settle);
  };
  return (
    <label class={`toggle ${props.disabled ? 'disabled' : ''}`}>
      <span class="toggle-text">
        <span class="toggle-label">{props.label}</span>
        {props.hint !== undefined && <span class="hint">{props.hint}</span>}
      </span>
      <input
        type="checkbox"
        role="switch"
        checked={pending ?? props.checked}
        aria-busy={pending !== null ? 'true' : undefined}
        disabled={props.disabled}
        onChange={(e) => change((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="switch" aria-hidden="true" />
    </label>
  );
}

export function AddressLine({ label, value, link }: { label: string; value: string | null | undefined; link?: boolean }) {
  const store = useStoreObject();
  return (
    <div class="address">
      <span class="small-label">{label}</span>
      {value ? (
        <div class="address-row">
          <code class="selectable">{value}</code>
          <button
            class="small"
            onClick={() =>
              store.api.copyText(value).then(
                () => store.notify('Copied'),
                (e) => store.notify(errorText(e), 'err'),
              )
            }
          >
            Copy
          </button>
          {link && (
            <button class="small" onClick={() => store.run(() => store.api.openUrl(value))}>
              Open
            </button>
          )}
        </div>
      ) : (
        <div class="address-row">–</div>
      )}
    </div>
  );
}

export function Field(props: { label: string; hint?: ComponentChildren; children: ComponentChildren }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint !== undefined && <span class="hint">{props.hint}</span>}
    </label>
  );
}

const typedNumber = (text: string) => {
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
};

/**
 * A number input that shows what was typed. An emptied field stays empty;
 * it reports 0, below the floor of every number these forms edit, so that
 * saving it brings the program's settings validation with the field's
 * range, never a default nobody chose. A value from elsewhere (Revert, a
 * new snapshot of a clean form) replaces the text.
 */
export function NumberInput(props: { value: number; min?: number; max?: number; step?: number; onInput: (n: number) => void }) {
  const [typed, setTyped] = useState<string | null>(null);
  const text = typed !== null && typedNumber(typed) === props.value ? typed : String(props.value);
  return (
    <input
      type="number"
      value={text}
      min={props.min}
      max={props.max}
      step={props.step}
      onInput={(e) => {
        const t = (e.currentTarget as HTMLInputElement).value;
        setTyped(t);
        props.onInput(typedNumber(t));
      }}
    />
  );
}

export function List({ rows }: { rows: [ComponentChildren, ComponentChildren][] }) {
  return (
    <dl class="kv">
      {rows.map(([k, v], i) => (
        <div class="kv-row" key={i}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function SaveRevert(props: { dirty: boolean; busy?: boolean; onSave: () => void; onRevert: () => void; saveLabel?: string }) {
  const off = !props.dirty || !!props.busy;
  return (
    <div class="buttons">
      <button class="primary" disabled={off} onClick={props.onSave}>
        {props.saveLabel ?? 'Save'}
      </button>
      <button disabled={off} onClick={props.onRevert}>
        Revert
      </button>
    </div>
  );
}

export function useBusy(): [boolean, <T>(p: Promise<T>) => Promise<T>] {
  const [busy, setBusy] = useState(false);
  return [
    busy,
    async (p) => {
      setBusy(true);
      try {
        return await p;
      } finally {
        setBusy(false);
      }
    },
  ];
}
