// The game editor (desktop only): thumbnail, logo, banner, media, builds,
// achievements, add-ons of a live game, and the game's info or live settings,
// one section each, with the submission for review.
import { useState, type ReactNode } from "react";
import { Link, useParams } from "react-router-dom";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { formatPrice } from "../../../shared/lib/format";
import { ErrorText, Spinner } from "../../../shared/components/ui";
import { GameForm } from "../components/gameForm";
import { GAME_STATUS } from "../components/common";
import { EditorGame } from "../components/editor/common";
import { ImageSlot, MediaGallery } from "../components/editor/media";
import { BuildBlock } from "../components/editor/builds";
import { Achievements } from "../components/editor/achievements";
import { AddOns } from "../components/editor/addOns";
import { LiveSettings } from "../components/editor/LiveSettings";

const Section = ({ id, title, children }: { id: string; title: string; children: ReactNode }) => (
  <section id={id} className="card col"><h2 style={{ margin: 0, fontSize: "1.17em" }}>{title}</h2>{children}</section>
);

export function GameEditorPage() {
  const { gameId = "" } = useParams();
  const client = useBackend();
  const g = useQuery("games.getGame", { gameId }, EditorGame);
  const [submitting, setSubmitting] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  if (g === undefined) return <Spinner />;
  if (!g) return <div className="col center"><strong>Game not found</strong><p>This game doesn't exist or you don't have access.</p><Link to="/developer/games">← Back to games</Link></div>;
  const c = g.completeness;
  const editable = g.status === "draft" || g.status === "rejected";
  const live = g.status === "approved";
  const pls = (["windows", "macos", "android", "ios"] as const).filter((k) => g.platforms?.[k]);
  const reqs: [string, boolean | null][] = [["Thumbnail", !!c?.hasThumbnail]];
  const plLabel = { windows: "Windows build", macos: "macOS build", android: "Android", ios: "iOS link" } as const;
  const plHas = { windows: c?.hasWindowsBuild, macos: c?.hasMacosBuild, android: c?.hasAndroidDelivery, ios: c?.hasIosDelivery } as const;
  if (!pls.length) reqs.push(["Platform", false]);
  for (const p of pls) reqs.push([plLabel[p], c?.buildsRequired === false ? null : !!plHas[p]]);
  const submit = async () => {
    setSubmitting(true);
    setErr(null);
    try {
      await client.mutation("games.submitForReview", { gameId });
    } catch (e) {
      setErr(failureText(e, "Submission failed"));
    } finally {
      setSubmitting(false);
    }
  };
  const sections: [string, string, boolean][] = [
    ["thumb", "Thumbnail", !!g.thumbnailUrl], ["logo", "Logo", !!g.logoUrl], ["banner", "Banner", !!g.bannerImageUrl], ["media", "Media", !!g.media?.length],
    ["builds", "Build & Download", !!g.builds?.length], ["ach", "Achievements", true], ...(live ? [["dlc", "Add-ons (DLC)", true] as [string, string, boolean]] : []), ["info", "Game info", true],
  ];
  return (
    <div className="row" style={{ alignItems: "flex-start", flexWrap: "nowrap" }} data-testid="game-editor">
      <aside className="col" style={{ width: 200, position: "sticky", top: 80 }}>
        {sections.map(([id, t, set]) => <a key={id} href={`#${id}`} className="row">{t} <small className={set ? "tone-success" : "muted"}>{set ? "Set" : "Required"}</small></a>)}
      </aside>
      <div className="col" style={{ flex: 1 }}>
        <div className="row">
          <h1 style={{ margin: 0 }}>{g.title}</h1>
          <span className="badge">{GAME_STATUS[g.status] ?? g.status}</span>
          {g.earlyAccess && <span className="badge">Early Access</span>}
          <span>{formatPrice(g.price ?? 0)}</span>
          {g.releaseDate && <span className="muted">{g.releaseDate}</span>}
          {editable && <button className="primary" disabled={!c?.coreComplete || submitting} onClick={() => void submit()}>{submitting ? "Submitting…" : "Submit for review"}</button>}
        </div>
        {err && <ErrorText>{err}</ErrorText>}
        {g.status === "rejected" && <div className="error-box"><strong>Rejected by reviewer</strong><p style={{ whiteSpace: "pre-wrap" }}>{g.rejectionReason}</p></div>}
        <div className="card col">
          <strong>Submission requirements</strong>
          {reqs.map(([l, ok]) => <span key={l}>{ok === null ? "—" : ok ? "✓" : "○"} {l}</span>)}
          {c?.buildsRequired === false && <small className="muted">Upcoming title — builds aren't required until you mark it as released.</small>}
        </div>
        <Section id="thumb" title="Thumbnail"><ImageSlot game={g} field="thumbnail" hint="Recommended 360×480" /></Section>
        <Section id="logo" title="Logo"><ImageSlot game={g} field="logo" /></Section>
        <Section id="banner" title="Banner"><ImageSlot game={g} field="banner" hint="Recommended 854×480" /></Section>
        <Section id="media" title="Media"><MediaGallery game={g} /></Section>
        <Section id="builds" title="Build & Download">
          {pls.filter((p) => p !== "ios").map((p) => <BuildBlock key={p} game={g} platform={p} />)}
        </Section>
        <Section id="ach" title="Achievements"><Achievements gameId={gameId} /></Section>
        {live && <Section id="dlc" title="Add-ons (DLC)"><AddOns game={g} /></Section>}
        <Section id="info" title={live ? "Live Settings" : "Game info"}>
          {editable ? <GameForm game={g} onSaved={() => {}} onCancel={() => {}} /> : live ? <LiveSettings game={g} /> : <p>This game is currently {(GAME_STATUS[g.status] ?? g.status).toLowerCase()} and cannot be edited at this time.</p>}
        </Section>
      </div>
    </div>
  );
}
