import type { Dispatch, SetStateAction } from 'react';
import type { Attachment } from '../chat/attachments';
import type { ChatMessage } from '../chat/request';
import { firstKeyLabel, type ConfigurationSnapshot } from './keys';
import type { RuntimeStatus } from './runtime';

export type MainTab = 'keys' | 'chat';

// Everything the main screen shows. It is held by App, in memory only, so it
// survives tab switches and the screen being hidden and shown again; it is
// lost when the page reloads.
export interface MainState {
  runtime: RuntimeStatus | null;
  statusFailed: boolean;
  configuration: ConfigurationSnapshot | null;
  gatewayStarted: boolean;
  tab: MainTab;
  keyName: string;
  generating: boolean;
  message: string | null;
  transcript: ChatMessage[];
  input: string;
  pending: Attachment[];
  sending: boolean;
}

export const initialMainState: MainState = {
  runtime: null,
  statusFailed: false,
  configuration: null,
  gatewayStarted: false,
  tab: 'keys',
  keyName: firstKeyLabel,
  generating: false,
  message: null,
  transcript: [],
  input: '',
  pending: [],
  sending: false,
};

export type SetMainState = Dispatch<SetStateAction<MainState>>;
