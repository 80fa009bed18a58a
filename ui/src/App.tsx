import { useCallback, useEffect, useRef, useState } from 'react';
import { hostCommands, type Commands } from './bridge';
import type { SetupAction } from './setup/card';
import { startSetupLoop, type AutoStartLatch } from './setup/loop';
import { readSetupStatus, type SetupStatus } from './setup/status';
import { LockScreen } from './screens/LockScreen';
import { MainScreen } from './screens/MainScreen';
import { SetupScreen } from './screens/SetupScreen';
import { initialMainState, type MainState } from './main/state';

// The `state` text of a compatibility answer, or null for an answer of any
// other shape (handled like a failed call).
export function readCompatibilityState(value: unknown): string | null {
  if (typeof value !== 'object' || value === null) return null;
  const state = (value as Record<string, unknown>).state;
  return typeof state === 'string' ? state : null;
}

export function App({ commands = hostCommands }: { commands?: Commands }) {
  const [compatibility, setCompatibility] = useState('checking');
  const [setupStatus, setSetupStatus] = useState<SetupStatus | null>(null);
  const [mainState, setMainState] = useState<MainState>(initialMainState);
  const autoStart = useRef<AutoStartLatch>({ made: false });
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let active = true;
    commands.machineCompatibility().then(
      (result) => {
        if (active) setCompatibility(readCompatibilityState(result) ?? 'incompatible');
      },
      () => {
        if (active) setCompatibility('incompatible');
      },
    );
    return () => {
      active = false;
    };
  }, [commands]);

  useEffect(() => {
    if (compatibility !== 'compatible') return undefined;
    return startSetupLoop({
      status: commands.setupStatus,
      start: commands.setupStart,
      onStatus: setSetupStatus,
      autoStart: autoStart.current,
    });
  }, [compatibility, commands]);

  const runSetupAction = useCallback(
    (action: SetupAction) => {
      const call =
        action === 'pause'
          ? commands.setupPause
          : action === 'resume'
            ? commands.setupResume
            : commands.setupRetry;
      // A failed button call changes nothing; the next poll refreshes the card.
      call().then(
        (result) => {
          const status = readSetupStatus(result);
          if (status !== null && mounted.current) setSetupStatus(status);
        },
        () => undefined,
      );
    },
    [commands],
  );

  if (compatibility !== 'compatible') return <LockScreen state={compatibility} />;
  if (setupStatus?.stage === 'ready') return <MainScreen commands={commands} state={mainState} setState={setMainState} />;
  return <SetupScreen status={setupStatus} onAction={runSetupAction} />;
}
