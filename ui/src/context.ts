import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import type { Store, StoreState } from './store';

export const StoreContext = createContext<Store | null>(null);

export function useStoreObject(): Store {
  const store = useContext(StoreContext);
  if (!store) throw new Error('no store');
  return store;
}

/**
 * One member of the store's state; the component re-renders only when that
 * member changes, so a stream of log lines does not redraw every page.
 */
export function useStoreValue<K extends keyof StoreState>(key: K): StoreState[K] {
  const store = useStoreObject();
  const [value, setValue] = useState(() => store.getState()[key]);
  useEffect(() => {
    setValue(() => store.getState()[key]);
    return store.subscribe(() => setValue(() => store.getState()[key]));
  }, [store, key]);
  return value;
}
