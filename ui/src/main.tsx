import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { StartupErrorBoundary } from './StartupErrorBoundary';
import './styles.css';

const rootElement = document.getElementById('root');
if (rootElement === null) throw new Error('Application root element is missing.');

createRoot(rootElement).render(
  <StrictMode>
    <StartupErrorBoundary>
      <App />
    </StartupErrorBoundary>
  </StrictMode>,
);
