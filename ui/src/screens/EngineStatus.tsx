import { engineIndicator, indicatorLabels, popoverRows, type RuntimeStatus } from '../main/runtime';

// The engine indicator at the toolbar's end. Its details show while the
// pointer is over it, while it has the focus, or while it is opened.
export function EngineStatus({ status, statusFailed }: { status: RuntimeStatus | null; statusFailed: boolean }) {
  const indicator = engineIndicator(status, statusFailed);
  const label = indicatorLabels[indicator];
  return (
    <div className={`engine-status ${indicator}`}>
      <details>
        <summary aria-label={`推理服务${label}，悬停或展开查看详情`}>
          <span className="status-dot" aria-hidden="true" />
          <span className="status-label">{label}</span>
          {indicator === 'loading' ? (
            <span className="loading-track" role="progressbar" aria-label="模型正在加载">
              <span className="loading-fill" />
            </span>
          ) : null}
        </summary>
      </details>
      <div className="engine-popover" role="status">
        {popoverRows(status).map((row) => (
          <div key={row.label} className="popover-row">
            <span className="popover-label">{row.label}</span>
            <span className="popover-value" title={row.value}>
              {row.value}
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}
