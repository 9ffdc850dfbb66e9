// Pages and dialogs without backend data: exchanges, the wallet extension,
// contact, the broadcast landing page with its waitlist form, and the
// Privacy, Terms and Contact dialogs.
import { useState } from "react";
import { motion } from "motion/react";
import { toast } from "sonner";
import { config } from "../../../shared/config";
import { isDesktop } from "../../../shared/native/bridge";
import { WAITLIST_EMAIL } from "../../../shared/lib/rules";
import { useExtensionDetected } from "../../wallet/wallet";
import { Modal } from "../../../shared/components/ui";

export const EXCHANGES = [
  { id: 1, name: "Bitget", url: "https://www.bitget.com/spot/ORMIXUSDT", imageUrl: "/assets/exchanges/bitget.svg" },
  { id: 2, name: "MEXC", url: "https://www.mexc.com/exchange/ORMIX_USDT", imageUrl: "/assets/exchanges/mexc.svg" },
  { id: 3, name: "Gate.io", url: "https://www.gate.io/trade/ORMIX_USDT", imageUrl: "/assets/exchanges/gate.svg" },
  { id: 4, name: "BingX", url: "https://bingx.com/en/spot/ORMIXUSDT", imageUrl: "/assets/exchanges/bingx.svg" },
  { id: 5, name: "LBank", url: "https://www.lbank.com/trade/ormix_usdt", imageUrl: "/assets/exchanges/lbank.svg" },
  { id: 6, name: "Uniswap", url: "https://app.uniswap.org/swap?outputCurrency=ORMIX", imageUrl: "/assets/exchanges/uniswap.svg" },
];

const openNew = (url: string) => window.open(url, "_blank", "noopener,noreferrer");

export function ExchangePage() {
  return (
    <div className="col" data-testid="exchange-page">
      <h1>Ormix on <em>Exchange</em></h1>
      <p>Purchase ORMIX tokens on your preferred exchange and join the ecosystem powering the ORMIX World platform.</p>
      <div className="grid">
        {EXCHANGES.map((e, i) => (
          <motion.button key={e.id} className="card col center" initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: i * 0.07 }} onClick={() => openNew(e.url)}>
            <img src={e.imageUrl} alt="" width={48} height={48} />
            <strong>{e.name || "Unknown Exchange"}</strong>
          </motion.button>
        ))}
      </div>
    </div>
  );
}

export function ExtensionPage() {
  const ext = useExtensionDetected();
  if (isDesktop())
    return (
      <div className="card col" data-testid="extension-page">
        <h1>Browser Only</h1>
        <p>The Ormix Wallet Extension is a browser extension for Chrome. It cannot be used in the launcher; install it from the extension store in your browser.</p>
      </div>
    );
  return (
    <div className="col" data-testid="extension-page">
      <h1>Ormix Wallet <em>Extension</em></h1>
      <p>The official browser extension for the Ormix ecosystem. Manage your assets, trade NFTs, and connect to games — all from your browser.</p>
      {ext ? (
        <div className="card col"><strong>Ormix Wallet is installed and ready to use.</strong><small>v : {config.walletExtensionId}</small></div>
      ) : (
        <div className="col">
          <a className="badge" href={config.walletExtensionUrl + config.walletExtensionId} target="_blank" rel="noopener noreferrer">Install Ormix Wallet Extension</a>
          <small className="muted">Available for Chrome and Chromium-based browsers</small>
        </div>
      )}
      <div className="grid">
        <div className="card col"><strong>Instant Transactions</strong><small>Send tokens and sign purchases in seconds.</small></div>
        <div className="card col"><strong>Secure &amp; Non-Custodial</strong><small>Your keys stay in your browser, encrypted.</small></div>
        <div className="card col"><strong>Game Integration</strong><small>Use your NFTs and tokens inside partner games.</small></div>
      </div>
    </div>
  );
}

export function ContactPage() {
  return (
    <div className="card col" data-testid="contact-page">
      <h1>Contact Us</h1>
      <p>We're working on a full contact form. In the meantime, reach out to us directly.</p>
      <a href={`mailto:${config.supportEmail}`}>{config.supportEmail}</a>
    </div>
  );
}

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

const Frame = ({ title, path }: { title: string; path: string }) => (
  <Modal label={title}>
    <iframe title={title} src={`${config.authSiteUrl}${path}`} style={{ width: "100%", height: "70vh", border: 0 }} />
  </Modal>
);
export const PrivacyDialog = () => <Frame title="Privacy Policy" path="/en/privacy" />;
export const TermsDialog = () => <Frame title="Terms of Service" path="/en/term" />;
export const ContactDialog = () => <Modal label="Contact">contact</Modal>;
