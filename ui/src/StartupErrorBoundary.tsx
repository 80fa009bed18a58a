import { Component, type ReactNode } from 'react';
import { productName } from './texts';

interface Props {
  children: ReactNode;
}

interface State {
  failed: boolean;
}

// Replaces the whole interface when rendering fails. There is no way back from
// it inside the page; restarting the program clears it.
export class StartupErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="main-screen">
        <section className="quick-card startup-error" role="alert">
          <p className="quick-brand">{productName}</p>
          <h1>界面未加载</h1>
          <p className="startup-error-message">请从托盘退出后重新打开客户端。</p>
        </section>
      </main>
    );
  }
}
