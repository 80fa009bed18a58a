import { incompatibleText } from '../texts';

// Shown while compatibility is being determined and, for good, on a machine
// that cannot run the product.
export function LockScreen({ state }: { state: string }) {
  return (
    <main className="compatibility-lock" aria-busy={state === 'checking'}>
      {state === 'incompatible' ? <h1>{incompatibleText}</h1> : null}
    </main>
  );
}
