// The developer sign-up page: what the developer area offers and the request
// button.
import { useModalStore } from "../../../shared/stores/modal";

export function DeveloperSignUpPage() {
  const open = useModalStore((s) => s.open);
  const cta = <button className="primary" onClick={() => open("DeveloperRequest")}>Sign up Today</button>;
  return (
    <div className="col" data-testid="developer-signup">
      <section className="hero col" style={{ alignItems: "flex-start" }}><h1>Publish your game to players everywhere</h1>{cta}</section>
      <section className="card col">
        <h2>Revenue that stays with you</h2>
        <p>Keep 100% of the first $10M net revenue per product per year. After that, the split is 95% / 5%.</p>
      </section>
      <section className="col">
        <h2>Built for developers</h2>
        <div className="grid">{["Desktop launcher distribution", "Delta patches with the build tool", "On-chain payments and NFTs", "Official game communities"].map((t) => <div key={t} className="card">{t}</div>)}</div>
      </section>
      <section className="card col"><h2>Ready to reach the world?</h2>{cta}</section>
    </div>
  );
}
