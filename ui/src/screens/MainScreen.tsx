import { productName } from '../texts';

// Stands in for the main screen (the API key and chat tabs) until it is built:
// it only tells that setup has finished.
export function MainScreen() {
  return (
    <main className="main-screen" aria-label={productName}>
      <section className="quick-card main-placeholder">
        <p className="quick-brand">{productName}</p>
        <h1>本地模型已就绪</h1>
        <p className="quick-note">主界面（API Key 与模型聊天）尚未接入。</p>
      </section>
    </main>
  );
}
