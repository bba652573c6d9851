// Form copies: a page form edits a draft of part of the settings. Snapshots
// arriving while the user types move the base copy only, never the draft.
import { useReducer, useState } from 'preact/hooks';
import { useStoreObject } from './context';
import { deepCopy } from './store';
import type { Settings } from './types';

export class FormCopy<T> {
  private base: T;
  private baseText: string;
  draft: T;

  constructor(value: T) {
    this.base = deepCopy(value);
    this.baseText = JSON.stringify(value);
    this.draft = deepCopy(value);
  }

  get dirty(): boolean {
    return JSON.stringify(this.draft) !== this.baseText;
  }

  /** Follows the selected value of a new snapshot. */
  sync(value: T) {
    const text = JSON.stringify(value);
    if (text === this.baseText) return;
    if (!this.dirty) this.draft = deepCopy(value);
    this.base = deepCopy(value);
    this.baseText = text;
  }

  reset() {
    this.draft = deepCopy(this.base);
  }

  /** After a save: the value as stored (the program may have normalised it) becomes both copies. */
  accept(value: T) {
    this.base = deepCopy(value);
    this.baseText = JSON.stringify(value);
    this.draft = deepCopy(value);
  }
}

export interface FormHandle<T> {
  draft: T;
  dirty: boolean;
  set(patch: Partial<T>): void;
  reset(): void;
  accept(value: T): void;
}

/**
 * The form copy named `name` (one name per form of the interface). It is kept
 * in the store, so leaving the page and coming back finds the draft as the
 * user left it; meanwhile snapshots moved its base copy on.
 */
export function useFormCopy<T>(name: string, selected: T): FormHandle<T> {
  const store = useStoreObject();
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const kept = store.forms.get(name) as FormCopy<T> | undefined;
  const form = kept ?? new FormCopy(selected);
  if (!kept) store.forms.set(name, form);
  form.sync(selected);
  return {
    draft: form.draft,
    dirty: form.dirty,
    set(patch) {
      form.draft = (typeof form.draft === 'object' && form.draft !== null
        ? { ...form.draft, ...patch }
        : patch) as T;
      rerender(0);
    },
    reset() {
      form.reset();
      rerender(0);
    },
    accept(value) {
      form.accept(value);
      rerender(0);
    },
  };
}

export function pick<T extends object, K extends keyof T>(value: T, keys: readonly K[]): Pick<T, K> {
  const out = {} as Pick<T, K>;
  for (const k of keys) out[k] = value[k];
  return out;
}

/**
 * Saving a form copy: `merge` puts the draft into the settings, saved with
 * `message`; once saved, the form shows the values as the program stored
 * them (`stored` reads them from the reply), clean again.
 */
export function useFormSave<T>(
  form: FormHandle<T>,
  merge: (settings: Settings, draft: T) => void,
  stored: (settings: Settings) => T,
  message: string,
): { saving: boolean; save: () => Promise<void> } {
  const store = useStoreObject();
  const [saving, setSaving] = useState(false);
  return {
    saving,
    async save() {
      setSaving(true);
      const draft = form.draft;
      if ((await store.save((s) => merge(s, draft), message)) && store.snap) form.accept(stored(store.snap.settings));
      setSaving(false);
    },
  };
}
