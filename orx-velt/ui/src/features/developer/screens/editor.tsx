// The editor of one of the developer's games (desktop mode only): status and
// submission, listing fields or live settings, store images, media gallery,
// builds per platform with in-page ZIP inspection and SHA-256, achievements
// and add-ons.
import { useEffect, useState, type ReactNode } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import { assetUrl } from "../../../shared/config";
import { useBackend, useQuery } from "../../../shared/backend/react";
import { failureText } from "../../../shared/backend/client";
import { uploadThrough } from "../../../shared/backend/upload";
import { isDesktop } from "../../../shared/native/bridge";
import { formatPrice, formatSize } from "../../../shared/lib/format";
import { acceptGalleryFiles, buildRule, checkUpload, dollarsToCents, gameImageRule, keyFromName, missingBuildItems, wholeBytes } from "../../../shared/lib/rules";
import { CHECKSUM_LIMIT, installSizeOf, launchCandidates, readZipEntries, sha256Hex } from "../../../shared/lib/zip";
import { Spinner } from "../../../shared/components/ui";
import { GameForm, type GameRecord } from "../components/gameForm";
import { GAME_STATUS } from "./portal";

interface Build { _id: string; platform: string; dlcId?: string; isCurrent: boolean; version: string; distribution: { kind: "hosted" | "external" | "manifest"; downloadUrl?: string }; fileSize: number; installSize: number; launchPath?: string; manifestStats?: { fileCount: number; changedFiles: number; newBytes: number; reusedBytes: number }; _creationTime: number; sha256?: string }
interface MediaItem { _id: string; kind: "image" | "video"; storageKey: string; order: number }
export interface EditorGame extends GameRecord {
  _id: string; status: string; rejectionReason?: string; thumbnailUrl?: string; logoUrl?: string; bannerImageUrl?: string; media?: MediaItem[]; builds?: Build[];
  completeness?: { hasThumbnail: boolean; hasWindowsBuild: boolean; hasMacosBuild: boolean; hasAndroidDelivery: boolean; hasIosDelivery: boolean; buildsRequired: boolean; coreComplete: boolean };
}
const KIND_LABEL = { hosted: "hosted", external: "external link", manifest: "delta-patch (CLI)" } as const;
const DLC_STATUS: Record<string, string> = { draft: "Draft", pending_review: "Pending review", approved: "Approved", rejected: "Rejected" };

export function DesktopOnly({ children }: { children: ReactNode }) {
  const nav = useNavigate();
  if (isDesktop()) return <>{children}</>;
  return (
    <div className="card col center" data-testid="desktop-only">
      <h2>Open this page in the Ormix app</h2>
      <p>Managing a game's builds and media requires the Ormix desktop program and is not available in a browser tab.</p>
      <button onClick={() => nav(-1)}>← Go back</button>
    </div>
  );
}

const Section = ({ id, title, children }: { id: string; title: string; children: ReactNode }) => (
  <section id={id} className="card col"><h2 style={{ margin: 0, fontSize: "1.17em" }}>{title}</h2>{children}</section>
);

export function GameEditorPage() {
  const { gameId = "" } = useParams();
  const client = useBackend();
  const g = useQuery<EditorGame | null>("games.getGame", { gameId });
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
        {err && <p className="error">{err}</p>}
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

function ImageSlot({ game, field, hint }: { game: EditorGame; field: "thumbnail" | "logo" | "banner"; hint?: string }) {
  const client = useBackend();
  const [pct, setPct] = useState<number | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const current = field === "thumbnail" ? game.thumbnailUrl : field === "logo" ? game.logoUrl : game.bannerImageUrl;
  const dropPrevious = (prev: string | undefined, now?: string) => prev && prev !== now && client.mutation("storage.deleteObject", { gameId: game._id, storageKey: prev }).catch(() => {});
  const upload = async (file: File) => {
    const bad = checkUpload(file, gameImageRule);
    setErr(bad);
    if (bad) return;
    setPct(0);
    try {
      const u = field === "thumbnail"
        ? await uploadThrough(client, "storage.getThumbnailUploadUrl", { gameId: game._id }, file, setPct)
        : await uploadThrough(client, "storage.getGameImageUploadUrl", { gameId: game._id, kind: field }, file, setPct);
      const r = field === "thumbnail"
        ? await client.mutation<{ previousKey?: string }>("games.setGameThumbnail", { gameId: game._id, storageKey: u.storageKey })
        : await client.mutation<{ previousKey?: string }>("games.setGameImage", { gameId: game._id, field, storageKey: u.storageKey });
      dropPrevious(r?.previousKey, u.storageKey);
    } catch (e) {
      setErr(failureText(e, "Upload failed"));
    } finally {
      setPct(null);
    }
  };
  const remove = async () => {
    const r = field === "thumbnail" ? await client.mutation<{ previousKey?: string }>("games.removeGameThumbnail", { gameId: game._id }) : await client.mutation<{ previousKey?: string }>("games.removeGameImage", { gameId: game._id, field });
    dropPrevious(r?.previousKey);
  };
  return (
    <div className="col" onDragOver={(e) => e.preventDefault()} onDrop={(e) => (e.preventDefault(), e.dataTransfer.files[0] && void upload(e.dataTransfer.files[0]))}>
      {current && <img src={assetUrl(current)} alt="" style={{ maxHeight: 140, alignSelf: "flex-start" }} />}
      {hint && <small className="muted">{hint}</small>}
      <div className="row">
        <label className="badge" style={{ cursor: "pointer" }}>{pct != null ? `Uploading… ${pct}%` : current ? "Replace" : "Choose image"}
          <input type="file" hidden accept="image/jpeg,image/png,image/webp" aria-label={`${field} image`} onChange={(e) => (e.target.files?.[0] && void upload(e.target.files[0]), (e.target.value = ""))} />
        </label>
        {current && <button onClick={() => void remove()}>Remove</button>}
      </div>
      {err && <small className="error">{err}</small>}
    </div>
  );
}

async function mediaInfo(file: File): Promise<{ width?: number; height?: number; duration?: number }> {
  const url = URL.createObjectURL(file);
  try {
    if (file.type.startsWith("video/")) {
      const v = document.createElement("video");
      v.src = url;
      await new Promise((r, j) => ((v.onloadedmetadata = r), (v.onerror = j)));
      return { width: v.videoWidth, height: v.videoHeight, duration: Math.floor(v.duration) };
    }
    const i = new Image();
    i.src = url;
    await new Promise((r, j) => ((i.onload = r), (i.onerror = j)));
    return { width: i.naturalWidth, height: i.naturalHeight };
  } catch {
    return {};
  } finally {
    URL.revokeObjectURL(url);
  }
}

function MediaGallery({ game }: { game: EditorGame }) {
  const client = useBackend();
  const media = [...(game.media ?? [])].sort((a, b) => a.order - b.order);
  const [items, setItems] = useState<{ file: File; pct: number; err?: string }[]>([]);
  const [drag, setDrag] = useState<number | null>(null);
  const used = media.length;
  const one = async (file: File, k: number) => {
    const upd = (p: Partial<{ pct: number; err?: string }>) => setItems((s) => s.map((x, i) => (i === k ? { ...x, ...p } : x)));
    try {
      const info = await mediaInfo(file);
      const u = await uploadThrough(client, "storage.getMediaUploadUrl", { gameId: game._id }, file, (pct) => upd({ pct }));
      const video = file.type.startsWith("video/");
      await client.mutation("games.addMedia", { gameId: game._id, kind: video ? "video" : "image", role: video ? "trailer" : "screenshot", storageKey: u.storageKey, mimeType: file.type, fileSize: file.size, ...info });
      setItems((s) => s.map((x, i) => (i === k ? { ...x, pct: 100, err: undefined } : x)));
    } catch (e) {
      upd({ err: failureText(e, "Upload failed") });
    }
  };
  const add = (files: FileList | File[]) => {
    const accepted = acceptGalleryFiles(Array.from(files), used + items.filter((x) => !x.err && x.pct < 100).length);
    const base = items.length;
    setItems((s) => [...s, ...accepted.map((file) => ({ file, pct: 0 }))]);
    accepted.forEach((f, i) => void one(f, base + i));
  };
  return (
    <div className="col">
      <div className="card col center" onDragOver={(e) => e.preventDefault()} onDrop={(e) => (e.preventDefault(), add(e.dataTransfer.files))}>
        Drag &amp; drop images or videos here
        <small className="muted">{used}/20 used · Screenshots &amp; trailers for the store gallery</small>
        <label className="badge" style={{ cursor: used >= 20 ? "default" : "pointer", opacity: used >= 20 ? 0.5 : 1 }}>Choose files
          <input type="file" hidden multiple disabled={used >= 20} accept=".png,.jpg,.jpeg,.webp,.gif,.mp4,.webm,.mov" aria-label="Gallery files" onChange={(e) => (e.target.files && add(e.target.files), (e.target.value = ""))} />
        </label>
      </div>
      {items.filter((x) => x.pct < 100 || x.err).map((x, i) => (
        <div key={i} className="row">{x.file.name} <div className="progress" style={{ width: 100 }}><div style={{ width: `${x.pct}%` }} /></div>{x.err && <><span className="error">{x.err}</span><button onClick={() => void one(x.file, items.indexOf(x))}>Retry</button></>}</div>
      ))}
      <div className="row">
        {media.map((m, i) => (
          <div key={m._id} className="card col" draggable onDragStart={() => setDrag(i)} onDragOver={(e) => e.preventDefault()} onDrop={() => {
            if (drag == null || drag === i) return;
            const ids = media.map((x) => x._id);
            const [moved] = ids.splice(drag, 1);
            ids.splice(i, 0, moved);
            setDrag(null);
            void client.mutation("games.reorderMedia", { gameId: game._id, orderedIds: ids });
          }}>
            {m.kind === "video" ? <video src={assetUrl(m.storageKey)} style={{ width: 120 }} /> : <img src={assetUrl(m.storageKey)} alt="" style={{ width: 120 }} />}
            <button onClick={() => void client.mutation("games.removeMedia", { mediaId: m._id }).then(() => client.mutation("storage.deleteObject", { gameId: game._id, storageKey: m.storageKey }).catch(() => {}))}>Delete</button>
          </div>
        ))}
      </div>
    </div>
  );
}

const PLATFORM_NAME: Record<string, string> = { windows: "Windows", macos: "macOS", android: "Android (APK)" };

export function BuildBlock({ game, platform, dlcId, builds: own }: { game: EditorGame; platform: string; dlcId?: string; builds?: Build[] }) {
  const client = useBackend();
  const all = (own ?? game.builds ?? []).filter((b) => b.platform === platform && (b.dlcId ?? undefined) === dlcId);
  const current = all.find((b) => b.isCurrent);
  const history = all.filter((b) => !b.isCurrent);
  const [form, setForm] = useState(false);
  return (
    <div className="card col" data-testid={`build-${platform}`}>
      <strong>{PLATFORM_NAME[platform] ?? platform}</strong>
      {current ? (
        <div className="col">
          <div className="row">v{current.version} ({KIND_LABEL[current.distribution.kind]}) <button onClick={() => void client.mutation("games.removeBuild", { buildId: current._id })}>Remove</button></div>
          <small>Download {formatSize(current.fileSize)} · Install {formatSize(current.installSize)}{current.launchPath ? ` · Launch ${current.launchPath}` : ""}</small>
          {current.manifestStats && <small>{current.manifestStats.fileCount} files · {current.manifestStats.changedFiles} changed · {formatSize(current.manifestStats.newBytes)} new · {formatSize(current.manifestStats.reusedBytes)} reused</small>}
        </div>
      ) : <p className="muted">No build yet.</p>}
      {history.length > 0 && (
        <div className="col">
          <small>{history.length} previous version{history.length > 1 ? "s" : ""} kept as history:</small>
          {history.map((b) => <small key={b._id}>v{b.version} · {KIND_LABEL[b.distribution.kind]} · {new Date(b._creationTime).toLocaleDateString()}</small>)}
        </div>
      )}
      {form ? <BuildForm gameId={game._id} platform={platform} dlcId={dlcId} first={!current} onDone={() => setForm(false)} /> : <button onClick={() => setForm(true)}>+ New version</button>}
    </div>
  );
}

function BuildForm({ gameId, platform, dlcId, first, onDone }: { gameId: string; platform: string; dlcId?: string; first: boolean; onDone(): void }) {
  const client = useBackend();
  const android = platform === "android";
  const [kind, setKind] = useState<"hosted" | "external">("hosted");
  const [version, setVersion] = useState("");
  const [launch, setLaunch] = useState("");
  const [candidates, setCandidates] = useState<string[]>([]);
  const [file, setFile] = useState<File | null>(null);
  const [storageKey, setStorageKey] = useState<string | null>(null);
  const [url, setUrl] = useState("");
  const [size, setSize] = useState("");
  const [install, setInstall] = useState("");
  const [autoInstall, setAutoInstall] = useState(false);
  const [sha, setSha] = useState("");
  const [hashing, setHashing] = useState(false);
  const [notes, setNotes] = useState("");
  const [pct, setPct] = useState<number | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [missing, setMissing] = useState<string[]>([]);
  const pick = async (f: File) => {
    const bad = checkUpload(f, buildRule(platform));
    setErr(bad);
    if (bad) return;
    setFile(f);
    setStorageKey(null);
    setSize(String(f.size));
    setSha("");
    if (android) setLaunch(f.name);
    setPct(0);
    try {
      const u = await uploadThrough(client, "storage.getBuildUploadUrl", { gameId, platform, version, contentType: f.type || "application/zip" }, f, setPct);
      setStorageKey(u.storageKey);
    } catch (e) {
      setErr(failureText(e, "Upload failed"));
      setPct(null);
      return;
    }
    setPct(100);
    if (!android && f.name.toLowerCase().endsWith(".zip")) {
      try {
        const entries = await readZipEntries(f);
        const total = installSizeOf(entries);
        if (total > 0) (setInstall(String(total)), setAutoInstall(true));
        const c = launchCandidates(entries, platform === "macos" ? "macos" : "windows");
        setCandidates(c);
        if (c.length) setLaunch((cur) => cur || c[0]);
      } catch (e) {
        setErr((e as Error).message);
      }
    }
    if (f.size <= CHECKSUM_LIMIT) {
      setHashing(true);
      try {
        setSha(await sha256Hex(f));
      } finally {
        setHashing(false);
      }
    }
  };
  const save = async () => {
    const dl = wholeBytes(size);
    const inst = wholeBytes(install) || dl;
    const miss = missingBuildItems({ version, launchPath: launch, sha256: sha, downloadSize: dl, kind, uploaded: !!storageKey, downloadUrl: url, android });
    setMissing(miss);
    if (miss.length) return;
    try {
      await client.mutation("games.addBuild", {
        gameId, dlcId, platform, version: version.trim(), distribution: kind === "hosted" ? { kind: "hosted", storageKey } : { kind: "external", downloadUrl: url.trim() },
        fileSize: dl, installSize: inst, sha256: sha.trim(), launchPath: android ? launch.trim() || file?.name || "app.apk" : launch.trim(), releaseNotes: notes,
      });
      onDone();
    } catch (e) {
      setErr(failureText(e, "Could not save the build"));
    }
  };
  return (
    <div className="col" data-testid="build-form">
      <div className="row">
        <label className="row"><input type="radio" checked={kind === "hosted"} onChange={() => setKind("hosted")} /> Upload to store</label>
        <label className="row"><input type="radio" checked={kind === "external"} onChange={() => setKind("external")} /> External download link</label>
      </div>
      <label className="col">Version *<input aria-label="Version" value={version} onChange={(e) => setVersion(e.target.value)} /></label>
      {!android && (
        <label className="col">Launch Path *
          <input aria-label="Launch Path" placeholder={platform === "macos" ? "Game.app" : "bin\\Game.exe"} value={launch} onChange={(e) => setLaunch(e.target.value)} />
          {candidates.length > 0 && <select aria-label="Detected launch candidates" value={launch} onChange={(e) => setLaunch(e.target.value)}>{candidates.map((c) => <option key={c} value={c}>{c}</option>)}</select>}
        </label>
      )}
      {kind === "hosted" ? (
        <label className="col">Build file
          <input type="file" aria-label="Build file" disabled={!version.trim()} accept={android ? ".apk" : ".zip,.gz,.tar,.7z,.dmg"} onChange={(e) => e.target.files?.[0] && void pick(e.target.files[0])} />
          {!version.trim() && <small className="muted">Enter the version above to enable file selection.</small>}
          {pct != null && <div className="progress"><div style={{ width: `${pct}%` }} /></div>}
        </label>
      ) : (
        <label className="col">Download URL *<input aria-label="Download URL" value={url} onChange={(e) => setUrl(e.target.value)} /></label>
      )}
      <label className="col">Download Size (bytes) *<input aria-label="Download Size (bytes)" value={size} readOnly={!!file} onChange={(e) => setSize(e.target.value)} /></label>
      <label className="col">Install Size (bytes)<input aria-label="Install Size (bytes)" value={install} onChange={(e) => (setInstall(e.target.value), setAutoInstall(false))} />{autoInstall && <small className="muted">Auto-detected from archive contents</small>}</label>
      <label className="col">SHA-256 *{hashing && " — computing…"}
        <input aria-label="SHA-256" value={sha} onChange={(e) => setSha(e.target.value.trim())} data-testid="sha256" />
        {file && file.size > CHECKSUM_LIMIT && <small className="muted">Files over {formatSize(CHECKSUM_LIMIT)} need a manually entered SHA-256.</small>}
      </label>
      <label className="col">Release Notes<textarea aria-label="Release Notes" value={notes} onChange={(e) => setNotes(e.target.value)} /></label>
      <small className="muted">Builds over 100 MB are best published with the separate build tool (delta patches).</small>
      {missing.length > 0 && <p className="error">Missing: {missing.join(", ")}</p>}
      {err && <p className="error">{err}</p>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>{first ? "Save build" : "Add version"}</button></div>
    </div>
  );
}

interface Achievement { _id: string; key?: string; name: string; description?: string; reward?: string; thumbnailUrl?: string }

function Achievements({ gameId }: { gameId: string }) {
  const client = useBackend();
  const list = useQuery<Achievement[]>("achievements.listForGame", { gameId });
  const [edit, setEdit] = useState<Achievement | "new" | null>(null);
  return (
    <div className="col">
      {list === undefined ? <p>Loading…</p> : list.length === 0 ? <p className="muted">No achievements yet.</p> : list.map((a) => (
        <div key={a._id} className="row">
          {a.thumbnailUrl ? <img src={assetUrl(a.thumbnailUrl)} width={40} alt="" /> : <span className="chip">No art</span>}
          <strong>{a.name}</strong> <code>{a.key}</code> <span>{a.reward}</span> <small className="muted">{a.description}</small>
          <button onClick={() => setEdit(a)}>Edit</button>
          <button onClick={() => void client.mutation("achievements.removeAchievement", { achievementId: a._id }).then(() => a.thumbnailUrl && client.mutation("storage.deleteObject", { gameId, storageKey: a.thumbnailUrl }).catch(() => {}))}>Delete</button>
        </div>
      ))}
      {edit ? <AchievementEditor gameId={gameId} a={edit === "new" ? null : edit} onDone={() => setEdit(null)} /> : <button onClick={() => setEdit("new")}>+ Add achievement</button>}
    </div>
  );
}

function AchievementEditor({ gameId, a, onDone }: { gameId: string; a: Achievement | null; onDone(): void }) {
  const client = useBackend();
  const [name, setName] = useState(a?.name ?? "");
  const [key, setKey] = useState(a?.key ?? "");
  const [keyEdited, setKeyEdited] = useState(!!a?.key);
  const [reward, setReward] = useState(a?.reward ?? "");
  const [desc, setDesc] = useState(a?.description ?? "");
  const [thumb, setThumb] = useState<string | undefined>(a?.thumbnailUrl);
  const [err, setErr] = useState<string | null>(null);
  const badge = async (f: File) => {
    const bad = checkUpload(f, gameImageRule);
    setErr(bad);
    if (bad) return;
    const u = await uploadThrough(client, "storage.getAchievementThumbnailUploadUrl", { gameId }, f);
    if (thumb && thumb !== a?.thumbnailUrl) client.mutation("storage.deleteObject", { gameId, storageKey: thumb }).catch(() => {});
    setThumb(u.storageKey);
  };
  const save = async () => {
    if (!name.trim()) return setErr("Name is required");
    const body = { ...(key.trim() ? { key: key.trim() } : {}), name: name.trim(), description: desc.trim(), reward: reward.trim(), thumbnailUrl: thumb };
    try {
      if (a) await client.mutation("achievements.updateAchievement", { achievementId: a._id, ...body });
      else await client.mutation("achievements.addAchievement", { gameId, ...body });
      onDone();
    } catch (e) {
      setErr(failureText(e, "Could not save the achievement"));
    }
  };
  return (
    <div className="card col">
      <label className="col">Badge image<input type="file" accept="image/png,image/jpeg,image/webp" onChange={(e) => e.target.files?.[0] && void badge(e.target.files[0])} /></label>
      <label className="col">Name *<input aria-label="Achievement name" placeholder="First Blood" value={name} onChange={(e) => (setName(e.target.value), !keyEdited && setKey(keyFromName(e.target.value)))} /></label>
      <label className="col">Key<input aria-label="Achievement key" value={key} onChange={(e) => (setKey(e.target.value), setKeyEdited(true))} /><small className="muted">Report this key from your game when the player earns it. Auto-filled from the name.</small></label>
      <label className="col">Reward<input aria-label="Reward" value={reward} onChange={(e) => setReward(e.target.value)} /></label>
      <label className="col">Description<textarea aria-label="Achievement description" value={desc} onChange={(e) => setDesc(e.target.value)} /></label>
      {err && <p className="error">{err}</p>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>{a ? "Save changes" : "Add achievement"}</button></div>
    </div>
  );
}

interface Dlc { _id: string; key?: string; title: string; status: string; consumable?: boolean; price: number; ormixPrice?: number; shortDescription?: string; description?: string; rejectionReason?: string; builds?: Build[] }

function AddOns({ game }: { game: EditorGame }) {
  const client = useBackend();
  const list = useQuery<Dlc[]>("dlc.listForGame", { gameId: game._id });
  const [edit, setEdit] = useState<Dlc | "new" | null>(null);
  return (
    <div className="col">
      {(list ?? []).map((d) => (
        <div key={d._id} className="card col">
          <div className="row"><strong>{d.title}</strong> <code>{d.key}</code> <span className="badge">{DLC_STATUS[d.status] ?? d.status}</span> {d.consumable && <span className="badge">Non-refundable</span>} <span>${(d.price / 100).toFixed(2)}</span> {d.ormixPrice != null && <span>{d.ormixPrice} ORMIX</span>}</div>
          {d.shortDescription && <small>{d.shortDescription}</small>}
          {d.status === "rejected" && <small className="error">Rejected: {d.rejectionReason}</small>}
          {(d.status === "draft" || d.status === "rejected") && (
            <div className="row">
              <button onClick={() => setEdit(d)}>Edit</button>
              <button onClick={() => void client.mutation("dlc.submitDlcForReview", { dlcId: d._id })}>Submit for review</button>
              <button onClick={() => void client.mutation("dlc.deleteDlc", { dlcId: d._id })}>Delete</button>
            </div>
          )}
          <small className="muted">Optional — only add a build if this DLC ships its own download (e.g. an expansion). Leave empty for a content unlock the base game checks for.</small>
          {(["windows", "macos"] as const).map((p) => <BuildBlock key={p} game={game} platform={p} dlcId={d._id} builds={d.builds ?? game.builds} />)}
        </div>
      ))}
      {edit ? <DlcEditor gameId={game._id} d={edit === "new" ? null : edit} onDone={() => setEdit(null)} /> : <button onClick={() => setEdit("new")}>+ New add-on</button>}
    </div>
  );
}

function DlcEditor({ gameId, d, onDone }: { gameId: string; d: Dlc | null; onDone(): void }) {
  const client = useBackend();
  const [title, setTitle] = useState(d?.title ?? "");
  const [key, setKey] = useState(d?.key ?? "");
  const [keyEdited, setKeyEdited] = useState(!!d?.key);
  const [price, setPrice] = useState(d ? String(d.price) : "");
  const [ormix, setOrmix] = useState(d?.ormixPrice != null ? String(d.ormixPrice) : "");
  const [consumable, setConsumable] = useState(!!d?.consumable);
  const [short, setShort] = useState(d?.shortDescription ?? "");
  const [desc, setDesc] = useState(d?.description ?? "");
  const [err, setErr] = useState<string | null>(null);
  const save = async () => {
    const p = Number(price);
    const o = ormix.trim() === "" ? undefined : Number(ormix);
    if (!title.trim()) return setErr("Title is required");
    if (price.trim() === "" || !Number.isFinite(p) || p < 0) return setErr("Enter a valid price");
    if (o !== undefined && (!Number.isFinite(o) || o < 0)) return setErr("Enter a valid ORMIX price");
    const body = { key: key.trim(), title: title.trim(), shortDescription: short.trim(), description: desc.trim(), price: p, ormixPrice: o, consumable };
    try {
      if (d) await client.mutation("dlc.updateDlc", { dlcId: d._id, ...body });
      else await client.mutation("dlc.createDlc", { gameId, ...body });
      onDone();
    } catch (e) {
      setErr(failureText(e, "Could not save the add-on"));
    }
  };
  return (
    <div className="card col">
      <h4>{d ? "Edit add-on" : "New add-on"}</h4>
      <label className="col">Title *<input aria-label="Add-on title" value={title} onChange={(e) => (setTitle(e.target.value), !keyEdited && setKey(keyFromName(e.target.value)))} /></label>
      <label className="col">Key<input aria-label="Add-on key" value={key} onChange={(e) => (setKey(e.target.value), setKeyEdited(true))} /><small className="muted">Report this key from your game to check whether the player owns it. Auto-filled from the title.</small></label>
      <label className="col">Price (cents) *<input aria-label="Price (cents)" value={price} onChange={(e) => setPrice(e.target.value)} /></label>
      <label className="col">ORMIX price<input aria-label="ORMIX price" value={ormix} onChange={(e) => setOrmix(e.target.value)} /></label>
      <label className="row"><input type="checkbox" checked={consumable} onChange={(e) => setConsumable(e.target.checked)} /> Consumable (e.g. a currency pack or single-use boost) — never refundable</label>
      <label className="col">Short description<input aria-label="Short description" value={short} onChange={(e) => setShort(e.target.value)} /></label>
      <label className="col">Description<textarea aria-label="Add-on description" value={desc} onChange={(e) => setDesc(e.target.value)} /></label>
      {err && <p className="error">{err}</p>}
      <div className="row"><button onClick={onDone}>Cancel</button><button className="primary" onClick={() => void save()}>Save</button></div>
    </div>
  );
}

function LiveSettings({ game }: { game: EditorGame }) {
  const client = useBackend();
  const [v, setV] = useState({ price: ((game.price ?? 0) / 100).toFixed(2), originalPrice: game.originalPrice != null ? (game.originalPrice / 100).toFixed(2) : "", ormixPrice: game.ormixPrice != null ? String(game.ormixPrice) : "", websiteUrl: game.websiteUrl ?? "", supportUrl: game.supportUrl ?? "", communityId: game.communityId ?? "" });
  const [msg, setMsg] = useState<string | null>(null);
  useEffect(() => setMsg(null), [v]);
  const save = async () => {
    const o = v.ormixPrice.trim() === "" ? NaN : Number(v.ormixPrice);
    try {
      await client.mutation("games.updateApprovedGame", {
        gameId: game._id, price: dollarsToCents(v.price), ...(v.originalPrice.trim() ? { originalPrice: dollarsToCents(v.originalPrice) } : {}), ...(Number.isFinite(o) && o >= 0 ? { ormixPrice: o } : {}),
        ...(v.websiteUrl.trim() ? { websiteUrl: v.websiteUrl.trim() } : {}), ...(v.supportUrl.trim() ? { supportUrl: v.supportUrl.trim() } : {}), ...(v.communityId.trim() ? { communityId: v.communityId.trim() } : {}),
      });
      setMsg("Changes saved successfully.");
    } catch (e) {
      setMsg(failureText(e, "Could not save changes"));
    }
  };
  const f = (k: keyof typeof v, label: string) => <label className="col">{label}<input aria-label={label} value={v[k]} onChange={(e) => setV({ ...v, [k]: e.target.value })} /></label>;
  return (
    <div className="col">
      <p className="muted">Price, links and community fields can be updated on a live game. All other fields require resubmission.</p>
      {f("price", "Price")}{f("originalPrice", "Original Price")}{f("ormixPrice", "ORMIX Price")}{f("websiteUrl", "Website")}{f("supportUrl", "Support")}{f("communityId", "Community ID")}
      {msg && <p>{msg}</p>}
      <button className="primary" onClick={() => void save()}>Save Changes</button>
    </div>
  );
}
