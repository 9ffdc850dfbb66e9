// The broadcast landing page with its waitlist form.
import { useState } from "react";
import { toast } from "sonner";
import { WAITLIST_EMAIL } from "../../../shared/lib/rules";

const TICKER = ["On-chain tipping", "Creator NFTs", "Low-latency streams", "Token-gated rooms", "Clips as collectibles", "Wallet sign-in"];

export function BroadcastPage() {
  const [email, setEmail] = useState("");
  const [paused, setPaused] = useState(false);
  const scroll = (id: string) => document.getElementById(id)?.scrollIntoView({ behavior: "smooth" });
  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    if (!WAITLIST_EMAIL.test(email)) return void toast.error("Enter a valid email to join the waitlist.");
    toast.success("You're on the list! We'll ping you the moment Broadcast goes live.");
    setEmail("");
  };
  return (
    <div className="col" data-testid="broadcast-page">
      <section className="hero col" style={{ alignItems: "flex-start" }}>
        <h1>Broadcast</h1>
        <p>Stream your play, get paid on-chain, and own your audience.</p>
        <div className="row"><button className="primary" onClick={() => scroll("waitlist")}>Join the waitlist</button><button onClick={() => scroll("media-chain")}>How it works</button></div>
      </section>
      <div className="ticker row" onMouseEnter={() => setPaused(true)} onMouseLeave={() => setPaused(false)} style={{ overflow: "hidden", whiteSpace: "nowrap", animationPlayState: paused ? "paused" : "running" }}>
        {TICKER.map((t) => <span key={t} className="chip">{t}</span>)}
      </div>
      <section className="col"><h2>Broadcasting, reimagined for Web3</h2>
        <div className="grid"><div className="card">Own your audience</div><div className="card">Paid in tokens, instantly</div><div className="card">Moments become collectibles</div></div>
      </section>
      <section className="col" id="media-chain"><h2>Live in three steps</h2><p>From wallet to livestream in under a minute.</p>
        <div className="grid"><div className="card">1. Connect your wallet</div><div className="card">2. Pick your game</div><div className="card">3. Go live</div></div>
      </section>
      <section className="card col" id="waitlist">
        <h2>Join the waitlist</h2>
        <ul><li>Early access to streaming tools</li><li>Launch rewards for the first creators</li><li>A say in what we build next</li></ul>
        <form className="row" onSubmit={submit} noValidate>
          <input aria-label="Email" type="email" required placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} />
          <button className="primary" type="submit">Notify me</button>
        </form>
      </section>
    </div>
  );
}
