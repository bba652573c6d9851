import { render } from 'preact';
import { makeApi } from './api';
import { App } from './App';
import { StoreContext } from './context';
import { Store } from './store';
import { detectTransport } from './transport';
import './styles.css';

const transport = detectTransport();
const store = new Store(makeApi(transport), transport);

render(
  <StoreContext.Provider value={store}>
    <App />
  </StoreContext.Provider>,
  document.getElementById('app')!,
);
