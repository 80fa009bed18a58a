import { useCallback, useEffect, useRef } from 'react';
import { errorText, type Commands } from '../bridge';
import { startChainedPolling } from '../polling';
import { firstKeyLabel, isUsableKey, nextKeyLabel, readConfigurationSnapshot, type ConfigurationSnapshot } from './keys';
import { readRuntimeStatus } from './runtime';
import type { MainState, SetMainState } from './state';

export const runtimePollDelayMs = 1000;

// The main screen's background work, run while it is shown: the runtime
// status polling, the configuration load and the automatic start of the
// protected gateway. All of it stops when the screen goes away and results
// that arrive later are dropped. Returns applySnapshot for the key commands.
export function useMainActivities(commands: Commands, state: MainState, setState: SetMainState) {
  const mounted = useRef(false);
  const snapshotGeneration = useRef(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(
    () =>
      startChainedPolling(async (stopped) => {
        let status = null;
        try {
          status = readRuntimeStatus(await commands.localRuntimeStatus());
        } catch {
          status = null;
        }
        if (stopped()) return;
        setState((s) => ({ ...s, runtime: status, statusFailed: status === null }));
      }, runtimePollDelayMs),
    [commands, setState],
  );

  useEffect(() => {
    let active = true;
    commands.getLocalConfiguration().then(
      (value) => {
        const snapshot = readConfigurationSnapshot(value);
        if (!active || snapshot === null) return;
        setState((s) => ({
          ...s,
          configuration: snapshot,
          keyName: s.keyName === firstKeyLabel ? nextKeyLabel(snapshot.apiKeys) : s.keyName,
        }));
      },
      (reason) => {
        // The host's text is already a sentence meant for the user.
        if (active) setState((s) => ({ ...s, message: errorText(reason) }));
      },
    );
    return () => {
      active = false;
    };
  }, [commands, setState]);

  // Keyed on the facts it depends on, never on the status object, which is
  // replaced every second.
  const engineState = state.runtime?.engineState ?? null;
  const hasUsableKey = state.configuration?.apiKeys.some(isUsableKey) ?? false;
  const gatewayStarted = state.gatewayStarted;
  useEffect(() => {
    if (gatewayStarted || engineState !== 'online' || !hasUsableKey) return undefined;
    let active = true;
    commands.startAuthenticatedLocalGateway().then(
      () => {
        if (active) setState((s) => ({ ...s, gatewayStarted: true }));
      },
      // Silent; tried again at the next change of these facts.
      () => undefined,
    );
    return () => {
      active = false;
    };
  }, [commands, setState, engineState, hasUsableKey, gatewayStarted]);

  // Stores a snapshot answered by a key command and, while a usable key
  // exists, asks for the protected gateway. The start's failure is not the
  // key command's: the flag stays clear and the automatic start or the
  // gateway watchdog cover it. With no usable key left the flag is cleared;
  // the gateway itself is left alone.
  return useCallback(
    (snapshot: ConfigurationSnapshot) => {
      const generation = ++snapshotGeneration.current;
      const usable = snapshot.apiKeys.some(isUsableKey);
      setState((s) => ({ ...s, configuration: snapshot, gatewayStarted: usable && s.gatewayStarted }));
      if (!usable) return;
      commands.startAuthenticatedLocalGateway().then(
        () => {
          if (mounted.current && generation === snapshotGeneration.current) {
            setState((s) => ({ ...s, gatewayStarted: true }));
          }
        },
        () => undefined,
      );
    },
    [commands, setState],
  );
}
