import { errorText, type Commands } from '../bridge';
import { useMainActivities } from '../main/activities';
import { hasLabel, nextKeyLabel, readConfigurationSnapshot, type ApiKeySummary } from '../main/keys';
import type { MainState, MainTab, SetMainState } from '../main/state';
import { productName } from '../texts';
import { ChatPanel } from './ChatPanel';
import { EngineStatus } from './EngineStatus';
import { KeysPanel } from './KeysPanel';

interface MainScreenProps {
  commands: Commands;
  state: MainState;
  setState: SetMainState;
}

const duplicateLabelText = '密钥名称已存在，请使用其他名称';

const tabs: { id: MainTab; label: string }[] = [
  { id: 'keys', label: 'API Key' },
  { id: 'chat', label: '模型聊天' },
];

function unexpectedAnswer(): never {
  throw new Error('the host answered something that is not a configuration');
}

export function MainScreen({ commands, state, setState }: MainScreenProps) {
  const applySnapshot = useMainActivities(commands, state, setState);
  const keys = state.configuration?.apiKeys ?? [];
  const showMessage = (message: string | null) => setState((s) => ({ ...s, message }));

  const generate = async () => {
    const label = state.keyName.trim() || nextKeyLabel(keys);
    setState((s) => ({ ...s, generating: true, message: null }));
    try {
      if (hasLabel(keys, label)) {
        showMessage(duplicateLabelText);
        return;
      }
      const snapshot = readConfigurationSnapshot(await commands.generateLocalApiKey(label)) ?? unexpectedAnswer();
      applySnapshot(snapshot);
      setState((s) => ({ ...s, keyName: nextKeyLabel(snapshot.apiKeys), message: '密钥已生成' }));
    } catch (reason) {
      showMessage(errorText(reason).includes('密钥名称已存在') ? duplicateLabelText : '生成失败');
    } finally {
      setState((s) => ({ ...s, generating: false }));
    }
  };

  // A key command answering a snapshot: stored on success, a message on failure.
  const changeKeys = (call: () => Promise<unknown>, failure: string) => {
    showMessage(null);
    call()
      .then((value) => applySnapshot(readConfigurationSnapshot(value) ?? unexpectedAnswer()))
      .catch(() => showMessage(failure));
  };

  const copy = (key: ApiKeySummary) => {
    showMessage(null);
    commands.copyLocalApiKeyBundle(key.id).then(
      () => showMessage('密钥配置已复制'),
      () => showMessage('复制失败'),
    );
  };

  const chat = state.tab === 'chat';
  return (
    <main className="main-screen" aria-label={productName}>
      <header className="main-toolbar">
        <div className="tab-list" role="tablist" aria-label="功能标签">
          {tabs.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              className="tab"
              aria-selected={state.tab === tab.id}
              onClick={() => setState((s) => ({ ...s, tab: tab.id }))}
            >
              {tab.label}
            </button>
          ))}
        </div>
        <EngineStatus status={state.runtime} statusFailed={state.statusFailed} />
      </header>
      <div className={chat ? 'main-card chat' : 'main-card'}>
        {chat ? (
          <ChatPanel state={state} setState={setState} />
        ) : (
          <KeysPanel
            keys={keys}
            keyName={state.keyName}
            generating={state.generating}
            onKeyNameChange={(keyName) => setState((s) => ({ ...s, keyName }))}
            onGenerate={() => void generate()}
            onCopy={copy}
            onToggle={(key) => changeKeys(() => commands.setLocalApiKeyEnabled(key.id, !key.enabled), '操作失败')}
            onDelete={(key) => changeKeys(() => commands.deleteLocalApiKey(key.id), '删除失败')}
          />
        )}
      </div>
      <p className="message-line">{state.message ?? ''}</p>
    </main>
  );
}
