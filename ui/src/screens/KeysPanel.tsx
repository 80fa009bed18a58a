import { isUsableKey, type ApiKeySummary } from '../main/keys';

interface KeysPanelProps {
  keys: readonly ApiKeySummary[];
  keyName: string;
  generating: boolean;
  onKeyNameChange: (name: string) => void;
  onGenerate: () => void;
  onCopy: (key: ApiKeySummary) => void;
  onToggle: (key: ApiKeySummary) => void;
  onDelete: (key: ApiKeySummary) => void;
}

export const maxKeyNameLength = 256;

export function KeysPanel(props: KeysPanelProps) {
  const { keys, keyName, generating } = props;
  return (
    <section className="keys-panel" aria-label="API Key 管理">
      <form
        className="key-create"
        onSubmit={(event) => {
          event.preventDefault();
          if (!generating) props.onGenerate();
        }}
      >
        <input
          className="key-name"
          aria-label="密钥名称"
          placeholder="密钥名称"
          maxLength={maxKeyNameLength}
          value={keyName}
          onChange={(event) => props.onKeyNameChange(event.target.value)}
        />
        <button type="submit" className="key-generate" disabled={generating}>
          {generating ? '正在生成…' : '生成密钥'}
        </button>
      </form>
      <div className="key-list">
        <div className="key-list-heading">
          <h2>已创建的 Key</h2>
          <span className="key-count">{keys.length} 个</span>
        </div>
        {keys.length === 0 ? (
          <p className="key-empty">还没有 API Key</p>
        ) : (
          <ul className="key-rows">
            {keys.map((key) => {
              const usable = isUsableKey(key);
              return (
                <li key={key.id} className="key-row">
                  <div className="key-info">
                    <span className="key-label">{key.label}</span>
                    <span className="key-state">{usable ? '已启用' : '已停用'}</span>
                  </div>
                  <div className="key-actions">
                    {usable ? (
                      <button type="button" className="key-action copy" onClick={() => props.onCopy(key)}>
                        复制密钥
                      </button>
                    ) : null}
                    {key.revokedAt === null ? (
                      <button type="button" className="key-action" onClick={() => props.onToggle(key)}>
                        {key.enabled ? '停用' : '启用'}
                      </button>
                    ) : null}
                    <button type="button" className="key-action" onClick={() => props.onDelete(key)}>
                      删除
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </section>
  );
}
