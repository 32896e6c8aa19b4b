import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './components/App';
import { prefersDark, setDarkTheme } from './theme';
import './styles.css';

if (prefersDark()) setDarkTheme(true);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
