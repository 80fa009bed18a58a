import { describeSetupCard, type SetupAction } from '../setup/card';
import type { SetupStatus } from '../setup/status';

interface SetupScreenProps {
  status: SetupStatus | null;
  onAction: (action: SetupAction) => void;
}

export function SetupScreen({ status, onAction }: SetupScreenProps) {
  const view = describeSetupCard(status);
  const progress = view.progress;
  return (
    <main className="setup-screen" aria-busy={view.busy}>
      <section className="setup-card" aria-live="polite">
        <p className="setup-message">{view.message}</p>
        <div
          className={progress ? 'progress-track' : 'progress-track indeterminate'}
          role="progressbar"
          aria-label={view.progressLabel}
          {...(progress
            ? { 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': progress.valueNow }
            : {})}
        >
          <div
            className="progress-fill"
            style={progress ? { width: `${progress.percent}%` } : undefined}
          />
        </div>
        {view.metrics ? (
          <div className="setup-metrics">
            <span>{view.metrics.bytes}</span>
            <span>{view.metrics.rate}</span>
            <span>{view.metrics.remaining}</span>
          </div>
        ) : null}
        {view.buttons.length > 0 ? (
          <div className="setup-actions">
            {view.buttons.map((button) => (
              <button
                key={button.action}
                type="button"
                className={button.primary ? 'setup-button primary' : 'setup-button'}
                onClick={() => onAction(button.action)}
              >
                {button.label}
              </button>
            ))}
          </div>
        ) : null}
      </section>
    </main>
  );
}
