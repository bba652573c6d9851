import { createContext } from 'preact';
import { useContext, useEffect, useState } from 'preact/hooks';
import type { Store, StoreState } from './store';

export const StoreContext = createContext<Store | null>(null);

export function useStoreObject(): Store {
  const store = useContext(StoreContext);
  if (!store) throw new Error('no store');
  return store;
}

/** The store's state; the component re-renders on every change. */
export function useStore(): [StoreState, Store] {
  const store = useStoreObject();
  const [state, setState] = useState(store.getState());
  useEffect(() => {
    setState(store.getState());
    return store.subscribe(() => setState(store.getState()));
  }, [store]);
  return [state, store];
}
