import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './components/App';
import { queueStore } from './store/queue';
import { prefersDark, setDarkTheme } from './theme';
import './styles.css';

// The kept theme from the first frame, before the page renders.
const kept = queueStore.getState().theme;
if (kept === 'dark' || (kept === null && prefersDark())) setDarkTheme(true);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
