// A game's overview: the age gate, the media viewer, the description and the
// requirements.
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useListQuery } from "../../../shared/backend/react";
import { id } from "../../../shared/backend/answers";
import { useAuthStore } from "../../auth/store";
import { ageInYears, daysInMonth, ratingClass } from "../../../shared/lib/format";
import { readDob, writeText } from "../../../shared/lib/storage";
import { DlcRow } from "../components/GameAction";
import { type GameDetail, type Req, useGame } from "../components/gamePage";

const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

function AgeGate({ children, rating }: { children: React.ReactNode; rating?: string }) {
  const [dob, setDob] = useState(readDob());
  const [y, setY] = useState<number | "">("");
  const [m, setM] = useState<number | "">("");
  const [d, setD] = useState<number | "">("");
  if (ratingClass(rating) !== "18") return <>{children}</>;
  if (dob) {
    if (ageInYears(dob) >= 18) return <>{children}</>;
    return (
      <div className="card col center">
        <h2>You cannot view this content</h2>
        <p>This title is restricted to viewers aged 18 and over.</p>
        <Link to="/browse" className="badge">Back to Store</Link>
      </div>
    );
  }
  const year = new Date().getFullYear();
  const days = y && m ? daysInMonth(y, m) : 31;
  return (
    <div className="card col center">
      <h2>Enter your date of birth to continue</h2>
      <p>This title is rated 18+. We ask once and remember your answer.</p>
      <div className="row">
        <select aria-label="Year" value={y} onChange={(e) => setY(Number(e.target.value))}><option value="">Year</option>{Array.from({ length: 100 }, (_, i) => year - i).map((v) => <option key={v} value={v}>{v}</option>)}</select>
        <select aria-label="Month" value={m} onChange={(e) => setM(Number(e.target.value))}><option value="">Month</option>{MONTHS.map((n, i) => <option key={n} value={i + 1}>{n}</option>)}</select>
        <select aria-label="Day" value={d} onChange={(e) => setD(Number(e.target.value))}><option value="">Day</option>{Array.from({ length: days }, (_, i) => i + 1).map((v) => <option key={v} value={v}>{v}</option>)}</select>
      </div>
      <div className="row">
        <button
          className="primary"
          disabled={!y || !m || !d}
          onClick={() => {
            const v = { year: y as number, month: m as number, day: Math.min(d as number, daysInMonth(y as number, m as number)) };
            writeText("ormix:dob", JSON.stringify(v));
            setDob(v);
          }}
        >
          Continue
        </button>
        <Link to="/browse" className="badge">Back to Store</Link>
      </div>
    </div>
  );
}

function MediaViewer({ media }: { media: GameDetail["media"] }) {
  const items = [...media].sort((a, b) => a.order - b.order);
  const [i, setI] = useState(0);
  const drag = useRef<{ x: number; t: number } | null>(null);
  const strip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    (strip.current?.children[i] as HTMLElement | undefined)?.scrollIntoView?.({ inline: "center", block: "nearest" });
  }, [i]);
  if (items.length === 0) return <p className="muted">No media available.</p>;
  const cur = items[i % items.length];
  const go = (d: number) => setI((v) => (v + d + items.length) % items.length);
  return (
    <div className="col">
      <div
        style={{ position: "relative" }}
        onPointerDown={(e) => (drag.current = { x: e.clientX, t: performance.now() })}
        onPointerUp={(e) => {
          const dd = drag.current;
          drag.current = null;
          if (!dd) return;
          const dx = e.clientX - dd.x;
          if (Math.abs(dx) > 80 || (Math.abs(dx) / Math.max(0.001, (performance.now() - dd.t) / 1000) > 500 && Math.abs(dx) > 5)) go(dx < 0 ? 1 : -1);
        }}
      >
        {cur.kind === "video" ? <video className="banner" src={assetUrl(cur.storageKey)} muted loop controls autoPlay /> : <img className="banner" src={assetUrl(cur.storageKey)} alt="" />}
        <button aria-label="Previous" style={{ position: "absolute", left: 8, top: "45%" }} onClick={() => go(-1)}>‹</button>
        <button aria-label="Next" style={{ position: "absolute", right: 8, top: "45%" }} onClick={() => go(1)}>›</button>
      </div>
      <div className="carousel" ref={strip} style={{ overflowX: "auto" }}>
        {/* Each thumbnail a button: Tab reaches it, Enter or Space shows its item. */}
        {items.map((m, k) => (
          <button key={m._id} type="button" className="ghost" aria-label={`Show item ${k + 1} of ${items.length}`} aria-current={k === i ? "true" : undefined} onClick={() => setI(k)} style={{ padding: 0 }}>
            <img src={assetUrl(m.storageKey)} width={96} height={54} style={{ opacity: k === i ? 1 : 0.5, objectFit: "cover", borderRadius: 6, display: "block" }} alt="" />
          </button>
        ))}
      </div>
    </div>
  );
}

function Requirements({ game }: { game: GameDetail }) {
  const reqs = game.systemRequirements ?? {};
  const keys = (["windows", "macos", "android", "ios"] as const).filter((k) => reqs[k]);
  const [tab, setTab] = useState(keys[0]);
  const langs = game.languages;
  if (!keys.length && !langs?.audio.length && !langs?.text.length && !game.copyright) return null;
  const r = tab ? reqs[tab] : undefined;
  const rows: [keyof Req, string][] = [["os", "OS"], ["processor", "Processor"], ["memory", "Memory"], ["graphics", "Graphics"], ["storage", "Storage"], ["additionalNotes", "Additional Notes"]];
  const names = { windows: "Windows", macos: "macOS", android: "Android", ios: "iOS" };
  return (
    <section className="section">
      <small className="muted">Before you play</small>
      <h2>System Requirements</h2>
      <div className="row">{keys.map((k) => <button key={k} className={k === tab ? "primary" : ""} onClick={() => setTab(k)}>{names[k]}</button>)}</div>
      {r && (
        <table>
          <thead><tr><th>Component</th><th>Minimum</th>{r.recommended && <th>Recommended</th>}</tr></thead>
          <tbody>
            {rows.filter(([k]) => r.minimum?.[k] || r.recommended?.[k]).map(([k, l]) => (
              <tr key={k}><td>{l}</td><td>{r.minimum?.[k] || "—"}</td>{r.recommended && <td>{r.recommended[k] || "—"}</td>}</tr>
            ))}
          </tbody>
        </table>
      )}
      {(langs?.audio.length || langs?.text.length) ? (
        <div><h3>Supported Languages</h3><p>Audio: {langs!.audio.join(", ")}</p><p>Text: {langs!.text.join(", ")}</p></div>
      ) : null}
      {game.copyright && <small className="muted">{game.copyright}</small>}
    </section>
  );
}

export function GameOverviewTab() {
  const game = useGame();
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  const unlocked = useListQuery("achievements.listUnlockedForUser", signedIn ? { gameId: game._id } : "skip", id);
  const ach = game.achievements;
  return (
    <AgeGate rating={game.contentRating}>
      <MediaViewer media={game.media} />
      {game.shortDescription && <p>{game.shortDescription}</p>}
      {(game.genres?.length || game.tags.length) ? (
        <section className="section">
          <h2>Genres &amp; Features</h2>
          <p>{game.genres?.length ? game.genres.join(" · ") : "—"}</p>
          <p className="muted">{game.tags.length ? game.tags.join(" · ") : "—"}</p>
        </section>
      ) : null}
      {game.description && <section className="section"><h2>About this game</h2><p style={{ whiteSpace: "pre-wrap" }}>{game.description}</p></section>}
      {ach.length > 0 && (
        <section className="section">
          <small className="muted">{unlocked ? `${unlocked.length}/${ach.length} unlocked` : `${ach.length} to unlock`}</small>
          <h2>Achievements</h2>
          {ach.map((a) => (
            <div key={a._id} className="row card">
              {a.thumbnailUrl && <img src={assetUrl(a.thumbnailUrl)} width={40} height={40} alt="" />}
              <strong>{a.name}</strong>
              {a.reward && <span>Reward: {a.reward}</span>}
              <small className="muted">{a.description}</small>
              {unlocked?.includes(a._id) && <span aria-label="Unlocked">✓</span>}
            </div>
          ))}
        </section>
      )}
      {game.dlc.length > 0 && (
        <section className="section">
          <small className="muted">Expand your game</small>
          <h2>DLC &amp; Add-Ons</h2>
          <div className="col">{game.dlc.map((d) => <DlcRow key={d._id} gameId={game._id} dlc={d} />)}</div>
        </section>
      )}
      <Requirements game={game} />
    </AgeGate>
  );
}
